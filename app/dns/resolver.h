#pragma once

// The core's resolver over an ordered list of DNS servers: the servers are asked one after another
// with a staggered start, a CNAME chain that a server leaves unresolved is followed through all
// servers again, and a truncated reply is asked again over a stream.
//
// Every look-up is bounded: its deadline is the number of servers times max(Interval, 4 s) (within
// the caller's own), and CNAME tails are followed at most kMaxCnameFollows times per look-up and
// never to a name already asked in it.
//
// Ownership: the resolver shares its servers with their owner (the server set); the tasks of a
// look-up hold what they use, so a look-up may outlive the resolver.

#include <boost/asio/awaitable.hpp>

#include <memory>
#include <string>
#include <vector>

#include "app/dns/server.h"
#include "common/clock/clock.h"
#include "i/dns.h"

namespace quarl::dns {

class DnsServerToResolver final : public i::DnsResolver {
 public:
  static constexpr int kMaxCnameFollows = 8;
  static constexpr auto kMinStep = std::chrono::seconds(4);

  DnsServerToResolver(std::vector<DnsServerPtr> servers, clock::Duration interval);

  // Never empty without an error: "all dns servers failed" when no server has an address.
  boost::asio::awaitable<Result<i::IPList>> LookupIPv4(Context ctx, std::string domain) override;
  boost::asio::awaitable<Result<i::IPList>> LookupIPv6(Context ctx, std::string domain) override;
  // Both families at once, IPv4 first; failures are only logged.
  boost::asio::awaitable<Result<i::IPList>> LookupIP(Context ctx, std::string domain) override;
  boost::asio::awaitable<Result<i::IPList>> LookupIPSpeed(Context ctx, std::string domain) override;
  // IPv4; IPv6 only when IPv4 succeeded without addresses.
  boost::asio::awaitable<Result<i::IPList>> LookupIPPrefer4(Context ctx, std::string domain);
  // The "ech" parameter of the domain's HTTPS record; "no ech found in response" from a single
  // server without one.
  boost::asio::awaitable<Result<std::vector<uint8_t>>> LookupECH(Context ctx,
                                                                 std::string domain) override;

  struct Shared;

 private:
  std::shared_ptr<const Shared> shared_;
};

// The last name of the CNAME chain that starts at `name` (made absolute) within `answers`, at most
// `steps` links; the name itself when no CNAME starts from it; empty for the root.
std::string FindCNAMEChainTail(const std::vector<dnsmsg::RR>& answers, std::string name, int steps);

}  // namespace quarl::dns
