/*
 * Converts destinations to Asio endpoints and back. Towards Asio, the network is checked first,
 * then the address is turned into an IP or a socket path, and a mismatch comes back as an error.
 * From Asio, the endpoint's type decides the network. IPv6 zones pass through a pair of helpers
 * that map between zone text and the numeric scope id.
 */
#include "common/net/endpoint.h"

#include <net/if.h>
#include <sys/un.h>

#include <charconv>
#include <cstring>

namespace quarl::net {

namespace asio = boost::asio;

namespace {

// A zone that is a number throughout is taken as the scope id itself; anything else is looked up
// as an interface name. The result is 0, meaning no scope, for an empty, overlong or unknown name.
uint32_t ZoneToScope(std::string_view zone) {
  if (zone.empty()) return 0;
  uint32_t n = 0;
  auto [p, ec] = std::from_chars(zone.data(), zone.data() + zone.size(), n);
  // The whole text must be consumed: "3x" parses as 3 but stops early, so it is tried as a name.
  if (ec == std::errc() && p == zone.data() + zone.size()) return n;
  char name[IF_NAMESIZE];
  // Leaves room for the terminating NUL that the C call needs.
  if (zone.size() >= sizeof(name)) return 0;
  std::memcpy(name, zone.data(), zone.size());
  name[zone.size()] = '\0';
  return if_nametoindex(name);
}

std::string ScopeToZone(uint32_t scope) {
  if (scope == 0) return {};
  char name[IF_NAMESIZE];
  if (if_indextoname(scope, name) != nullptr) return name;
  // No interface has this index now, so the number is kept as text, which ZoneToScope reads back
  // to the same id.
  return std::to_string(scope);
}

}  // namespace

Result<asio::ip::address> ToAsioAddress(const Address& a) {
  // The byte count selects the family: 4, 16, or 0 for an address without an IP.
  auto ip = a.IP();
  if (ip.size() == 4) {
    asio::ip::address_v4::bytes_type b;
    std::memcpy(b.data(), ip.data(), 4);
    return asio::ip::address(asio::ip::address_v4(b));
  }
  if (ip.size() == 16) {
    asio::ip::address_v6::bytes_type b;
    std::memcpy(b.data(), ip.data(), 16);
    return asio::ip::address(asio::ip::address_v6(b, ZoneToScope(a.Zone())));
  }
  return Err(errors::New(fmt::format("not an IP address: {}", a.String())));
}

Address AddressFromAsio(const asio::ip::address& ip) {
  if (ip.is_v4()) return Address::IPv4(ip.to_v4().to_bytes());
  auto v6 = ip.to_v6();
  // IPAddress unmaps the bytes to IPv4, whereas Address::IPv6 would keep them as they stand.
  if (v6.is_v4_mapped()) return IPAddress(v6.to_bytes());
  return Address::IPv6(v6.to_bytes(), ScopeToZone(v6.scope_id()));
}

namespace {
template <class Endpoint>
Result<Endpoint> ToIPEndpoint(const Destination& d, Network want) {
  if (d.network != want) {
    return Err(
        errors::New(fmt::format("not a {} destination: {}", SystemString(want), d.String())));
  }
  QUARL_ASSIGN_OR_RETURN(auto ip, ToAsioAddress(d.address));
  return Endpoint(ip, d.port.Value());
}
}  // namespace

Result<asio::ip::tcp::endpoint> ToTcpEndpoint(const Destination& d) {
  return ToIPEndpoint<asio::ip::tcp::endpoint>(d, Network::TCP);
}

Result<asio::ip::udp::endpoint> ToUdpEndpoint(const Destination& d) {
  return ToIPEndpoint<asio::ip::udp::endpoint>(d, Network::UDP);
}

Result<asio::local::stream_protocol::endpoint> ToUnixEndpoint(const Destination& d) {
  if (d.network != Network::UNIX || !d.address.IsDomain()) {
    return Err(errors::New(fmt::format("not a unix destination: {}", d.String())));
  }
  // The socket path has a fixed size; Asio throws for a longer one.
  if (d.address.Domain().size() >= sizeof(sockaddr_un::sun_path)) {
    // A path as long as sun_path is refused too, as the terminating NUL would not fit.
    return Err(errors::New(fmt::format("unix socket path too long: {}", d.address.Domain())));
  }
  return asio::local::stream_protocol::endpoint(d.address.Domain());
}

Destination DestinationFromEndpoint(const asio::ip::tcp::endpoint& ep) {
  return Destination{AddressFromAsio(ep.address()), Port(ep.port()), Network::TCP};
}

Destination DestinationFromEndpoint(const asio::ip::udp::endpoint& ep) {
  return Destination{AddressFromAsio(ep.address()), Port(ep.port()), Network::UDP};
}

Destination DestinationFromEndpoint(const asio::local::stream_protocol::endpoint& ep) {
  return Destination{Address::Domain(ep.path()), Port(0), Network::UNIX};
}

}  // namespace quarl::net
