#pragma once

// The port-forward inbound: everything that arrives on the inbound's listeners goes to one fixed
// destination. Each accepted TCP connection, and each UDP peer as the proxy inbound workers present
// it, becomes one flow to the configured address and port for the dispatcher, routed like any
// other flow. It reads no protocol of its own and has no users.

#include <boost/asio/awaitable.hpp>

#include <memory>
#include <vector>

#include "common/net/address.h"
#include "i/handler.h"
#include "proxy/server.h"

namespace quarl::portforward {

struct DoorSettings {
  // The configured target: an IP address when the text spells one, else a domain.
  net::Address Address;
  net::Port Port;
  // The networks the inbound listens on (TCP, UDP), as configured.
  std::vector<net::Network> Networks;
  std::shared_ptr<i::Handler> Handler;
};

// Whether a flow to `target` would come back to `listener` (an inbound's listening or accepting
// address): the same port, and the same address, or any address of this host when the listener
// takes every address; "localhost" counts as the loopback address. A domain is not resolved.
bool AimsAtListener(const net::Destination& target, const net::Destination& listener);

class Door final : public proxy::ProxyServer {
 public:
  explicit Door(DoorSettings settings) : settings_(std::move(settings)) {}

  std::vector<net::Network> Network() const override { return settings_.Networks; }
  // Forwards the connection with its own network, whatever the configured ones are. A target that
  // is the inbound's own address (the connection's local address, or the listening address in the
  // context) is refused.
  boost::asio::awaitable<Error> Process(Context ctx, proxy::ConnPtr conn) override;

 private:
  const DoorSettings settings_;
};

}  // namespace quarl::portforward
