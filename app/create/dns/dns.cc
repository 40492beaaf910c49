#include "app/create/dns/dns.h"

#include <algorithm>
#include <chrono>
#include <set>
#include <utility>

#include <fmt/format.h>

#include "app/dns/cache.h"
#include "app/dns/concurrent.h"
#include "app/dns/default_resolver.h"
#include "app/dns/fakedns.h"
#include "app/dns/groups.h"
#include "app/dns/internal_resolver.h"
#include "app/dns/ip_to_domain.h"
#include "app/dns/resolver.h"
#include "app/dns/server_kinds.h"
#include "app/dns/system_resolver.h"
#include "app/geo/geo.h"
#include "common/log/log.h"
#include "common/task/task.h"
#include "i/sets.h"

namespace quarl::create::dns {

namespace qdns = quarl::dns;

namespace {

// Stands in for a resolver that cannot be built: every look-up fails with the reason.
class UnavailableResolver final : public i::DnsResolver {
 public:
  explicit UnavailableResolver(Error why) : why_(std::move(why)) {}
  boost::asio::awaitable<Result<i::IPList>> LookupIP(Context, std::string) override {
    co_return Err(why_);
  }
  boost::asio::awaitable<Result<i::IPList>> LookupIPSpeed(Context, std::string) override {
    co_return Err(why_);
  }
  boost::asio::awaitable<Result<i::IPList>> LookupIPv4(Context, std::string) override {
    co_return Err(why_);
  }
  boost::asio::awaitable<Result<i::IPList>> LookupIPv6(Context, std::string) override {
    co_return Err(why_);
  }
  boost::asio::awaitable<Result<std::vector<uint8_t>>> LookupECH(Context, std::string) override {
    co_return Err(why_);
  }

