#pragma once

// The host's own name resolution (getaddrinfo on the blocking pool) behind the core's resolver
// interface. The system dialer uses it for domains that reach it unresolved and for choosing the
// local address of a domain dial.

#include "i/dns.h"

namespace quarl::transport {

class HostResolver final : public i::IPResolver {
 public:
  boost::asio::awaitable<Result<i::IPList>> LookupIP(Context ctx, std::string domain) override;
  boost::asio::awaitable<Result<i::IPList>> LookupIPSpeed(Context ctx, std::string domain) override;
  boost::asio::awaitable<Result<i::IPList>> LookupIPv4(Context ctx, std::string domain) override;
  boost::asio::awaitable<Result<i::IPList>> LookupIPv6(Context ctx, std::string domain) override;
};

// The process-wide host resolver.
const std::shared_ptr<i::IPResolver>& DefaultHostResolver();

}  // namespace quarl::transport
