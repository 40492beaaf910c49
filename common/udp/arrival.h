#pragma once

// The local address a datagram arrived at, for a server's socket on a wildcard address: with
// several addresses on the host the kernel sends an answer from the route's own source, and a peer
// whose socket is connected to the other address (or that takes only its server's datagrams)
// drops every answer. The kernel reports the address of each datagram (IP_PKTINFO,
// IPV6_PKTINFO) and takes it back as the source of a send.

#include <netinet/in.h>
#include <sys/socket.h>

#include <boost/asio/ip/address.hpp>

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>

namespace quarl::udp {

// An arrival address as the kernel gives and takes it: 16 bytes, an IPv4 address of an IPv6
// socket in mapped form, an IPv4 socket's in the first four; the interface only for a link-local
// address (elsewhere the route chooses).
struct Arrival {
  std::array<uint8_t, 16> addr{};
  uint32_t ifindex = 0;
  bool operator==(const Arrival&) const = default;
};

// Room for the control message of one arrival address of either family.
inline constexpr size_t kArrivalControlSpace =
    CMSG_SPACE(sizeof(in6_pktinfo)) + CMSG_SPACE(sizeof(in_pktinfo));

// Room for `Bytes` bytes of control messages. Its elements are message headers, so it has their
// alignment wherever it is kept: g++ 12 does not honour an alignas on a local in a coroutine's
// frame, where a char array may then start at any byte and the headers read in place are
// misaligned.
template <size_t Bytes>
struct ControlRoom {
  std::array<cmsghdr, (Bytes + sizeof(cmsghdr) - 1) / sizeof(cmsghdr)> headers;

  void* data() { return headers.data(); }
  const std::byte* bytes() const { return reinterpret_cast<const std::byte*>(headers.data()); }
  static constexpr size_t size() { return sizeof(headers); }
};

// Whether a socket reports arrival addresses, and its family.
struct ArrivalReports {
  bool on = false;
  bool v6 = false;
};

// Asks the kernel to report where each datagram arrives, when `fd` is bound to a wildcard address
// (a socket bound to one address answers from it anyway): whether it will, and the family.
ArrivalReports ReportArrivals(int fd);

// Whether the kernel reports arrival addresses on `fd` (asked of the socket, so that a reader and
// a writer that do not share state agree).
ArrivalReports ArrivalsReported(int fd);

// The arrival address in a received message's control data, if any.
std::optional<Arrival> ArrivalOf(const msghdr& m, bool v6);

// The same as an IP address (an IPv4 one in mapped form as IPv4, a link-local one with its
// interface), whatever the socket's family.
std::optional<boost::asio::ip::address> ArrivalIPOf(const msghdr& m);

// Writes at `c` the control message that sends from `a` and returns its space.
size_t PutArrival(cmsghdr* c, const Arrival& a, bool v6);

// An arrival address as an IP address (a mapped IPv4 one as IPv4) and back, for the socket's
// family; an address of the other family that cannot be sent from gives nothing.
boost::asio::ip::address ArrivalAddress(const Arrival& a, bool v6);
std::optional<Arrival> ArrivalFrom(const boost::asio::ip::address& ip, bool v6);

}  // namespace quarl::udp
