#pragma once

// The HTTP proxy server of the local proxy ports: CONNECT tunnels and plain requests in absolute
// form, each request one flow for the dispatcher, the client's connection kept open between
// requests when it asks for it. It runs inside a proxy inbound as a ProxyServer; on a port shared
// with the SOCKS server it gets the connections the SOCKS server declined, with their bytes
// replayed in front.

#include <boost/asio/awaitable.hpp>

#include <functional>
#include <memory>
#include <string_view>
#include <vector>

#include "common/errors/errors.h"
#include "i/handler.h"
#include "i/timeout.h"
#include "i/user.h"
#include "proxy/http/message.h"
#include "proxy/server.h"

namespace quarl::http {

// The user whose name and password these are, or null.
using Authenticator =
    std::function<std::shared_ptr<const i::User>(std::string_view name, std::string_view password)>;

struct ServerSettings {
  // The policy; only its handshake time-out is read.
  std::shared_ptr<const i::TimeoutSetting> PolicyManager;
  std::shared_ptr<i::Handler> Handler;
  // Set on a port shared with a SOCKS server that demands a password: every request must then
  // carry the same user and password as "Proxy-Authorization: Basic" (407 otherwise).
  Authenticator Authenticate;
};

// "keep alive": the response has been written and the connection may carry another request.
const Error& ErrKeepAlive();

class Server final : public proxy::ProxyServer {
 public:
  explicit Server(ServerSettings settings) : settings_(std::move(settings)) {}

  std::vector<net::Network> Network() const override;
  boost::asio::awaitable<Error> Process(Context ctx, proxy::ConnPtr conn) override;

  bool PasswordRequired() const { return static_cast<bool>(settings_.Authenticate); }
  // Logs the warning for a listener reachable beyond loopback without authentication; the
  // inbound calls it when it starts listening on `listen`.
  void WarnIfOpen(const net::Address& listen) const;

 private:
  boost::asio::awaitable<Error> Tunnel(Context ctx, net::Destination dest, InputBuffer& in,
                                       proxy::ConnPtr conn);
  boost::asio::awaitable<Error> Forward(Context ctx, net::Destination dest, InputBuffer& in,
                                        RequestParser& parser, const Target& target,
                                        bool keep_alive, proxy::ConnPtr conn);

  ServerSettings settings_;
};

}  // namespace quarl::http
