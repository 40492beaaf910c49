#pragma once

// The HTTP/2 transport: each proxied stream is one HTTP/2 request whose request body carries the
// client's bytes and whose response body carries the server's, both flowing at once. Clients are
// shared across the process, so one TLS connection per destination carries many streams.
//
// The client cache is keyed by the destination, the HttpConfig, the security engine and the
// socket dialer: nodes that reach one address with other TLS settings (server name, pins,
// allow_insecure) never share a connection. A cached client dials on a context of its own, so the
// end of the flow whose dial created it does not fail later dials. A connection that has carried
// no stream for kIdleConnectionTimeout is closed; the client's entry goes with its last connection.

#include <boost/asio/awaitable.hpp>

#include <atomic>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "common/conntrack/conntrack.h"
#include "common/context/context.h"
#include "common/http2/http2.h"
#include "i/dial.h"
#include "kivo/transport/protocols/http/http.pb.h"
#include "transport/security/engine.h"

namespace quarl::httptransport {

using HttpConfig = kivo::transport::protocols::http::HttpConfig;
using AddConn = std::function<void(std::shared_ptr<buf::Conn>)>;

// The authority sent when no host is configured.
inline constexpr std::string_view kExampleDomain = "www.example.com";
// A cached client's connection that carries no stream for this long is closed.
inline constexpr clock::Duration kIdleConnectionTimeout = std::chrono::seconds(90);
// A dial (a place on a connection, which may be dialled for it, and the answer's head) ends with
// a time-out error after this long.
inline constexpr clock::Duration kDialTimeout = std::chrono::seconds(8);

// "" -> "/", "data" -> "/data"; a path that begins with "/" stays as it is.
std::string NormalizedPath(std::string_view path);
// The authority of a request: the configured host (one chosen at random among several), else
// kExampleDomain.
std::string RandomHTTPHost(const HttpConfig& config);
// The configured headers with names in lower case; a header with several values keeps its last.
http2::Headers ConfiguredHeaders(const HttpConfig& config);
// The request headers a dial sends: the configured ones, "accept-encoding: identity" replacing
// one of them.
http2::Headers RequestHeaders(const HttpConfig& config);
// 0 when the server takes `req` as a stream, else the status to answer (404): the host must be one
// of the configured ones byte for byte (none configured: any), the configured path a prefix of
// the request's path.
int RouteRequest(const HttpConfig& config, const http2::Request& req);
// The client a server stream speaks for: the first X-Forwarded-For entry when it is an IP (port
// 0), else the socket's peer, else the listener's own address.
net::Destination PeerOf(const http2::Request& req, const net::Destination& socket_peer,
                        const net::Destination& local);

class Dialer final : public i::Dialer {
 public:
  Dialer(HttpConfig config, std::shared_ptr<security::Engine> engine,
         std::shared_ptr<i::Dialer> socket)
      : config_(std::move(config)), engine_(std::move(engine)), socket_(std::move(socket)) {}

  boost::asio::awaitable<Result<std::shared_ptr<buf::Conn>>> Dial(Context ctx,
                                                                  net::Destination dst) override;

 private:
  const HttpConfig config_;
  const std::shared_ptr<security::Engine> engine_;
  const std::shared_ptr<i::Dialer> socket_;
};

// One request through the cached client of (dst, config, engine, socket).
boost::asio::awaitable<Result<std::shared_ptr<buf::Conn>>> Dial(
    Context ctx, net::Destination dst, const HttpConfig& config,
    std::shared_ptr<security::Engine> engine, std::shared_ptr<i::Dialer> socket);

// For tests: the number of clients in the process-wide cache, and the number of connections the
// cached clients hold.
size_t CachedClients();
size_t CachedConnections();
// For tests: closes every cached client's connections and empties the cache.
void CloseCachedClients();

class Listener final : public std::enable_shared_from_this<Listener> {
 public:
  // Closes the listener and every connection, each on the loop that serves it (waiting for those
  // closes, conntrack::kServedCloseBound at most).
  Error Close();
  net::Destination Addr() const { return local_; }

  // The serving task of one accepted connection (the listener held weakly until it starts).
  static boost::asio::awaitable<void> ServeWeak(std::weak_ptr<Listener> weak,
                                                std::shared_ptr<buf::Conn> c);

 private:
  friend boost::asio::awaitable<Result<std::shared_ptr<Listener>>> Listen(
      Context, net::Destination, HttpConfig, std::shared_ptr<i::Listener>, AddConn);
  static boost::asio::awaitable<void> Serve(std::shared_ptr<Listener> self,
                                            std::shared_ptr<buf::Conn> c);
  static boost::asio::awaitable<void> Handle(std::shared_ptr<Listener> self,
                                             std::shared_ptr<buf::Conn> c,
                                             std::shared_ptr<http2::Stream> s);

  net::Destination local_;
  HttpConfig config_;
  AddConn add_;
  std::shared_ptr<i::NetListener> inner_;
  // The connections being served; only the loop that serves one may touch its socket.
  const std::shared_ptr<conntrack::Tracker> served_ = conntrack::Tracker::New();
  std::atomic<bool> closed_{false};
};

// Opens the inner listener on `dst` (its error is returned as it is) and serves HTTP/2 on it:
// over TLS, and in the clear with prior knowledge or an h2c upgrade; request heads within 4 s.
boost::asio::awaitable<Result<std::shared_ptr<Listener>>> Listen(Context ctx, net::Destination dst,
                                                                 HttpConfig config,
                                                                 std::shared_ptr<i::Listener> inner,
                                                                 AddConn add_conn);

}  // namespace quarl::httptransport
