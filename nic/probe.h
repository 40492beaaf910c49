#pragma once

// Whether an interface reaches the IPv6 internet: a TCP connection to a public IPv6 resolver,
// bound to the interface, either succeeds in time or not. The target is a setting so that tests
// can aim the probe at a listener of their own; the environment's "QUARL_NIC_IPV6_PROBE" sets it
// for a whole process, so that tests which run the engine against the host's own interfaces send
// nothing to the public resolver.

#include <chrono>
#include <cstdint>
#include <string>

#include "common/errors/errors.h"
#include "common/net/address.h"

namespace quarl::nic {

struct ProbeTarget {
  // A public IPv6 resolver that answers on TCP port 53.
  net::Address address = net::ParseIPFromString("2001:4860:4860::8888");
  uint16_t port = 53;
  std::chrono::milliseconds timeout{4000};
};

// Connects to the target with the socket bound to the interface `name` (unbound when empty) and
// gives whether the connection was made within the time-out. Fails, rather than answering, only
// for a target that is no IP address; every other failure is a "no".
Result<bool> ConnectThroughInterface(const std::string& name, const ProbeTarget& target);

// The target the process probes: the public resolver, or "[address]:port" from
// "QUARL_NIC_IPV6_PROBE". A value that names no IP address and port gives a target that is no IP
// address, so every probe answers "no" without connecting anywhere.
ProbeTarget DefaultProbeTarget();

// The verdict of the probe: 1 when the interface reached the target, -1 when it did not.
int ProbeIPv6Support(const std::string& name, const ProbeTarget& target = DefaultProbeTarget());

}  // namespace quarl::nic
