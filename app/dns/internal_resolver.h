#pragma once

// The resolver the core uses for its own look-ups once DNS servers are configured (outbounds,
// dialers, TLS's ECH look-ups): the static records first, then the configured internal resolver.

#include <boost/asio/awaitable.hpp>

#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "common/context/context.h"
#include "common/errors/errors.h"
#include "i/dns.h"

namespace quarl::dns {

class StaticDnsServer;

class InternalDns final : public i::DnsResolver, public std::enable_shared_from_this<InternalDns> {
 public:
  // `static_dns` may be null; the resolver is given later (SetResolver), before any look-up. Made
  // with std::make_shared: LookupIPSpeed's racing tasks hold it.
  explicit InternalDns(std::shared_ptr<const StaticDnsServer> static_dns,
                       std::shared_ptr<i::DnsResolver> resolver = nullptr)
      : static_dns_(std::move(static_dns)), resolver_(std::move(resolver)) {}

  void SetResolver(std::shared_ptr<i::DnsResolver> resolver);
  std::shared_ptr<i::DnsResolver> Resolver() const;

  // A static answer (even one without addresses) is final; otherwise the resolver's result
  // unchanged.
  boost::asio::awaitable<Result<i::IPList>> LookupIPv4(Context ctx, std::string domain) override;
  boost::asio::awaitable<Result<i::IPList>> LookupIPv6(Context ctx, std::string domain) override;
  // Both families at once; IPv4 then IPv6, and never an error (failures only make the list
  // shorter).
  boost::asio::awaitable<Result<i::IPList>> LookupIP(Context ctx, std::string domain) override;
  // The first family that answers with at least one address; the slower look-up is abandoned.
  // "both A and AAAA lookup failed" when neither does.
  boost::asio::awaitable<Result<i::IPList>> LookupIPSpeed(Context ctx, std::string domain) override;
  // The "ech" parameter of a static HTTPS record of the domain, else the resolver's answer.
  boost::asio::awaitable<Result<std::vector<uint8_t>>> LookupECH(Context ctx,
                                                                 std::string domain) override;

 private:
  boost::asio::awaitable<Result<i::IPList>> LookupOne(Context ctx, std::string domain, bool v6);
  Result<std::shared_ptr<i::DnsResolver>> Current() const;

  const std::shared_ptr<const StaticDnsServer> static_dns_;
  mutable std::mutex mu_;
  std::shared_ptr<i::DnsResolver> resolver_;
};

}  // namespace quarl::dns
