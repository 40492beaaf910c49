#pragma once

// Several protocol servers on one port: each fallback server in turn may refuse a connection and
// hand back what it read; the last resort gets the connection with those bytes replayed in front.

#include <boost/asio/awaitable.hpp>

#include <memory>
#include <vector>

#include "app/inbound/server.h"
#include "common/lifecycle.h"

namespace quarl::inbound {

class ProxyServers final : public ConnHandler {
 public:
  std::vector<std::shared_ptr<FallbackProxyServer>> fallback_proxy_servers;
  std::shared_ptr<ProxyServer> proxy_server;

  boost::asio::awaitable<Error> Process(Context ctx, std::shared_ptr<buf::Conn> conn) override;
  // Closes every server that can be closed, fallback servers first; the errors joined.
  Error Close() override;
};

// "no proxy server to handle the conn".
const Error& ErrNoProxyServer();

// The TCP handler of one port for the servers configured on it (in configuration order, only
// those that serve TCP): the server itself when it is alone, else a ProxyServers. Null when none
// is given.
std::shared_ptr<ConnHandler> MakeTcpHandler(
    const std::vector<std::shared_ptr<ProxyServer>>& servers);

}  // namespace quarl::inbound
