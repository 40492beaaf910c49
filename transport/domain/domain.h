#pragma once

// Resolving a domain by a handler's domain strategy into the addresses to try, in order.

#include <boost/asio/awaitable.hpp>

#include <cstdint>
#include <string>

#include "i/dns.h"

namespace quarl::domain {

// Same numbers as the schema's kivo.outbound.DomainStrategy.
enum class DomainStrategy : int32_t {
  PreferIPv4 = 0,
  PreferIPv6 = 1,
  IPv4Only = 2,
  IPv6Only = 3,
  Speed = 4,
};

// The addresses to try; empty when the lookup fails (the failure is only logged).
// PreferIPv4/PreferIPv6: one LookupIP, one address of each family picked at random, the preferred
// family first. IPv4Only/IPv6Only: every address of LookupIPv4/LookupIPv6. Speed: every address of
// LookupIPSpeed in the resolver's order.
boost::asio::awaitable<i::IPList> GetIPs(Context ctx, std::string domain, DomainStrategy strategy,
                                         std::shared_ptr<i::IPResolver> resolver);

}  // namespace quarl::domain
