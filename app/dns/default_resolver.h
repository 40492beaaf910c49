#pragma once

// The default resolver: a resolver over one classic client that asks a public recursive resolver
// directly, through a direct outbound of its own and not through the routing rules. The core uses
// it where the configuration names no DNS server for a resolver.

#include <memory>

#include "common/errors/errors.h"
#include "common/net/address.h"
#include "common/task/task.h"
#include "i/dns.h"

namespace quarl::dns {

// The public resolver the default resolver asks (IPv4, port 53); a process-wide setting.
net::AddressPort DefaultPublicResolver();
void SetDefaultPublicResolver(net::AddressPort server);

// A new resolver with its own client and cache on each call; its tasks run on `ex`.
Result<std::shared_ptr<i::DnsResolver>> DefaultCfResolver(task::Executor ex);

}  // namespace quarl::dns
