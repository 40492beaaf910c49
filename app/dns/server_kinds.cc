/*
 * Registers one factory per server message type, so that the builder can pass a configuration
 * message to the registry and get back a ready server or an error. A factory reads its own
 * settings from the message and takes the shared parts (name, cache, rewriter, dispatcher,
 * executor) from `ServerBuild`. Plain and TLS servers go through `NewConcurrent`, which differs
 * between them in the packet dispatcher and one flag; HTTPS and QUIC servers fill the options of
 * their own clients. Nothing is started here: a factory only constructs, and starting is left to
 * the owner of the server.
 */
#include "app/dns/server_kinds.h"

#include <fmt/format.h>

#include "app/dispatcher/packet/packet_dispatcher.h"
#include "app/dns/cache.h"
#include "app/dns/concurrent.h"
#include "app/dns/doh.h"
#include "app/dns/doq.h"
#include "app/dns/fakedns.h"
#include "app/dns/ip_to_domain.h"
#include "app/dns/system_resolver.h"
#include "common/session/session.h"
#include "i/handler.h"
#include "kivo/dns/dns.pb.h"

namespace quarl::dns {
namespace {

// Plain servers keep each destination's packet sessions for this long.
constexpr auto kLinkLifetime = std::chrono::seconds(300);
// Handed to the plain dispatcher only; the TLS one is built without a buffer size.
constexpr int32_t kPlainBufferSize = 16384;
// Applies to TLS servers only; the plain dispatcher is given a link lifetime but no response
// timeout.
constexpr auto kTlsResponseTimeout = std::chrono::seconds(4);

// Builds the client shared by plain and TLS servers. Everything that can be refused is checked
// first, so a bad configuration returns an error before a dispatcher is created.
Result<DnsServerPtr> NewConcurrent(const google::protobuf::RepeatedPtrField<std::string>& addresses,
                                   bool tls, const ServerBuild& b) {
  const std::string& name = b.config->name();
  // The executor is an optional that is dereferenced below, which would be undefined behaviour if
  // it were empty, so its absence is refused together with a null dispatcher.
  if (!b.dispatcher || !b.executor) {
    return Err(errors::New(fmt::format("dns server {}: no dispatcher to send through", name)));
  }
  auto dests = ParseServerAddresses(addresses);
  if (!dests) return Err(dests.error());
  // The server's own name becomes the inbound tag of the traffic it sends through the core's
  // dispatcher.
  Context ctx = session::ContextWithInboundTag(context::Background(), name);
  std::shared_ptr<DnsPacketDispatcher> pd;
  if (tls) {
    // The two packet dispatchers are unrelated template arguments of the adapter, which gives the
    // client one `DnsPacketDispatcher` pointer for either case.
    pd = std::make_shared<DispatcherAdapter<dispatcher::PacketDispatcher>>(
        dispatcher::NewPacketDispatcher(*b.executor, ctx, b.dispatcher,
                                        {dispatcher::WithResponseTimeout(kTlsResponseTimeout),
                                         dispatcher::WithLinkLifetime(kLinkLifetime)}));
  } else {
    pd = std::make_shared<DispatcherAdapter<dispatcher::PacketDispatcher0>>(
        dispatcher::PacketDispatcher0::New(*b.executor, ctx, b.dispatcher, kLinkLifetime,
                                           kPlainBufferSize));
  }
  DnsServerConcurrent::Options o;
  o.name = name;
  o.dests = std::move(*dests);
  o.handler = b.dispatcher;
  o.ip_to_domain = b.ip_to_domain;
  o.use_tls = tls;
  o.client_ip = net::ParseIPFromString(b.config->client_ip());
  o.dispatcher = std::move(pd);
  o.cache = b.cache;
  o.rewriter = b.rewriter;
  return DnsServerPtr(DnsServerConcurrent::New(*b.executor, std::move(o)));
}

}  // namespace

// Keeps the order of the entries and any repeats, and gives up at the first bad entry, naming it
// in the error. An empty list is no error and gives an empty result. For example, "dns.test:53"
// splits into the host "dns.test" and port 53.
Result<std::vector<net::AddressPort>> ParseServerAddresses(
    const google::protobuf::RepeatedPtrField<std::string>& addresses) {
  std::vector<net::AddressPort> out;
  for (const auto& a : addresses) {
    auto hp = net::SplitHostPort(a);
    if (!hp) return Err(errors::Wrap("invalid dns server address {}: {}", a, hp.error()));
    auto port = net::PortFromString(hp->second);
    // An entry such as "dns.test:" splits into a host and an empty port text; the second test
    // refuses it whatever number the port parser makes of empty text.
    if (!port || hp->second.empty()) {
      return Err(errors::New(fmt::format("invalid dns server address {}: bad port", a)));
    }
    out.push_back({net::ParseAddress(hp->first), *port});
  }
  return out;
}

// The pools alone make this server; nothing is taken from the build. If the pools cannot be made
// from the configured ranges and sizes, no server is returned.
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
    // The callback captures the shared pointer by value, so the recorder lives at least as long as
    // the resolver holding it. Without a recorder the option stays unset.
    if (auto m = b.ip_to_domain) {
      // The system's resolver has no address of its own to record.
      o.ip_to_domain = [m](const dnsmsg::Message& reply) { m->SetDomain(reply, net::Address()); };
    }
    return std::make_shared<GoDnsResolver>(std::move(o));
  });
}

