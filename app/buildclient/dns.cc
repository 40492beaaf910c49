#include "app/buildclient/dns.h"

#include <fmt/format.h>

#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "app/create/dns/dns.h"
#include "app/dispatcher/dispatcher.h"
#include "app/dns/handler.h"
#include "app/dns/hijack.h"
#include "app/dns/internal_resolver.h"
#include "app/dns/ip_to_domain.h"
#include "app/dns/server.h"
#include "app/dns/static.h"
#include "app/dns/system_resolver.h"
#include "app/outbound/manager.h"
#include "app/userlogger/userlogger.h"
#include "common/log/log.h"
#include "common/task/task.h"
#include "i/netmon.h"
#include "i/sets.h"
#include "transport/dialer_factory.h"

namespace quarl::buildclient {

namespace {

// The three holders through which the rest of the client resolves names; they stay for the life
// of the client, their resolvers may change.
struct Holders {
  std::shared_ptr<dns::IPResolverWrapper> ip;
  std::shared_ptr<dns::IPResolverWrapper> request_address;
  std::shared_ptr<dns::ECHResolverWrapper> ech;
};

Holders MakeHolders(client::Client& c) {
  Holders h{std::make_shared<dns::IPResolverWrapper>(), std::make_shared<dns::IPResolverWrapper>(),
            std::make_shared<dns::ECHResolverWrapper>()};
  c.ip_resolver = h.ip;
  c.ip_resolver_for_request_address = h.request_address;
  c.ech_resolver = h.ech;
  c.ip_resolver_holder = h.ip;
  c.request_address_resolver_holder = h.request_address;
  c.ech_resolver_holder = h.ech;
  return h;
}

Error SystemDefaults(Builder& b, client::Client& c, const Holders& h,
                     const std::shared_ptr<const dns::StaticDnsServer>& local) {
  h.request_address->UpdateIPResolver(std::make_shared<dns::GoDnsResolver>());
  h.ip->UpdateIPResolver(std::make_shared<dns::GoDnsResolver>());
  h.ech->UpdateECHResolver(create::dns::DefaultResolver(b.Core().Control()));

  auto hijack = std::make_shared<dns::HijackDns>(local, std::vector<dns::DnsRule>{}, false,
                                                 b.Core().Control());
  auto all = std::make_shared<dns::AllDnsServers>();
  c.hijack_dns = hijack;
  c.all_dns_servers = all;

  auto system = std::make_shared<dns::GoDnsResolver>();
  b.AddComponent(system);
  if (Error err = b.AddFeature(system)) return err;
  b.AddComponent(hijack);
  if (Error err = b.AddFeature(hijack)) return err;
  b.AddComponent(all);
  return b.AddFeature<dns::AllDnsServers, i::FakeDnsPool>(all);
}

Error BuildServers(const kivo::dns::DnsConfig& config, Builder& b, client::Client& c,
                   const Holders& h, const std::shared_ptr<const dns::StaticDnsServer>& local,
                   const std::shared_ptr<dns::IPToDomain>& ip_to_domain,
                   std::shared_ptr<dispatcher::Dispatcher> d, std::shared_ptr<i::GeoHelper> geo,
                   std::shared_ptr<outbound::Manager> om,
                   std::shared_ptr<i::DefaultInterfaceInfo> mon,
                   std::shared_ptr<transport::DialerFactory> df) {
  auto internal = std::make_shared<dns::InternalDns>(local);
  h.ip->UpdateIPResolver(internal);
  h.ech->UpdateECHResolver(internal);

  auto dialer = df->GetDialer(std::make_shared<transport::Config>());
  if (!dialer) return dialer.error();

  create::dns::ServerDeps deps{internal,     geo,          std::move(mon),    std::move(*dialer),
                               ip_to_domain, std::move(d), b.Core().Control()};
  auto servers = create::dns::GetDnsServers(config, deps);
  if (!servers) return servers.error();

  std::vector<dns::DnsRule> rules;
  for (const auto& rc : config.dns_hijack().dns_rules()) {
    auto it = servers->by_name.find(rc.dns_server_name());
    if (it == servers->by_name.end()) {
      return errors::New(fmt::format("dns server {} not found", rc.dns_server_name()));
    }
    auto rule = create::dns::NewDnsRule(rc, it->second, geo);
    if (!rule) return rule.error();
    rules.push_back(std::move(*rule));
  }

  auto hijack = std::make_shared<dns::HijackDns>(
      local, std::move(rules), config.dns_hijack().enable_fake_dns(), b.Core().Control());
  c.hijack_dns = hijack;
  servers->by_name["Hijack"] = std::make_shared<dns::HijackDnsToDnsServer>(hijack);
  b.AddComponent(hijack);
  if (Error err = b.AddFeature(hijack)) return err;

  if (Error err = om->AddHandlers({std::make_shared<dns::DnsHandler>("dns", hijack)})) return err;

  const kivo::dns::Resolver* ir =
      config.has_internal_resolver() ? &config.internal_resolver() : nullptr;
  if (Error err = create::dns::InternalDns(*internal, ir, servers->by_name, b.Core().Control())) {
    return err;
  }
  const kivo::dns::Resolver* rr =
      config.has_request_domain_resolver() ? &config.request_domain_resolver() : nullptr;
  if (Error err = create::dns::PopulateResolverForRequestAddress(
          *h.request_address, rr, servers->by_name, b.Core().Control())) {
    return err;
  }

  auto all = std::make_shared<dns::AllDnsServers>(std::move(servers->list));
  c.all_dns_servers = all;
  b.AddComponent(all);
  return b.AddFeature<dns::AllDnsServers, i::FakeDnsPool>(all);
}

}  // namespace

Error NewDNS(kivo::TmConfig& config, Builder& b, client::Client& c) {
  const kivo::dns::DnsConfig dc = config.has_dns() ? config.dns() : kivo::dns::DnsConfig();

  auto ip_to_domain = std::make_shared<dns::IPToDomain>();
  b.AddComponent(ip_to_domain);
  if (Error err = b.AddFeature<dns::IPToDomain, userlogger::IpToDomain>(ip_to_domain)) return err;

  std::shared_ptr<const dns::StaticDnsServer> local = std::make_shared<const dns::StaticDnsServer>(
      dns::NewStaticDnsServer(dc.records(), dc.record_strings()));

  c.ip_to_domain = ip_to_domain;
  c.static_dns_server = local;
  Holders h = MakeHolders(c);
  if (dc.dns_servers().empty()) return SystemDefaults(b, c, h, local);

  return b.RequireFeature(
      [&b, &c, h, local, ip_to_domain, dc](
          std::shared_ptr<dispatcher::Dispatcher> d, std::shared_ptr<i::GeoHelper> geo,
          std::shared_ptr<outbound::Manager> om, std::shared_ptr<i::DefaultInterfaceInfo> mon,
          std::shared_ptr<transport::DialerFactory> df) -> Error {
        return BuildServers(dc, b, c, h, local, ip_to_domain, std::move(d), std::move(geo),
                            std::move(om), std::move(mon), std::move(df));
      });
}

}  // namespace quarl::buildclient
