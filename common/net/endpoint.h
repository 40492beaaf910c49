#pragma once

// Conversions between our addresses and Asio's socket addresses. Kept apart from address.h so
// that code which only names addresses does not pull in Asio's socket headers.

#include "common/errors/errors.h"
#include "common/net/address.h"

#include <boost/asio/ip/address.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ip/udp.hpp>
#include <boost/asio/local/stream_protocol.hpp>

namespace quarl::net {

// The IP of an address (127.0.0.1 for the domain "localhost"); an error for any other domain or
// the empty address. An IPv6 zone becomes the scope id (interface index, or a numeric zone).
Result<boost::asio::ip::address> ToAsioAddress(const Address& a);
// An IPv4-mapped IPv6 address becomes IPv4; a scope id becomes the zone (interface name when it
// names one, else the number).
Address AddressFromAsio(const boost::asio::ip::address& ip);

Result<boost::asio::ip::tcp::endpoint> ToTcpEndpoint(const Destination& d);
Result<boost::asio::ip::udp::endpoint> ToUdpEndpoint(const Destination& d);
// A Unix destination's address text as the socket path.
Result<boost::asio::local::stream_protocol::endpoint> ToUnixEndpoint(const Destination& d);

Destination DestinationFromEndpoint(const boost::asio::ip::tcp::endpoint& ep);
Destination DestinationFromEndpoint(const boost::asio::ip::udp::endpoint& ep);
// {the path as a domain address, port 0, UNIX}.
Destination DestinationFromEndpoint(const boost::asio::local::stream_protocol::endpoint& ep);

}  // namespace quarl::net
