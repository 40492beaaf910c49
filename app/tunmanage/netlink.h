#pragma once

// The kernel changes of the TUN manager, over libnl-route. Each call opens its own netlink socket,
// so it acts in the network namespace of the calling thread.

#include <cstdint>
#include <optional>
#include <string>

#include "common/errors/errors.h"
#include "tun/option.h"

namespace quarl::tunmanage {

enum class Family { kAll, kIPv6 };

// The interface index of `name`: "failed to get interface %s: %v".
Result<int> LinkIndex(const std::string& name);

// Adds the prefix's address with its mask to the interface. An address the interface already has
// succeeds quietly.
Error SetIPAddress(const std::string& name, const tun::Prefix& prefix);
Error BringInterfaceUp(const std::string& name);
Error SetMTU(const std::string& name, uint32_t mtu);
// A unicast route of the main table (boot protocol, universe scope) to `dst` through the
// interface, with `src` as preferred source when given. An identical route makes it fail.
Error AddRoute(int ifindex, const tun::Prefix& dst, const std::optional<net::Address>& src);
// Removes every route of the main table of the family that leads through the interface `name`.
Error DeleteRoutes(const std::string& name, Family family);
Error DeleteTunDevice(const std::string& name);

}  // namespace quarl::tunmanage
