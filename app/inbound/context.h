#pragma once

// The context of one connection or datagram session that a proxy inbound accepted.

#include <memory>
#include <string>
#include <utility>

#include "common/context/context.h"
#include "common/net/address.h"

namespace quarl::buf {
class Conn;
}  // namespace quarl::buf

namespace quarl::inbound {

// The raw accepted kernel TCP connection, for servers that need the socket itself.
inline const context::Key<buf::Conn> kRawConnKey{"raw conn"};

// A fresh session identifier and logger, the inbound tag, the client's source and the gateway
// (the local address it reached), under a context cancellable with a cause.
std::pair<Context, context::CancelFunc> GetCtx(const Context& parent, net::Destination source,
                                               net::Destination gateway, std::string tag);
// The same with the raw connection (kRawConnKey) stored beside them, in the same context node.
std::pair<Context, context::CancelFunc> GetCtx(const Context& parent, net::Destination source,
                                               net::Destination gateway, std::string tag,
                                               std::shared_ptr<buf::Conn> raw);

}  // namespace quarl::inbound
