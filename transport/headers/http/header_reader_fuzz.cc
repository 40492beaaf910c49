// Arbitrary bytes as what a peer sends at the start of a camouflaged stream, read in chunks of a
// size the input picks, by the client's reader and by a server expecting two paths: no crash, an
// accepted request always ends its header with an empty line, and bytes behind the header come
// out unchanged.

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>

#include "transport/headers/http/http.h"

namespace {

namespace asio = boost::asio;
using namespace quarl;

class ChunkConn final : public buf::Conn {
 public:
  ChunkConn(std::string data, size_t chunk) : data_(std::move(data)), chunk_(chunk ? chunk : 1) {}
  asio::awaitable<Result<size_t>> Read(std::span<std::byte> dst) override {
    if (off_ >= data_.size()) co_return Err(errors::Eof());
    size_t n = std::min({dst.size(), chunk_, data_.size() - off_});
    std::memcpy(dst.data(), data_.data() + off_, n);
    off_ += n;
    co_return n;
  }
  asio::awaitable<Result<size_t>> Write(std::span<const std::byte> src) override {
    co_return src.size();
  }
  asio::awaitable<Error> CloseWrite() override { co_return Error(); }
  Error Close() override { return {}; }
  Error SetReadDeadline(clock::TimePoint) override { return {}; }
  Error SetWriteDeadline(clock::TimePoint) override { return {}; }

 private:
  std::string data_;
  size_t chunk_;
  size_t off_ = 0;
};

asio::awaitable<void> Run(std::string input, size_t chunk, bool expect) {
  headers::http::Config config;
  config.mutable_request()->add_uri("/a");
  config.mutable_request()->add_uri("/b/c");
  headers::http::Authenticator auth(config);
  auto inner = std::make_shared<ChunkConn>(input, chunk);
  auto conn = expect ? auth.Server(inner) : auth.Client(inner);
  std::string got;
  std::array<std::byte, 97> b;
  for (;;) {
    auto n = co_await conn->Read(b);
    if (!n) break;
    got.append(reinterpret_cast<const char*>(b.data()), *n);
  }
  if (!got.empty()) {
    auto end = input.find("\r\n\r\n");
    if (end == std::string::npos || input.substr(end + 4) != got) std::abort();
  }
  conn->Close();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 2) return 0;
  const size_t chunk = size_t(data[0]) * 37 + 1;
  const bool expect = (data[1] & 1) != 0;
  std::string input(reinterpret_cast<const char*>(data) + 2, size - 2);
  asio::io_context io;
  asio::co_spawn(io, Run(std::move(input), chunk, expect), asio::detached);
  io.run();
  return 0;
}
