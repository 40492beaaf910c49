#pragma once

// The WebSocket transport: one stream per WebSocket connection, every write one binary message.
// With early data configured the dial waits for the first write, whose first bytes travel in the
// handshake, base64url without padding, after the path or in a named header; the rest follows as
// one binary message.

#include <boost/asio/awaitable.hpp>

#include <atomic>
#include <functional>
#include <memory>
#include <string>

#include "common/context/context.h"
#include "i/dial.h"
#include "kivo/transport/protocols/websocket/websocket.pb.h"
#include "transport/http1/head.h"
#include "transport/security/engine.h"

namespace quarl::websocket {

using WebsocketConfig = kivo::transport::protocols::websocket::WebsocketConfig;
using AddConn = std::function<void(std::shared_ptr<buf::Conn>)>;

inline constexpr clock::Duration kHandshakeTimeout = std::chrono::seconds(8);
inline constexpr clock::Duration kServerHandshakeTimeout = std::chrono::seconds(4);
inline constexpr clock::Duration kHeaderTimeout = std::chrono::seconds(4);
inline constexpr size_t kMaxHeaderBytes = 1 << 20;

// "" -> "/", "ws" -> "/ws"; any path that begins with "/" as it is.
std::string NormalizedPath(std::string_view path);

// The handshake URI: scheme "wss" with a security layer, else "ws"; the port is left out where it
// is the scheme's own (80 for ws, 443 for wss).
std::string Uri(const net::Destination& dst, bool secure, std::string_view path);

class Dialer final : public i::Dialer {
 public:
  Dialer(WebsocketConfig config, std::shared_ptr<security::Engine> engine,
         std::shared_ptr<i::Dialer> socket)
      : config_(std::move(config)), engine_(std::move(engine)), socket_(std::move(socket)) {}

  boost::asio::awaitable<Result<std::shared_ptr<buf::Conn>>> Dial(Context ctx,
                                                                  net::Destination dst) override;

 private:
  const WebsocketConfig config_;
  const std::shared_ptr<security::Engine> engine_;
  const std::shared_ptr<i::Dialer> socket_;
};

// What the server does with one request head: answer with an error status, or upgrade with the
// early-data text (empty without early data) and the extra response header.
struct Route {
  int status = 0;  // 0: upgrade
  std::string early_text;
  std::string echo_name;  // the response header that repeats the early data, or empty
};
// The request handler's decision for `req` under `config`.
Route RouteRequest(const WebsocketConfig& config, const http1::Request& req);

// The peer an upgraded request speaks for: the first X-Forwarded-For entry when it is an IP (port
// 0), else `socket_peer`.
net::Destination PeerOf(const http1::Request& req, const net::Destination& socket_peer);

class Listener final {
 public:
  Error Close();
  net::Destination Addr() const;

 private:
  friend boost::asio::awaitable<Result<std::shared_ptr<Listener>>> Listen(
      Context, net::Destination, WebsocketConfig, std::shared_ptr<i::Listener>, AddConn);
  std::shared_ptr<i::NetListener> inner_;
  std::atomic<bool> closed_ = false;
};

// Opens the inner listener on `dst` (its error is returned as it is) and serves WebSocket
// handshakes on it, each connection on a task of its own.
boost::asio::awaitable<Result<std::shared_ptr<Listener>>> Listen(Context ctx, net::Destination dst,
                                                                 WebsocketConfig config,
                                                                 std::shared_ptr<i::Listener> inner,
                                                                 AddConn add_conn);

}  // namespace quarl::websocket
