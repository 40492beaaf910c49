#pragma once

// Test doubles of the DNS interfaces the hooks use: a fake-IP pool over a fixed range and a
// resolver answering from tables. Both count their calls and are safe from any thread.

#include <atomic>
#include <map>
#include <mutex>
#include <ostream>
#include <string>
#include <utility>

#include "common/errors/errors.h"
#include "common/net/address.h"
#include "i/dns.h"

namespace quarl::net {
// Readable addresses in test failures.
inline void PrintTo(const Address& a, std::ostream* os) { *os << a.String(); }
inline void PrintTo(const Destination& d, std::ostream* os) { *os << d.String(); }
}  // namespace quarl::net

namespace quarl::hooks::testing {

inline net::Address V4(uint8_t a, uint8_t b, uint8_t c, uint8_t d) {
  return net::Address::IPv4({a, b, c, d});
}
inline net::Address Ip(std::string_view text) { return net::ParseIPFromString(text); }

// Every address in 198.18.0.0/16 is in the pool; only the ones given out name a domain.
class FakePool final : public i::FakeDnsPool {
 public:
  void GiveOut(const net::Address& ip, std::string domain) {
    std::lock_guard l(mu_);
    domains_[ip.String()] = std::move(domain);
  }
  std::string GetDomainFromFakeDNS(const net::Address& ip) override {
    domain_calls.fetch_add(1);
    std::lock_guard l(mu_);
    auto it = domains_.find(ip.String());
    return it == domains_.end() ? std::string() : it->second;
  }
  bool IsIPInIPPool(const net::Address& ip) override {
    pool_calls.fetch_add(1);
    auto b = ip.IP();
    return ip.IsIPv4() && b[0] == 198 && b[1] == 18;
  }

  std::atomic<int> domain_calls{0};
  std::atomic<int> pool_calls{0};

 private:
  std::mutex mu_;
  std::map<std::string, std::string> domains_;
};

// Answers LookupIPv4 / LookupIPv6 from its tables; an unknown domain has no addresses, a domain
// set to fail fails with "lookup failed".
class TableResolver final : public i::IPResolver {
 public:
  void Set4(std::string domain, i::IPList ips) {
    std::lock_guard l(mu_);
    v4_[std::move(domain)] = std::move(ips);
  }
  void Set6(std::string domain, i::IPList ips) {
    std::lock_guard l(mu_);
    v6_[std::move(domain)] = std::move(ips);
  }
  void Fail(std::string domain) {
    std::lock_guard l(mu_);
    failing_[std::move(domain)] = true;
  }
  static const Error& ErrLookup() {
    static const Error e = errors::New("lookup failed");
    return e;
  }

  boost::asio::awaitable<Result<i::IPList>> LookupIP(Context, std::string) override {
    co_return Err(errors::New("not used"));
  }
  boost::asio::awaitable<Result<i::IPList>> LookupIPSpeed(Context, std::string) override {
    co_return Err(errors::New("not used"));
  }
  boost::asio::awaitable<Result<i::IPList>> LookupIPv4(Context, std::string domain) override {
    v4_calls.fetch_add(1);
    co_return Answer(v4_, domain);
  }
  boost::asio::awaitable<Result<i::IPList>> LookupIPv6(Context, std::string domain) override {
    v6_calls.fetch_add(1);
    co_return Answer(v6_, domain);
  }

  std::atomic<int> v4_calls{0};
  std::atomic<int> v6_calls{0};

 private:
  Result<i::IPList> Answer(const std::map<std::string, i::IPList>& table,
                           const std::string& domain) {
    std::lock_guard l(mu_);
    if (failing_.count(domain)) return Err(ErrLookup());
    auto it = table.find(domain);
    return it == table.end() ? i::IPList() : it->second;
  }

  std::mutex mu_;
  std::map<std::string, i::IPList> v4_;
  std::map<std::string, i::IPList> v6_;
  std::map<std::string, bool> failing_;
};

}  // namespace quarl::hooks::testing
