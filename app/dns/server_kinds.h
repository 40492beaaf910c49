#pragma once

// The DNS server kinds, by the message type of the kind chosen in a server's configuration. Each
// kind turns its message into a server; the builder (app/create/dns) prepares what every kind may
// use and never names a kind.

#include <google/protobuf/repeated_ptr_field.h>

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "app/dns/server.h"
#include "common/net/address.h"
#include "common/task/task.h"
#include "i/registry.h"

namespace kivo::dns {
class DnsServerConfig;
}  // namespace kivo::dns

namespace quarl::i {
class Handler;
class IPResolver;
}  // namespace quarl::i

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
  // The core's dispatcher: upstream clients send through it. Null where no kind built needs it.
  std::shared_ptr<i::Handler> dispatcher;
  // Where upstream clients run their tasks.
  std::optional<task::Executor> executor;
  // Resolves a server given by domain name (the core's internal resolver). May be null.
  std::shared_ptr<i::IPResolver> ip_resolver;
};

using ServerRegistry = i::Registry<DnsServerPtr, ServerBuild>;

void RegisterFakeDnsServer(ServerRegistry& registry);
void RegisterEmptyDnsServer(ServerRegistry& registry);
void RegisterSystemDnsServer(ServerRegistry& registry);
// Plain and TLS servers: the classic client. HTTPS servers: the DNS-over-HTTPS client. QUIC
// servers: the DNS-over-QUIC client, its packets through the dispatcher.
void RegisterRemoteDnsServers(ServerRegistry& registry);

// "host:port" entries (an IPv6 host in square brackets) as address-and-port pairs.
Result<std::vector<net::AddressPort>> ParseServerAddresses(
    const google::protobuf::RepeatedPtrField<std::string>& addresses);

}  // namespace quarl::dns
