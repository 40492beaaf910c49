#pragma once

// Turns the DNS part of the configuration into the DNS objects: one server per named server, the
// DNS rules, the internal resolver's resolver and the resolver for the addresses of requests.

#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "app/dns/rule.h"
#include "app/dns/server.h"
#include "app/dns/server_kinds.h"
#include "common/clock/clock.h"
#include "common/errors/errors.h"
#include "common/net/address.h"
#include "common/task/task.h"
#include "kivo/dns/dns.pb.h"

namespace quarl::i {
class Dialer;
class DefaultInterfaceInfo;
class GeoHelper;
class Handler;
}  // namespace quarl::i

namespace quarl::dns {
class DnsServerConcurrent;
class InternalDns;
class IPToDomain;
}  // namespace quarl::dns

namespace quarl::create::dns {

using quarl::dns::DnsServerPtr;

// What the server builders may use. Any member may be null where the server kinds built do not
// need it.
struct ServerDeps {
  std::shared_ptr<quarl::dns::InternalDns> internal_dns;
  std::shared_ptr<i::GeoHelper> geo;
  std::shared_ptr<i::DefaultInterfaceInfo> default_interface;
  std::shared_ptr<i::Dialer> dialer;
  std::shared_ptr<quarl::dns::IPToDomain> ip_to_domain;
  std::shared_ptr<i::Handler> dispatcher;
  // Where the servers' caches run their cleanup timers: the core's control loop. Without one the
  // caches run no cleanup timer (as in tests).
  std::optional<task::Executor> executor;
};

struct DnsServers {
  // The configured servers in order, then the groups in the order they were built.
  std::vector<DnsServerPtr> list;
  // By name; a later server of the same name replaces an earlier one here (both stay in `list`).
  std::map<std::string, DnsServerPtr> by_name;
};

Result<DnsServers> GetDnsServers(const kivo::dns::DnsConfig& config, const ServerDeps& deps);

// The server of the kind the configuration chooses, from the built-in kinds.
Result<DnsServerPtr> NewDnsServer(const kivo::dns::DnsServerConfig& config, const ServerDeps& deps);

using quarl::dns::ServerRegistry;
// The DNS server kinds of this build, one line per kind.
void RegisterBuiltinDnsServers(ServerRegistry& registry);
const ServerRegistry& BuiltinDnsServers();

// The rule over `server`: a domain condition when the rule names domains, a source condition for a
// fake server, then a types condition ("not supported dns type" for a type other than A and AAAA).
Result<quarl::dns::DnsRule> NewDnsRule(const kivo::dns::DnsRuleConfig& config, DnsServerPtr server,
                                       std::shared_ptr<i::GeoHelper> geo);

// The default resolver (its tasks on `ex`); without an executor, or when it cannot be built, a
// resolver whose every look-up fails with the reason.
std::shared_ptr<i::DnsResolver> DefaultResolver(std::optional<task::Executor> ex);

// The resolver over the servers that `config` names, staggered by its interval (4 s for 0), or the
// default resolver when it names none (or is null). "dns server %s not found" for the first name
// the table lacks.
Result<std::shared_ptr<i::DnsResolver>> NewResolver(
    const kivo::dns::Resolver* config, const std::map<std::string, DnsServerPtr>& by_name,
    std::optional<task::Executor> ex = std::nullopt);

// Gives the internal resolver its resolver (NewResolver).
Error InternalDns(quarl::dns::InternalDns& internal, const kivo::dns::Resolver* config,
                  const std::map<std::string, DnsServerPtr>& by_name,
                  std::optional<task::Executor> ex = std::nullopt);

// Swaps the resolver for the addresses of requests into `holder` (NewResolver).
Error PopulateResolverForRequestAddress(quarl::dns::IPResolverWrapper& holder,
                                        const kivo::dns::Resolver* config,
                                        const std::map<std::string, DnsServerPtr>& by_name,
                                        std::optional<task::Executor> ex = std::nullopt);

struct DefaultNicOptions {
  // The name every candidate is asked for (type A), a well-known public web host.
  std::string probe_name = "www.example.com.";
  // How long a candidate has to answer, dial included.
  clock::Duration probe_timeout = std::chrono::seconds(5);
};

// Keeps the destinations of a plain server in step with the default interface's DNS servers: sets
// them now and on every change of the default interface (the configured addresses when it has
// none), and with a dialer and an executor drops each candidate that does not answer a probe (the
// configured addresses return when none is left). The server is followed until it closes.
void SetDefaultNICNameservers(std::shared_ptr<quarl::dns::DnsServerConcurrent> server,
                              std::shared_ptr<i::DefaultInterfaceInfo> info,
                              std::vector<net::AddressPort> configured,
                              std::shared_ptr<i::Dialer> dialer, std::optional<task::Executor> ex,
                              DefaultNicOptions opts = {});

// A group's interval in seconds as a duration; 0 gives 4 s.
clock::Duration GroupInterval(uint32_t seconds);

}  // namespace quarl::create::dns
