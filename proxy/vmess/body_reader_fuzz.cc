// Hostile response bodies into the body readers of every security type: none may crash, read out
// of bounds, hang, keep a buffer or hand out data after reporting the end. The first byte picks
// the security type (low 3 bits), the command (bit 3: UDP), the byte-stream reader (bit 4) and
// whether the option bits come from the client's table or from the fuzzer (bit 5, then the
// second byte is the option byte); the rest is the stream, read in steps of the high bits + 1.

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>

#include "common/buf/buffer.h"
#include "common/buf/reader.h"
#include "common/buf/test_util.h"
#include "common/bytespool/bytespool.h"
#include "common/context/context.h"
#include "proxy/vmess/account.h"
#include "proxy/vmess/client.h"
#include "proxy/vmess/encoding.h"
#include "proxy/vmess/testing.h"

namespace {

using namespace quarl;
using namespace quarl::vmess;

constexpr protocol::SecurityType kTypes[] = {
    kivo::proxy::vmess::SecurityType_AES128_GCM, kivo::proxy::vmess::SecurityType_CHACHA20_POLY1305,
    kivo::proxy::vmess::SecurityType_NONE, kivo::proxy::vmess::SecurityType_ZERO,
    kivo::proxy::vmess::SecurityType_LEGACY};

boost::asio::awaitable<void> Run(const uint8_t* data, size_t size) {
  const uint8_t mode = data[0];
  const protocol::SecurityType security = kTypes[(mode & 0x07) % 5];
  auto account = NewAccountOfID(uuid::UUID(), 0, security);
  const RequestSecurity rs = RequestOptions(security, false, false);
  protocol::RequestHeader r;
  r.version = 1;
  r.command = (mode & 0x08) ? protocol::RequestCommand::UDP : protocol::RequestCommand::TCP;
  r.address = net::Address::IPv4({127, 0, 0, 1});
  r.port = net::Port(80);
  r.security = rs.security;
  r.option = (mode & 0x20) ? protocol::Bitmask(data[1]) : rs.option;
  r.account = account;
  const BodyKeys keys{Key16{1}, Key16{2}, Key16{3}, Key16{4}};
  const size_t step = size_t((mode >> 6) + 1) * 7;
  std::string stream(reinterpret_cast<const char*>(data + 2), size - 2);
  auto src = std::make_shared<buf::testing::TextReader>(stream, step);
  if (mode & 0x10) {
    auto rd = NewBodyReaderIO(r, keys, src);
    if (!rd) co_return;
    std::string p(1000, '\0');
    for (int i = 0; i < 100000; ++i) {
      auto n = co_await (*rd)->Read(std::as_writable_bytes(std::span(p)));
      if (!n) break;
    }
  } else {
    auto in = std::make_shared<buf::BufferedReader>(buf::NewReader(src));
    auto rd = NewBodyReader(Context(), r, keys, in);
    if (!rd) co_return;
    for (int i = 0; i < 100000; ++i) {
      auto mb = co_await (*rd)->ReadMultiBuffer();
      if (!mb) {
        if (mb.error().Message().empty()) std::abort();
        break;
      }
      mb->Release();
    }
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 2) return 0;
  const int64_t live = buf::LiveCount();
  const int64_t pool_live = bytespool::GetStats().live;
  {
    boost::asio::io_context io;
    boost::asio::co_spawn(io, Run(data, size), boost::asio::detached);
    io.run();
  }
  if (buf::LiveCount() != live || bytespool::GetStats().live != pool_live) std::abort();
  return 0;
}
