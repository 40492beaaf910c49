#include "app/dns/server_kinds.h"

#include <fmt/format.h>

#include "app/dns/cache.h"
#include "app/dns/fakedns.h"
#include "app/dns/ip_to_domain.h"
#include "app/dns/system_resolver.h"
#include "kivo/dns/dns.pb.h"

namespace quarl::dns {
namespace {

template <class Config>
void AddNotSupported(ServerRegistry& registry, std::string_view kind) {
  registry.Add<Config>(
      [kind = std::string(kind)](const Config&, const ServerBuild&) -> Result<DnsServerPtr> {
        return Err(errors::New(fmt::format("{} dns server is not supported yet", kind)));
      });
}

}  // namespace

void RegisterFakeDnsServer(ServerRegistry& registry) {
  registry.Add<kivo::dns::FakeDnsServer>(
      [](const kivo::dns::FakeDnsServer& m, const ServerBuild&) -> Result<DnsServerPtr> {
        std::vector<PoolConfig> pools;
        for (const auto& p : m.pool_configs()) pools.push_back({p.cidr(), p.lru_size()});
        auto ps = NewPools(pools);
        if (!ps) return Err(errors::Wrap("failed to create fake dns pool: {}", ps.error()));
        return std::make_shared<FakeDns>(std::move(*ps));
      });
}

void RegisterEmptyDnsServer(ServerRegistry& registry) {
  registry.Add<kivo::dns::EmptyDnsServer>(
      [](const kivo::dns::EmptyDnsServer&, const ServerBuild& b) -> Result<DnsServerPtr> {
        return std::make_shared<EmptyDnsResolver>(b.config->name());
      });
}

void RegisterSystemDnsServer(ServerRegistry& registry) {
  registry.Add<kivo::dns::GoDnsServer>([](const kivo::dns::GoDnsServer&,
                                          const ServerBuild& b) -> Result<DnsServerPtr> {
    GoDnsResolver::Options o;
    o.name = b.config->name();
    o.cache = b.cache;
    o.rewriter = b.rewriter;
    if (auto m = b.ip_to_domain) {
      // The system's resolver has no address of its own to record.
      o.ip_to_domain = [m](const dnsmsg::Message& reply) { m->SetDomain(reply, net::Address()); };
    }
    return std::make_shared<GoDnsResolver>(std::move(o));
  });
}

void RegisterRemoteDnsServers(ServerRegistry& registry) {
  AddNotSupported<kivo::dns::PlainDnsServer>(registry, "plain");
  AddNotSupported<kivo::dns::TlsDnsServer>(registry, "tls");
  AddNotSupported<kivo::dns::DohDnsServer>(registry, "doh");
  AddNotSupported<kivo::dns::QuicDnsServer>(registry, "quic");
}

}  // namespace quarl::dns
