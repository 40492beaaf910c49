// Arbitrary bytes as the frames that follow the handshake, read by a server and by a client
// connection, through byte reads and buffer reads, arriving in pieces of a chosen size: the frame
// reader, its answers to pings and closes, and the checks on masks and fragments. Nothing crashes,
// no read returns more than it was given room for or more than came, and reads end with an
// error.

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>

#include <array>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "transport/http1/test_peer.h"
#include "transport/protocols/websocket/conn.h"

namespace {

namespace asio = boost::asio;
namespace ws = quarl::websocket;

asio::awaitable<void> Run(asio::io_context& io, std::string input, size_t chunk, bool client,
                          bool buffers) {
  auto under = std::make_shared<quarl::http1::testing::MemConn>(input, chunk);
  auto conn = std::make_shared<ws::Conn>(io.get_executor(), under, std::vector<std::byte>{}, client,
                                         quarl::net::Destination{});
  size_t total = 0;
  // Every read gives at least one byte or ends the loop; the input bounds the bytes.
  for (size_t reads = 0; reads <= input.size() + 1; ++reads) {
    if (buffers) {
      auto mb = co_await conn->ReadMultiBuffer();
      if (!mb) co_return;
      int32_t n = mb->Len();
      mb->Release();
      if (n <= 0) std::abort();
      total += static_cast<size_t>(n);
    } else {
      std::array<std::byte, 700> b;
      auto n = co_await conn->Read(b);
      if (!n) co_return;
      if (*n == 0 || *n > b.size()) std::abort();
      total += *n;
    }
    if (total > input.size()) std::abort();
  }
  std::abort();  // reads that never end
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1) return 0;
  std::string input(reinterpret_cast<const char*>(data + 1), size - 1);
  asio::io_context io;
  asio::co_spawn(io, Run(io, std::move(input), data[0] % 32 + 1, data[0] & 0x40, data[0] & 0x80),
                 asio::detached);
  io.run();
  return 0;
}
