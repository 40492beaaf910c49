#pragma once

// The host's own name resolution as a DNS server for A and AAAA queries and as an IP resolver,
// and the default resolver (not available yet).

#include <atomic>
#include <functional>
#include <memory>
#include <string>

#include "app/dns/cache.h"
#include "app/dns/server.h"
#include "i/dns.h"

namespace quarl::dns {

// getaddrinfo on the blocking pool. A look-up whose context ends first returns the context's error
// at once; the platform call finishes in the background. The platform calls in flight are
// bounded, so a flood of queries cannot fill the blocking pool that files and the database share:
// a look-up beyond the bound fails with "too many system lookups in flight".
class PlatformResolver final : public i::IPResolver {
 public:
  // The platform call: the addresses of `domain` for AF_INET, AF_INET6 or AF_UNSPEC.
  using LookupFn = std::function<Result<i::IPList>(const std::string& domain, int family)>;
  static constexpr size_t kMaxInFlight = 256;

  PlatformResolver();
  explicit PlatformResolver(LookupFn fn, size_t max_in_flight = kMaxInFlight);

  boost::asio::awaitable<Result<i::IPList>> LookupIP(Context ctx, std::string domain) override;
  boost::asio::awaitable<Result<i::IPList>> LookupIPSpeed(Context ctx, std::string domain) override;
  boost::asio::awaitable<Result<i::IPList>> LookupIPv4(Context ctx, std::string domain) override;
  boost::asio::awaitable<Result<i::IPList>> LookupIPv6(Context ctx, std::string domain) override;

  // Platform calls started and not yet finished.
  size_t InFlight() const;

  struct Shared;

 private:
  // Held by every call in flight, which may outlive the resolver.
  std::shared_ptr<Shared> shared_;
};

class GoDnsResolver final : public DnsServer, public i::IPResolver {
 public:
  // Records a reply with answers in the IP-to-domain map (no resolver address).
  using IPToDomainRecorder = std::function<void(const dnsmsg::Message& reply)>;

  struct Options {
    // The platform resolver to ask; absent means getaddrinfo (PlatformResolver).
    std::shared_ptr<i::IPResolver> resolver;
    std::shared_ptr<RRCache> cache;
    IPToDomainRecorder ip_to_domain;
    std::shared_ptr<MsgRewriter> rewriter;
    std::string name;
  };

  GoDnsResolver();
  explicit GoDnsResolver(Options options);

  std::string Name() const override { return name_; }
  // Start and stop the cache's clean-up when there is a cache.
  Error Start() override;
  Error Close() override;
  // A and AAAA only: "no question in dns query", "only A and AAAA queries are supported", or the
  // platform's error. Answers carry TTL 60.
  boost::asio::awaitable<Result<dnsmsg::Message>> HandleQuery(Context ctx, dnsmsg::Message query,
                                                              bool tcp) override;

  // The platform's answers, without cache or map.
  boost::asio::awaitable<Result<i::IPList>> LookupIP(Context ctx, std::string domain) override;
  boost::asio::awaitable<Result<i::IPList>> LookupIPSpeed(Context ctx, std::string domain) override;
  boost::asio::awaitable<Result<i::IPList>> LookupIPv4(Context ctx, std::string domain) override;
  boost::asio::awaitable<Result<i::IPList>> LookupIPv6(Context ctx, std::string domain) override;
  // IPv4 first; the IPv6 addresses when there are no IPv4 ones.
  boost::asio::awaitable<Result<i::IPList>> LookupIPPrefer4(Context ctx, std::string domain);

 private:
  std::shared_ptr<i::IPResolver> resolver_;
  std::shared_ptr<RRCache> cache_;
  IPToDomainRecorder ip_to_domain_;
  std::shared_ptr<MsgRewriter> rewriter_;
  std::string name_;
};

}  // namespace quarl::dns