void RegisterRemoteDnsServers(ServerRegistry& registry) {
  registry.Add<kivo::dns::PlainDnsServer>(
      [](const kivo::dns::PlainDnsServer& m, const ServerBuild& b) -> Result<DnsServerPtr> {
        return NewConcurrent(m.addresses(), false, b);
      });
  registry.Add<kivo::dns::TlsDnsServer>(
      [](const kivo::dns::TlsDnsServer& m, const ServerBuild& b) -> Result<DnsServerPtr> {
        return NewConcurrent(m.addresses(), true, b);
      });
  registry.Add<kivo::dns::DohDnsServer>(
      [](const kivo::dns::DohDnsServer& m, const ServerBuild& b) -> Result<DnsServerPtr> {
        // Only the dispatcher is checked here, because the executor is passed on as it is and not
        // dereferenced, unlike in `NewConcurrent`.
        if (!b.dispatcher) {
          return Err(errors::New(
              fmt::format("dns server {}: no dispatcher to send through", b.config->name())));
        }
        DoHNameServerOption o;
        o.client_ip = net::ParseIPFromString(b.config->client_ip());
        o.handler = b.dispatcher;
        o.name = b.config->name();
        o.url = m.url();
        o.ip_to_domain = b.ip_to_domain;
        o.cache = b.cache;
        o.rewriter = b.rewriter;
        o.executor = b.executor;
        return DnsServerPtr(NewDoHNameServer(std::move(o)));
      });
  registry.Add<kivo::dns::QuicDnsServer>(
      [](const kivo::dns::QuicDnsServer& m, const ServerBuild& b) -> Result<DnsServerPtr> {
        const std::string& name = b.config->name();
        if (!b.dispatcher) {
          return Err(errors::New(fmt::format("dns server {}: no dispatcher to send through", name)));
        }
        auto dst = net::ParseDestination(m.address());
        if (!dst) return Err(errors::Wrap("invalid dns server address {}: {}", m.address(), dst.error()));
        // QUIC runs over UDP, so the network is set here whatever the address text led the parser
        // to choose.
        dst->network = net::Network::UDP;
        QUICNameServerOption o;
        o.name = name;
        o.destination = std::move(*dst);
        o.client_ip = net::ParseIPFromString(b.config->client_ip());
        o.packet_handler = b.dispatcher;
        o.ip_to_domain = b.ip_to_domain;
        // Of the kinds registered here, only this one is handed the internal resolver, which may
        // be null.
        o.ip_resolver = b.ip_resolver;
        o.cache = b.cache;
        o.rewriter = b.rewriter;
        o.executor = b.executor;
        return DnsServerPtr(NewQUICNameServer(std::move(o)));
      });
}

}  // namespace quarl::dns
