#pragma once

// Public addresses of a UDP socket by STUN: binding requests to each server from the very socket
// that later carries QUIC, the mapped addresses of the replies collected until every request is
// answered or the time is up.

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/address.hpp>

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "common/clock/clock.h"
#include "common/context/context.h"
#include "common/errors/errors.h"
#include "hysteria/extras/realm/candidates.h"
#include "hysteria/extras/realm/punch_conn.h"
#include "transport/quic/endpoint/driver.h"

namespace quarl::realm {

// Looks up the IP addresses of a STUN server's host name. None: the system resolver.
using StunResolver =
    std::function<boost::asio::awaitable<Result<std::vector<boost::asio::ip::address>>>(
        Context, std::string)>;

inline constexpr clock::Duration kDefaultStunTimeout = std::chrono::seconds(4);

// The three public servers used when neither the address nor the configuration names any.
const std::vector<std::string>& BuiltInStunServers();

// Reads `conn` itself: it must be its only reader while this runs. Timeout 0 means 4 seconds.
// The result is sorted by text; empty gives the context's error when the time ran out, else
// "invalid STUN config: no STUN responses received".
boost::asio::awaitable<Result<std::vector<UdpAddr>>> Discover(
    Context ctx, std::shared_ptr<quic::endpoint::PacketConn> conn, std::vector<std::string> servers,
    clock::Duration timeout, StunResolver resolver, AddrFamily family);

// The same on a shared socket that someone else reads (the QUIC server): the replies come from
// its STUN queue.
boost::asio::awaitable<Result<std::vector<UdpAddr>>> DiscoverWithDemux(
    Context ctx, std::shared_ptr<PunchPacketConn> conn, std::vector<std::string> servers,
    clock::Duration timeout, StunResolver resolver, AddrFamily family);

}  // namespace quarl::realm
