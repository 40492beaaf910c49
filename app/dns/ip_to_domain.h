#pragma once

// Which domains each IP address was returned for, and by which DNS server, so that the user log
// can name the domain of a connection that went to a bare IP. The upstream clients feed it from
// every reply they receive; the map keeps the 500 most recently used addresses and at most four
// (domain, server) pairs per address, newest first.

#include <cstddef>
#include <cstdint>
#include <memory>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <vector>

#include "app/userlogger/userlogger.h"
#include "common/cache/lru.h"
#include "common/net/address.h"

namespace quarl::dnsmsg {
struct Message;
}  // namespace quarl::dnsmsg

namespace quarl::dns {

struct DomainAndResolver {
  std::string domain;
  net::Address resolver;
  // Unix seconds at which the record's TTL runs out.
  int64_t expire_at = 0;
};

class IPToDomain final : public userlogger::IpToDomain {
 public:
  static constexpr size_t kCapacity = 500;
  static constexpr size_t kMaxDomainAndResolversPerIp = 4;

  IPToDomain() : cache_(kCapacity) {}

  // Records the A and AAAA answers of a reply to an A or AAAA question (under the owner name of
  // each record, so behind a CNAME chain the chain's last name); other replies record nothing.
  void SetDomain(const dnsmsg::Message& reply, const net::Address& resolver);

  // The distinct domains recorded for `ip`, newest first. Expired pairs stay until the next
  // addition to the address drops them.
  std::vector<std::string> GetDomain(const net::Address& ip) const override;
  // The servers that returned `ip` for exactly `domain`, newest first.
  std::vector<net::Address> GetResolvers(std::string_view domain,
                                         const net::Address& ip) const override;

 private:
  struct Entry {
    mutable std::shared_mutex lock;
    std::vector<DomainAndResolver> pairs;  // newest first
    void Add(DomainAndResolver p, int64_t now);
  };

  std::shared_ptr<Entry> Find(const net::Address& ip) const;

  // The reads move an address to the front too, hence mutable.
  mutable cache::Lru<net::Address, std::shared_ptr<Entry>> cache_;
};

}  // namespace quarl::dns
