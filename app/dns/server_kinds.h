#pragma once

// The DNS server kinds, by the message type of the kind chosen in a server's configuration. Each
// kind turns its message into a server; the builder (app/create/dns) prepares what every kind may
// use and never names a kind.

#include <memory>

#include "app/dns/server.h"
#include "i/registry.h"

namespace kivo::dns {
class DnsServerConfig;
}  // namespace kivo::dns

namespace quarl::dns {

class IPToDomain;
class MsgRewriter;
class RRCache;

struct ServerBuild {
  // The whole server configuration: name, cache settings, address tags. Never null.
  const kivo::dns::DnsServerConfig* config = nullptr;
  std::shared_ptr<RRCache> cache;
  // Null without address tags.
  std::shared_ptr<MsgRewriter> rewriter;
  // May be null.
  std::shared_ptr<IPToDomain> ip_to_domain;
};

using ServerRegistry = i::Registry<DnsServerPtr, ServerBuild>;

void RegisterFakeDnsServer(ServerRegistry& registry);
void RegisterEmptyDnsServer(ServerRegistry& registry);
void RegisterSystemDnsServer(ServerRegistry& registry);
// Plain, TLS, HTTPS and QUIC servers: "<kind> dns server is not supported yet".
void RegisterRemoteDnsServers(ServerRegistry& registry);

}  // namespace quarl::dns
