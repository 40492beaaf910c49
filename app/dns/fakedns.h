#pragma once

// Fake-IP mode: A and AAAA queries are answered at once with an address from a private pool, and
// the pool remembers which domain got which address so that a later connection to the address can
// be routed by the domain again.

#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "app/dns/server.h"
#include "common/cache/lru.h"

namespace quarl::dns {

// One address range with its two-way memory of domain and address.
class Pool {
 public:
  // "unable to parse CIDR for Fake DNS IP assignment, %w" for a bad CIDR text; "LRU size is bigger
  // than subnet size" when the range has no more addresses than the LRU size. Allocation starts
  // at the address as written (198.18.0.5/15 starts at 198.18.0.5).
  static Result<std::unique_ptr<Pool>> New(std::string_view cidr, uint32_t lru_size);

  // The domain's address, allocating one when needed; none when the pool is of the other family.
  std::optional<net::Address> GetFakeIPForDomain(const std::string& domain, bool ipv4);
  // The domain holding the address, or empty text.
  std::string GetDomainFromFakeIP(const net::Address& ip);
  // Whether the address lies in the range, handed out or not.
  bool IsIPInIPPool(const net::Address& ip) const;

  bool IsV4Pool() const noexcept { return is_v4_pool_; }
  // The network in CIDR notation ("198.18.0.0/15").
  std::string Network() const;

 private:
  using U128 = unsigned __int128;
  Pool(bool v4, U128 network, int prefix, U128 next, uint32_t lru_size)
      : is_v4_pool_(v4),
        network_(network),
        prefix_(prefix),
        next_ip_(next),
        domain_to_ip_(lru_size) {}
  bool InRange(U128 v) const noexcept;
  net::Address ToAddress(U128 v) const;
  // The address as a number of this pool's width; none for another family.
  std::optional<U128> ToNumber(const net::Address& ip) const;

  const bool is_v4_pool_;
  const U128 network_;  // the lowest address of the range
  const int prefix_;
  U128 next_ip_;  // guarded by mu_
  // Domain to the address bytes (4 or 16) and back; has its own lock, so reverse look-ups never
  // wait for an allocation.
  cache::Lru<std::string, std::string, true> domain_to_ip_;
  std::mutex mu_;  // serialises allocation
};

// The pools of one fake server, in configuration order.
class Pools {
 public:
  explicit Pools(std::vector<std::unique_ptr<Pool>> pools) : pools_(std::move(pools)) {}

  // The address from the first pool of the family, or none.
  std::optional<net::Address> GetFakeIPv4(const std::string& domain);
  std::optional<net::Address> GetFakeIPv6(const std::string& domain);
  bool IsIPInIPPool(const net::Address& ip) const;
  std::string GetDomainFromFakeDNS(const net::Address& ip) const;
  size_t Size() const noexcept { return pools_.size(); }

 private:
  std::vector<std::unique_ptr<Pool>> pools_;
};

struct PoolConfig {
  std::string cidr;
  uint32_t lru_size = 0;
};

// Builds the pools in order. A configuration whose network equals one already added is skipped;
// an overlapping one fails. Errors: "cannot parseCIDR, %w", "Trying to add ip pool <new> that
// overlaps with existing ip pool <old>", "cannot create a pool, %w".
Result<std::shared_ptr<Pools>> NewPools(const std::vector<PoolConfig>& configs);

// The server named "fakedns": answers A and AAAA from its pools with TTL 5.
class FakeDns final : public DnsServer {
 public:
  explicit FakeDns(std::shared_ptr<Pools> pools) : pools_(std::move(pools)) {}

  Error Start() override { return {}; }
  Error Close() override { return {}; }
  // "only A and AAAA queries are supported" for any other first question; the empty reply when no
  // pool has the family asked for.
  boost::asio::awaitable<Result<dnsmsg::Message>> HandleQuery(Context ctx, dnsmsg::Message query,
                                                              bool tcp) override;
  std::string Name() const override { return "fakedns"; }

  // The same answer without a coroutine, for callers already on their way (the hijacker).
  Result<dnsmsg::Message> Answer(const dnsmsg::Message& query);

  bool IsIPInIPPool(const net::Address& ip) const { return pools_->IsIPInIPPool(ip); }
  std::string GetDomainFromFakeDNS(const net::Address& ip) const {
    return pools_->GetDomainFromFakeDNS(ip);
  }
  const std::shared_ptr<Pools>& GetPools() const noexcept { return pools_; }

 private:
  std::shared_ptr<Pools> pools_;
};

}  // namespace quarl::dns
