#pragma once

// The HTTP proxy outbound: each TCP flow goes through a tunnel that the CONNECT method opens at an
// upstream HTTP proxy, over HTTP/1.1 (one connection per tunnel). It carries no UDP.

#include <boost/asio/awaitable.hpp>

#include <memory>
#include <optional>
#include <string>

#include "common/buf/io.h"
#include "common/net/address.h"
#include "i/dial.h"
#include "i/handler.h"
#include "i/user.h"

namespace quarl::http {

struct Account {
  std::string Username;
  std::string Password;
};

// A connection whose security layer can tell the application protocol it negotiated by ALPN
// (empty when none was).
class ApplicationProtocolConn {
 public:
  virtual ~ApplicationProtocolConn() = default;
  virtual Result<std::string> ApplicationProtocol() const = 0;
};

struct ClientSettings {
  net::Address Address;
  std::shared_ptr<i::PortSelector> PortPicker;
  std::optional<http::Account> Account;
  // Send the client's first data together with the CONNECT request instead of after the reply.
  bool H1SkipWaitForReply = false;
  std::shared_ptr<i::Dialer> Dialer;
};

// One tunnel: the connection to read and write, and bytes that came behind the proxy's reply.
struct Tunnel {
  std::shared_ptr<buf::Conn> conn;
  std::string extra;
  bool h2 = false;  // a stream of a shared HTTP/2 connection; the first data went with it
};

// HTTP/2 connections to proxies kept for later tunnels: how many are held now.
size_t CachedHttp2Connections();

// Opens a tunnel to `target` ("host:port"): on a cached HTTP/2 connection to the proxy when one
// takes another stream, else on a new connection, over HTTP/2 when its security layer negotiated
// "h2" (the connection then joins the cache, keyed by proxy, credentials and dialer) and HTTP/1.1
// otherwise. Over HTTP/1.1 with `skip_wait` the request head and `first` leave in one write, and
// without it `first` is not sent here; over HTTP/2 `first` always goes with the stream.
// The account and the first data are taken by value: the coroutine outlives the caller's
// temporaries. `dialer` must outlive the call.
boost::asio::awaitable<Result<Tunnel>> SetUpHTTPTunnel(Context ctx, net::Destination proxy,
                                                       std::string target,
                                                       std::optional<Account> account,
                                                       i::Dialer& dialer, std::string first,
                                                       bool skip_wait);

class Client final : public i::Handler, public i::ProxyDialer {
 public:
  explicit Client(ClientSettings settings) : settings_(std::move(settings)) {}

  boost::asio::awaitable<Error> HandleFlow(Context ctx, net::Destination dst,
                                           i::StreamPtr rw) override;
  // Fails at once: the protocol carries no UDP.
  boost::asio::awaitable<Error> HandlePacketConn(Context ctx, net::Destination dst,
                                                 i::PacketStreamPtr rw) override;
  boost::asio::awaitable<Result<std::shared_ptr<i::FlowConn>>> ProxyDial(
      Context ctx, net::Destination dst, buf::MultiBuffer initial) override;
  boost::asio::awaitable<Error> ListenPacket(Context ctx, net::Destination dst);

 private:
  // Up to five attempts with growing pauses; each dials and opens a tunnel and, unless the first
  // data already went with the request, sends it. With a `client`, bytes that came behind the
  // proxy's reply are written to it within the attempt.
  boost::asio::awaitable<Result<Tunnel>> Open(Context ctx, const net::Destination& dst,
                                              const std::string& first, buf::Writer* client);

  const ClientSettings settings_;
};

}  // namespace quarl::http
