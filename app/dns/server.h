#pragma once

// The contracts every DNS server of the core answers through, the set of named servers, and the
// swappable resolver holders through which the rest of the core resolves names.
//
// Ownership: `AllDnsServers` owns its servers (shared, since DNS rules and resolvers keep the ones
// they forward to); a query handed to `HandleQuery` is the server's to change (upstream clients
// append their client-subnet record), so a caller that still needs it passes a copy.

#include <boost/asio/awaitable.hpp>

#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "common/context/context.h"
#include "common/dns/message/message.h"
#include "common/errors/errors.h"
#include "common/lifecycle.h"
#include "common/net/address.h"
#include "common/udp/packet.h"
#include "i/dns.h"

namespace quarl::dns {

// A DNS server: the hijacker seen as a server, the fake-IP server, the empty server, the
// upstream clients, the system resolver, the server groups.
class DnsServer : public common::Runnable {
 public:
  // A reply, or an error meaning no reply. `tcp` is true when the query reached the core over a
  // stream; a server that chooses its upstream transport then asks over a stream too, every other
  // server ignores it.
  virtual boost::asio::awaitable<Result<dnsmsg::Message>> HandleQuery(Context ctx,
                                                                      dnsmsg::Message query,
                                                                      bool tcp) = 0;
  // DNS rules and resolvers find servers by this name.
  virtual std::string Name() const = 0;
};

using DnsServerPtr = std::shared_ptr<DnsServer>;

// A connection that carries raw query datagrams, for servers the hijacker feeds without decoding
// their answers.
//
// ReadPacket waits for one encoded reply: its source is the address the asker sent its query to,
// its target the asker; once the connection is closed it returns errors::Eof() at once.
// WritePacket takes one encoded query exactly as the asker sent it (source the asker, target the
// address it was sent to); the payload is the connection's in every case, and a refusal is
// returned as an error.
class DnsConn : public common::Runnable, public udp::PacketReaderWriter {};

// A query together with its asker.
struct DnsMsgMeta {
  dnsmsg::Message msg;
  // Absent for the core's own look-ups.
  std::optional<net::Destination> src;
};

// A server that takes a query with its asker (the hijacker; the DNS outbound uses it).
class DnsMetaServer {
 public:
  virtual ~DnsMetaServer() = default;
  virtual boost::asio::awaitable<Result<dnsmsg::Message>> HandleQuery(Context ctx, DnsMsgMeta meta,
                                                                      bool tcp) = 0;
};

// Every named server built from the configuration, in order; the core's view of the fake-IP
// pools. Only fake servers of the set itself are consulted, never members of server groups.
class AllDnsServers final : public common::Runnable, public i::FakeDnsPool {
 public:
  AllDnsServers() = default;
  explicit AllDnsServers(std::vector<DnsServerPtr> servers)
      : dns_servers_(std::make_shared<const std::vector<DnsServerPtr>>(std::move(servers))) {}

  // Starts the servers in order, stopping at and returning the first failure.
  Error Start() override;
  // Closes the servers in order, returning the first failure at once.
  Error Close() override;

  // Starts the new servers (a failure is logged, the server stays), swaps the list under the
  // lock, then closes every old server outside it (failures logged).
  void UpdateDnsServers(std::vector<DnsServerPtr> servers);

  bool IsIPInIPPool(const net::Address& ip) override;
  std::string GetDomainFromFakeDNS(const net::Address& ip) override;

  // A copy of the current list.
  std::vector<DnsServerPtr> GetDnsServers() const;

 private:
  using List = std::shared_ptr<const std::vector<DnsServerPtr>>;
  List Snapshot() const;

  // Readers copy the list pointer under the lock and walk it outside: the lock is held for a
  // pointer copy only, so a stream of fake-IP questions can never starve an update (a
  // reader-preferring read-write lock would), and a walk that began before a swap finishes on
  // the old list.
  mutable std::mutex lock_;
  List dns_servers_ = std::make_shared<const std::vector<DnsServerPtr>>();
};

// One replaceable slot holding the current IP resolver, itself an IP resolver. A look-up reads
// the slot once; one already forwarded finishes on the resolver it found.
class IPResolverWrapper final : public i::IPResolver {
 public:
  std::shared_ptr<i::IPResolver> GetIPResolver() const;
  void UpdateIPResolver(std::shared_ptr<i::IPResolver> resolver);

  // "ip resolver not found" while the slot is empty; otherwise the resolver's result unchanged.
  boost::asio::awaitable<Result<i::IPList>> LookupIP(Context ctx, std::string domain) override;
  boost::asio::awaitable<Result<i::IPList>> LookupIPv4(Context ctx, std::string domain) override;
  boost::asio::awaitable<Result<i::IPList>> LookupIPv6(Context ctx, std::string domain) override;
  boost::asio::awaitable<Result<i::IPList>> LookupIPSpeed(Context ctx, std::string domain) override;

 private:
  // A plain lock rather than std::atomic<std::shared_ptr>: libstdc++ 12's version releases its
  // reader lock without ordering, which ThreadSanitizer rightly reports. Held for one copy only.
  mutable std::mutex mu_;
  std::shared_ptr<i::IPResolver> resolver_;
};

// The same for the ECH resolver.
class ECHResolverWrapper final : public i::ECHResolver {
 public:
  std::shared_ptr<i::ECHResolver> GetECHResolver() const;
  void UpdateECHResolver(std::shared_ptr<i::ECHResolver> resolver);

  // "ech resolver not found" while the slot is empty.
  boost::asio::awaitable<Result<std::vector<uint8_t>>> LookupECH(Context ctx,
                                                                 std::string domain) override;

 private:
  mutable std::mutex mu_;
  std::shared_ptr<i::ECHResolver> resolver_;
};

// A server that answers every query with the empty reply.
class EmptyDnsResolver final : public DnsServer {
 public:
  explicit EmptyDnsResolver(std::string name) : name_(std::move(name)) {}

  Error Start() override { return {}; }
  Error Close() override { return {}; }
  boost::asio::awaitable<Result<dnsmsg::Message>> HandleQuery(Context ctx, dnsmsg::Message query,
                                                              bool tcp) override;
  std::string Name() const override { return name_; }

 private:
  std::string name_;
};

// The empty reply to a query: its id, the response and recursion-available flags, its operation
// code (with recursion-desired and checking-disabled copied for QUERY), response code 0, a copy of
// its first question, no records.
dnsmsg::Message EmptyReply(const dnsmsg::Message& query);

// The reply to `query` from a stored answer: the empty reply to the query with the stored answer
// records (their TTLs as stored).
dnsmsg::Message MakeReply(const dnsmsg::Message& query, const dnsmsg::Message& stored);

// Appends one OPT record carrying the client-subnet option for `ip` (IPv4, also IPv4-mapped: /24;
// IPv6: /64), whether or not the query already has one. An `ip` that is no IP address leaves the
// query unchanged.
void AddClientIP(dnsmsg::Message& query, const net::Address& ip);

// Whether two questions ask the same: names compare without regard to ASCII case (RFC 4343), as a
// server may echo the question in another case than it was asked.
bool SameQuestion(const dnsmsg::Question& a, const dnsmsg::Question& b);

// The answer records of a reply, for logs.
std::string ShortReply(const dnsmsg::Message& m);

}  // namespace quarl::dns
