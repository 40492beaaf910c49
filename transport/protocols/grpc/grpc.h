#pragma once

// The gRPC tunnel transport: every stream connection is one bidirectional call of the tunnel
// service (tunnel.h), at the paths that the service name gives (names.h).
//
// Dialer: the calls to one destination share one client connection (client_conn.h), made on the
// first dial and kept while tunnel connections hold it; kIdleClose after the last of them has
// been closed it is closed and forgotten, unless a dial took it again meanwhile. Each tunnel
// connection holds exactly one reference, released once, by its first Close (or its destruction),
// so closing one twice never takes a reference of another.
//
// Listener: serves HTTP/2 (prior knowledge, over the security layer of the inner listener) and
// hands every tunnel call as a connection to the accept callback; the call ends with status OK
// when that connection is closed.

#include <boost/asio/awaitable.hpp>

#include <functional>
#include <memory>
#include <string>

#include "common/context/context.h"
#include "i/dial.h"
#include "transport/protocols/grpc/names.h"
#include "transport/security/engine.h"

namespace quarl::grpctransport {

using AddConn = std::function<void(std::shared_ptr<buf::Conn>)>;

// The user agent when the configuration names none; a configured one goes in front of it, as
// gRPC runtimes do.
inline constexpr std::string_view kDefaultUserAgent = "grpc-go/1.64.0";
inline constexpr clock::Duration kIdleClose = std::chrono::seconds(5);
// The server's keepalive time when only a time-out is configured.
inline constexpr clock::Duration kServerKeepaliveTime = std::chrono::hours(2);

// The authority a client connection sends: `authority`, else the security layer's server name,
// else a domain destination's name; empty: the target.
std::string AuthorityOf(const GrpcConfig& config, security::Engine* engine,
                        const net::Destination& dst);
// "host:port" of `dst`, an IPv6 host in brackets.
std::string TargetOf(const net::Destination& dst);
// The user agent sent for `config`.
std::string UserAgentOf(const GrpcConfig& config);

class Dialer final : public i::Dialer {
 public:
  Dialer(GrpcConfig config, std::shared_ptr<security::Engine> engine,
         std::shared_ptr<i::Dialer> socket);
  ~Dialer() override;

  boost::asio::awaitable<Result<std::shared_ptr<buf::Conn>>> Dial(Context ctx,
                                                                  net::Destination dst) override;

  // For tests: the references held on the client connection of `dst` (-1: none is kept), and
  // the connections that client made.
  int64_t ConnCount(const net::Destination& dst) const;
  int Connects(const net::Destination& dst) const;

  struct State;

 private:
  std::shared_ptr<State> st_;
};

class Listener final {
 public:
  net::Destination Addr() const;
  // Stops serving at once: every connection and call ends (each connection closed on the loop that
  // serves it, waiting for those closes conntrack::kServedCloseBound at most).
  Error Close();

  struct State;

 private:
  friend boost::asio::awaitable<Result<std::shared_ptr<Listener>>> Listen(
      Context, net::Destination, GrpcConfig, std::shared_ptr<i::Listener>, AddConn);
  std::shared_ptr<State> st_;
};

// Opens the inner listener on `dst` (its error is returned as it is) and serves the tunnel
// service on it.
boost::asio::awaitable<Result<std::shared_ptr<Listener>>> Listen(Context ctx, net::Destination dst,
                                                                 GrpcConfig config,
                                                                 std::shared_ptr<i::Listener> inner,
                                                                 AddConn add_conn);

}  // namespace quarl::grpctransport
