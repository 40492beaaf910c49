// Arbitrary bytes as a WebSocket handshake request reaching the listener: the head reader, the
// request handler's routing (path rules, early data in the path or a header), the peer from
// X-Forwarded-For and the early-data decoder. Nothing crashes; a route to upgrade keeps its early
// text within the request.

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "transport/http1/base64.h"
#include "transport/http1/test_peer.h"
#include "transport/protocols/websocket/websocket.h"

namespace {

namespace asio = boost::asio;
namespace ws = quarl::websocket;

asio::awaitable<void> Run(std::string input, size_t chunk) {
  auto conn = std::make_shared<quarl::http1::testing::MemConn>(input, chunk);
  auto head = co_await quarl::http1::ReadRequestHead(conn, ws::kMaxHeaderBytes);
  if (!head) co_return;
  for (int mode = 0; mode < 3; ++mode) {
    ws::WebsocketConfig c;
    c.set_path("/ws");
    if (mode > 0) c.set_max_early_data(2048);
    if (mode == 2) c.set_early_data_header_name("Sec-WebSocket-Protocol");
    ws::Route r = ws::RouteRequest(c, head->message);
    if (r.status == 0 && r.early_text.size() > input.size()) std::abort();
    (void)quarl::http1::DecodeBase64Url(r.early_text, false);
  }
  auto peer = ws::PeerOf(head->message, quarl::net::Destination{});
  if (peer.address && peer.address.IsDomain()) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1) return 0;
  std::string input(reinterpret_cast<const char*>(data + 1), size - 1);
  asio::io_context io;
  asio::co_spawn(io, Run(std::move(input), data[0] % 64 + 1), asio::detached);
  io.run();
  return 0;
}
