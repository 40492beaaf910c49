#pragma once

// The client security layer (TLS, REALITY) as the transports see it: it is put over a connection
// that the transport has made.

#include <boost/asio/awaitable.hpp>

#include <memory>
#include <optional>

#include "common/buf/io.h"
#include "common/errors/errors.h"
#include "common/net/address.h"

namespace quarl::security {

struct Option {
  // The destination the connection leads to (server name and port for the handshake).
  std::optional<net::Destination> destination;
};
inline Option OptionWithDestination(net::Destination d) { return Option{std::move(d)}; }

class Engine {
 public:
  virtual ~Engine() = default;
  // The client side of the security layer over `conn`, which it then owns.
  virtual boost::asio::awaitable<Result<std::shared_ptr<buf::Conn>>> GetClientConn(
      std::shared_ptr<buf::Conn> conn, Option opt) = 0;
};

}  // namespace quarl::security