 private:
  Error why_;
};

}  // namespace

std::shared_ptr<i::DnsResolver> DefaultResolver(std::optional<task::Executor> ex) {
  if (!ex) {
    return std::make_shared<UnavailableResolver>(
        errors::New("the default resolver has no executor to run on"));
  }
  auto r = qdns::DefaultCfResolver(*ex);
  if (r) return std::move(*r);
  return std::make_shared<UnavailableResolver>(r.error());
}

clock::Duration GroupInterval(uint32_t seconds) {
  if (seconds == 0) return std::chrono::seconds(4);
  return std::chrono::seconds(seconds);
}

Result<DnsServerPtr> NewDnsServer(const kivo::dns::DnsServerConfig& config,
                                  const ServerDeps& deps) {
  const auto period = config.cache_duration() == 0
                          ? std::chrono::duration_cast<clock::Duration>(std::chrono::seconds(30))
                          : std::chrono::duration_cast<clock::Duration>(
                                std::chrono::seconds(config.cache_duration()));
  auto cache = std::make_shared<qdns::RRCache>(config.cache_duration(), period, deps.executor);
  std::shared_ptr<qdns::MsgRewriter> rewriter;
  if (!config.ip_tags().empty()) {
    std::vector<std::string> tags(config.ip_tags().begin(), config.ip_tags().end());
    auto set = geo::NewIPSet(std::move(tags), deps.geo, {});
    if (!set) return Err(set.error());
    rewriter = std::make_shared<qdns::IPSetMsgRewriter>(std::move(*set));
  }
  const auto* oneof = config.GetDescriptor()->FindOneofByName("type");
  const auto* kind = config.GetReflection()->GetOneofFieldDescriptor(config, oneof);
  const ServerRegistry::Factory* make = nullptr;
  if (kind != nullptr) make = BuiltinDnsServers().Find(kind->message_type()->full_name());
  if (make == nullptr) return Err(errors::New("unsupported DNS server type: "));
  auto server = (*make)(config.GetReflection()->GetMessage(config, kind),
                        qdns::ServerBuild{&config, std::move(cache), std::move(rewriter),
                                          deps.ip_to_domain, deps.dispatcher, deps.executor,
                                          deps.internal_dns});
  if (!server) return server;
  if (config.has_plain_dns_server() && config.plain_dns_server().use_default_dns()) {
    auto client = std::dynamic_pointer_cast<qdns::DnsServerConcurrent>(*server);
    auto configured = qdns::ParseServerAddresses(config.plain_dns_server().addresses());
    if (client && configured) {
      SetDefaultNICNameservers(client, deps.default_interface, std::move(*configured), deps.dialer,
                               deps.executor);
    }
  }
  return server;
}

void RegisterBuiltinDnsServers(ServerRegistry& r) {
  qdns::RegisterFakeDnsServer(r);
  qdns::RegisterEmptyDnsServer(r);
  qdns::RegisterSystemDnsServer(r);
  qdns::RegisterRemoteDnsServers(r);
}

const ServerRegistry& BuiltinDnsServers() {
  static const ServerRegistry registry = [] {
    ServerRegistry r;
    RegisterBuiltinDnsServers(r);
    return r;
  }();
  return registry;
}

Result<DnsServers> GetDnsServers(const kivo::dns::DnsConfig& config, const ServerDeps& deps) {
  DnsServers out;
  for (const auto& sc : config.dns_servers()) {
    auto s = NewDnsServer(sc, deps);
    if (!s) return Err(s.error());
    log::Info("new dns server", log::F("name", sc.name()));
    out.list.push_back(*s);
    out.by_name[sc.name()] = std::move(*s);
  }
  // Groups may name servers and groups declared anywhere: each pass builds those whose members
  // all exist by now, until a pass builds none.
  size_t open = config.concurrent_dns_servers().size() + config.serial_dns_servers().size();
  std::set<std::string> concurrent_done;
  std::set<std::string> serial_done;
  auto members = [&out](const auto& names, std::vector<DnsServerPtr>& found) {
    for (const auto& n : names) {
      auto it = out.by_name.find(n);
      if (it == out.by_name.end()) return false;
      found.push_back(it->second);
    }
    return true;
  };
  while (open > 0) {
    size_t closed = 0;
    for (const auto& g : config.concurrent_dns_servers()) {
      if (concurrent_done.count(g.name()) != 0) continue;
      std::vector<DnsServerPtr> found;
      if (!members(g.dns_servers(), found)) continue;
      auto s = std::make_shared<qdns::ConcurrentDnsServers>(g.name(), std::move(found));
      out.list.push_back(s);
      out.by_name[g.name()] = s;
      concurrent_done.insert(g.name());
      ++closed;
    }
    for (const auto& g : config.serial_dns_servers()) {
      if (serial_done.count(g.name()) != 0) continue;
      std::vector<DnsServerPtr> found;
      if (!members(g.dns_servers(), found)) continue;
      auto s = std::make_shared<qdns::SerialDnsServers>(g.name(), std::move(found),
                                                        GroupInterval(g.interval()));
      out.list.push_back(s);
      out.by_name[g.name()] = s;
      serial_done.insert(g.name());
      ++closed;
    }
    if (closed == 0) {
      return Err(errors::New(
          "unable to resolve dns server dependencies for concurrent/serial dns servers"));
    }
    open -= std::min(open, closed);
  }
  return out;
}

Result<qdns::DnsRule> NewDnsRule(const kivo::dns::DnsRuleConfig& config, DnsServerPtr server,
                                 std::shared_ptr<i::GeoHelper> geo) {
  qdns::DnsRule rule;
  if (!config.domain_tags().empty() || !config.domains().empty()) {
    std::vector<std::string> tags(config.domain_tags().begin(), config.domain_tags().end());
    std::vector<kivo::common::geo::Domain> domains(config.domains().begin(),
                                                   config.domains().end());
    auto set = geo::NewDomainSet(std::move(tags), std::move(geo), domains);
    if (!set) return Err(set.error());
    rule.conditions.push_back(std::make_shared<qdns::PreferDomainCondition>(std::move(*set)));
  }
  if (qdns::IsFakeDns(server)) rule.conditions.push_back(std::make_shared<qdns::HasSrcCondition>());
  if (!config.included_types().empty()) {
    std::vector<uint16_t> types;
    for (int t : config.included_types()) {
      switch (t) {
        case kivo::dns::DnsType_A:
          types.push_back(dnsmsg::kTypeA);
          break;
        case kivo::dns::DnsType_AAAA:
          types.push_back(dnsmsg::kTypeAAAA);
          break;
        default:
          return Err(errors::New("not supported dns type"));
      }
    }
    rule.conditions.push_back(std::make_shared<qdns::IncludedTypesCondition>(std::move(types)));
  }
  rule.dns_server = std::move(server);
  return rule;
}

Result<std::shared_ptr<i::DnsResolver>> NewResolver(
    const kivo::dns::Resolver* config, const std::map<std::string, DnsServerPtr>& by_name,
    std::optional<task::Executor> ex) {
  std::vector<DnsServerPtr> servers;
  if (config) {
    for (const auto& name : config->dns_servers()) {
      auto it = by_name.find(name);
      if (it == by_name.end())
        return Err(errors::New(fmt::format("dns server {} not found", name)));
      servers.push_back(it->second);
    }
  }
  if (servers.empty()) return DefaultResolver(std::move(ex));
  return std::shared_ptr<i::DnsResolver>(std::make_shared<qdns::DnsServerToResolver>(
      std::move(servers), GroupInterval(config->interval())));
}

Error InternalDns(qdns::InternalDns& internal, const kivo::dns::Resolver* config,
                  const std::map<std::string, DnsServerPtr>& by_name,
                  std::optional<task::Executor> ex) {
  auto r = NewResolver(config, by_name, std::move(ex));
  if (!r) return r.error();
  internal.SetResolver(std::move(*r));
  return {};
}

Error PopulateResolverForRequestAddress(qdns::IPResolverWrapper& holder,
                                        const kivo::dns::Resolver* config,
                                        const std::map<std::string, DnsServerPtr>& by_name,
                                        std::optional<task::Executor> ex) {
  auto r = NewResolver(config, by_name, std::move(ex));
  if (!r) return r.error();
  holder.UpdateIPResolver(std::move(*r));
  return {};
}

}  // namespace quarl::create::dns
