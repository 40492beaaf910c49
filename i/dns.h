#pragma once

// DNS as the rest of the core sees it.

#include <boost/asio/awaitable.hpp>

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "common/context/context.h"
#include "common/errors/errors.h"
#include "common/net/address.h"

namespace quarl::i {

using IPList = std::vector<net::Address>;

class IPResolver {
 public:
  virtual ~IPResolver() = default;
  // An empty list without an error is possible.
  virtual boost::asio::awaitable<Result<IPList>> LookupIP(Context ctx, std::string domain) = 0;
  virtual boost::asio::awaitable<Result<IPList>> LookupIPSpeed(Context ctx, std::string domain) = 0;
  // IPv4 addresses only.
  virtual boost::asio::awaitable<Result<IPList>> LookupIPv4(Context ctx, std::string domain) = 0;
  // IPv6 addresses only.
  virtual boost::asio::awaitable<Result<IPList>> LookupIPv6(Context ctx, std::string domain) = 0;
};

class ECHResolver {
 public:
  virtual ~ECHResolver() = default;
  // The ECH configuration list of the domain.
  virtual boost::asio::awaitable<Result<std::vector<uint8_t>>> LookupECH(Context ctx,
                                                                         std::string domain) = 0;
};

class DnsResolver : public virtual ECHResolver, public virtual IPResolver {};

// The fake-IP pools as routing sees them.
class FakeDnsPool {
 public:
  virtual ~FakeDnsPool() = default;
  // The domain the pool handed this address out for; empty when unknown.
  virtual std::string GetDomainFromFakeDNS(const net::Address& ip) = 0;
  virtual bool IsIPInIPPool(const net::Address& ip) = 0;
};

}  // namespace quarl::i
