// A server session fed the client preface and then arbitrary bytes, in chunks of a size the input
// picks, with a handler that answers, reads the body and sends trailers: no crash, no leak, and the
// session ends once the input does.

#include <boost/asio/io_context.hpp>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "common/buf/buffer.h"
#include "common/http2/http2.h"
#include "common/pipe/link.h"
#include "common/task/task.h"

namespace {

namespace asio = boost::asio;
using namespace quarl;

asio::awaitable<void> Handle(std::shared_ptr<http2::Stream> s) {
  http2::Response head{s->RequestHead().path == "/" ? 200 : 404, {}};
  if (Error e = co_await s->Respond(std::move(head))) co_return;
  for (;;) {
    auto r = co_await s->ReadMultiBuffer();
    if (!r) break;
    if (Error e = co_await s->WriteMultiBuffer(std::move(*r))) break;
  }
  http2::Headers trailers = {http2::Header{"grpc-status", "0"}};
  (void)co_await s->End(std::move(trailers));
}

asio::awaitable<void> Feed(std::shared_ptr<pipe::Link> client, std::string input, size_t chunk) {
  for (size_t i = 0; i < input.size(); i += chunk) {
    size_t n = std::min(chunk, input.size() - i);
    buf::MultiBuffer mb =
        buf::MergeBytes(buf::MultiBuffer(), std::as_bytes(std::span(input.data() + i, n)));
    if (Error e = co_await client->WriteMultiBuffer(std::move(mb))) break;
  }
  (void)co_await client->CloseWrite();
  // Drain what the server answers until it ends.
  for (;;) {
    auto r = co_await client->ReadMultiBuffer();
    if (!r) break;
    r->Release();
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1) return 0;
  size_t chunk = data[0] % 128 + 1;
  std::string input = "PRI * HTTP/2.0\r\n\r\nSM\r\n\r\n";
  input.append(reinterpret_cast<const char*>(data + 1), size - 1);
  asio::io_context io;
  auto [c, s] = pipe::NewLinks(64 * 1024, false);
  auto conn = std::make_shared<pipe::LinkConn>(s, net::Destination{}, net::Destination{}, false);
  http2::Settings settings;
  settings.head_timeout = clock::Duration::zero();
  auto session = http2::Session::Server(conn, io.get_executor(), Handle, settings);
  if (!session) std::abort();
  task::Spawn(io.get_executor(), Feed(c, std::move(input), chunk), "fuzz feed");
  io.run_for(std::chrono::seconds(5));
  (*session)->Close();
  c->Interrupt();
  io.restart();
  io.run_for(std::chrono::seconds(1));
  return 0;
}
