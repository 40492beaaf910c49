#pragma once

// Raw TCP as a transport: a socket from the socket dialer, optionally with the client security
// layer over it, and optionally the HTTP-looking header camouflage inside that layer (the
// `header_settings` message, made into a camouflage by the headers package's registry).

#include <boost/asio/awaitable.hpp>

#include <memory>

#include "i/dial.h"
#include "kivo/transport/protocols/tcp/tcp.pb.h"
#include "transport/security/engine.h"

namespace quarl::tcp {

using TcpConfig = kivo::transport::protocols::tcp::TcpConfig;

// `engine` may be null (no security layer). The result is owned by the caller; on any failure the
// connection made so far is closed, unless the engine kept it (security::Secure).
boost::asio::awaitable<Result<std::shared_ptr<buf::Conn>>> Dial(
    Context ctx, net::Destination dst, const TcpConfig& config,
    std::shared_ptr<security::Engine> engine, std::shared_ptr<i::Dialer> dialer);

}  // namespace quarl::tcp
