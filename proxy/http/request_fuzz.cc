// Arbitrary bytes as what a client sends the HTTP proxy server: the request head, the body in its
// framing, the target and the host. Nothing may read past the data or crash; a head that parses
// has a method and a target, and a failure has a text.

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <span>
#include <string>

#include "common/buf/reader.h"
#include "common/buf/writer.h"
#include "common/protocol/http/http.h"
#include "proxy/http/headers.h"
#include "proxy/http/message.h"

namespace {

namespace asio = boost::asio;
using namespace quarl;

asio::awaitable<void> Run(std::span<const std::byte> data) {
  auto src = std::make_shared<buf::MultiBufferContainer>(buf::MergeBytes(buf::MultiBuffer(), data));
  http::InputBuffer in(src);
  for (int i = 0; i < 4; ++i) {
    auto p = http::NewRequestParser();
    Error e = co_await http::ReadRequestHead(in, *p);
    if (e) {
      if (e.Message().empty()) std::abort();
      co_return;
    }
    auto& req = p->get();
    if (req.method_string().empty()) std::abort();
    const bool connect = http::EqualFold(req.method_string(), "connect");
    http::Target t = http::ParseTarget(req.target(), connect);
    if (t.path_query.empty()) std::abort();
    auto dest =
        http::ParseHost(t.host.empty() ? std::string(req[boost::beast::http::field::host]) : t.host,
                        quarl::net::Port(80));
    if (!dest && dest.error().Message().empty()) std::abort();
    http::Header& h = req;
    (void)http::ParseXForwardedFor(h);
    http::RemoveHopByHopHeaders(h);
    buf::NoOpWriter sink;
    Error body = co_await http::CopyRequestBody(in, *p, sink, p->chunked());
    if (body) co_return;
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  asio::io_context io;
  asio::co_spawn(io,
                 Run(std::span<const std::byte>(reinterpret_cast<const std::byte*>(data), size)),
                 asio::detached);
  io.run();
  return 0;
}
