// Arbitrary bytes as the TCP request a server reads after the frame type and as the TCP response
// a client reads, arriving in pieces of a chosen size. Nothing crashes, no read takes more than it
// was given, accepted lengths keep to their limits, and an accepted request or response written
// again reads back the same.

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>

#include <cstdint>
#include <cstdlib>
#include <string>

#include "common/buf/test_util.h"
#include "common/testutil/stepped_reader.h"
#include "hysteria/core/hyprotocol/protocol.h"

namespace {

namespace asio = boost::asio;
namespace hy = quarl::hyprotocol;

asio::awaitable<void> Run(const uint8_t* data, size_t size, size_t step) {
  {
    quarl::testutil::SteppedReader r(data, size, step);
    auto addr = co_await hy::ReadTCPRequest(r);
    if (r.Pos() > size) std::abort();
    if (addr) {
      if (addr->empty() || addr->size() > hy::kMaxAddressLength) std::abort();
      quarl::buf::testing::TextWriter w;
      if (co_await hy::WriteTCPRequest(w, *addr)) std::abort();
      quarl::buf::testing::TextReader again(w.text.substr(2));
      auto back = co_await hy::ReadTCPRequest(again);
      if (!back || *back != *addr) std::abort();
    }
  }
  {
    quarl::testutil::SteppedReader r(data, size, step);
    auto resp = co_await hy::ReadTCPResponse(r);
    if (r.Pos() > size) std::abort();
    if (resp) {
      if (resp->message.size() > hy::kMaxMessageLength) std::abort();
      if (resp->ok != (size > 0 && data[0] == 0)) std::abort();
      quarl::buf::testing::TextWriter w;
      if (co_await hy::WriteTCPResponse(w, resp->ok, resp->message)) std::abort();
      quarl::buf::testing::TextReader again(w.text);
      auto back = co_await hy::ReadTCPResponse(again);
      if (!back || back->ok != resp->ok || back->message != resp->message) std::abort();
    }
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1) return 0;
  asio::io_context io;
  asio::co_spawn(io, Run(data + 1, size - 1, data[0] % 16 + 1), asio::detached);
  io.run();
  return 0;
}
