/*
 * Resolves a host name through the operating system and returns its distinct IPv4 and IPv6
 * addresses. The name is checked first, then the system's linked result list is copied into
 * address values, and the list is released once nothing refers to it.
 */
#include "common/net/host_lookup.h"

#include <netdb.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <array>
#include <cstring>

namespace quarl::net {

Result<std::vector<Address>> LookupHost(const std::string& domain, int family) {
  // A name with a NUL byte would be cut short by the C call and answer for another name.
  if (domain.find('\0') != std::string::npos) {
    return Err(errors::New("lookup: invalid domain name"));
  }
  addrinfo hints{};
  hints.ai_family = family;
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* res = nullptr;
  int rc = getaddrinfo(domain.c_str(), nullptr, &hints, &res);
  // On failure there is no result list to free, so returning here leaks nothing.
  if (rc != 0) return Err(errors::New("lookup " + domain + ": " + gai_strerror(rc)));
  std::vector<Address> out;
  for (addrinfo* ai = res; ai != nullptr; ai = ai->ai_next) {
    Address a;
    if (ai->ai_family == AF_INET) {
      std::array<uint8_t, 4> ip;
      std::memcpy(ip.data(), &reinterpret_cast<sockaddr_in*>(ai->ai_addr)->sin_addr, 4);
      a = Address::IPv4(ip);
    } else if (ai->ai_family == AF_INET6) {
      std::array<uint8_t, 16> ip;
      std::memcpy(ip.data(), &reinterpret_cast<sockaddr_in6*>(ai->ai_addr)->sin6_addr, 16);
      a = Address::IPv6(ip);
    } else {
      continue;
    }
    bool seen = false;
    // A linear scan keeps the first occurrence in its place, which preserves the system's order.
    for (const auto& o : out) seen = seen || o == a;
    if (!seen) out.push_back(std::move(a));
  }
  freeaddrinfo(res);
  return out;
}

}  // namespace quarl::net
