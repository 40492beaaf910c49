#pragma once

// Choosing the default physical interface from interface snapshots, and deciding what a new
// snapshot changes about the tracked values. Nothing here reads the host or takes a lock.

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "common/errors/errors.h"
#include "common/net/address.h"
#include "nic/netmon/state.h"

namespace quarl::nic {

struct InterfaceInfo {
  int index = 0;
  std::string name;
  // Whether the snapshot shows a global IPv6 address on it.
  bool global6 = false;
};

// The error of every failed selection.
inline constexpr std::string_view kNoPrimaryInterface = "failed to get primary physical interface";

// Whether `a` is an IPv6 address of global scope (not unspecified, loopback, multicast or
// link-local; unique local addresses count, as the kernel scopes them).
bool IsGlobalIPv6(const net::Address& a);

// Whether the name is that of a utun device, which is never the physical interface at start.
bool IsUtunName(std::string_view name);

// The interface carrying the default route in `snapshot` (absent when the interfaces could not be
// listed). Fails when there is no such interface in the snapshot or when it is a utun device.
Result<InterfaceInfo> SelectPrimaryInterface(const netmon::State* snapshot);

// The default-route interface of a later snapshot. Fails when it is not among the snapshot's
// interfaces, or when `tun_name` is non-empty and the name begins with it: the core's own TUN
// must never become the interface its sockets escape through.
Result<InterfaceInfo> DefaultInterfaceOf(const netmon::State& next, std::string_view tun_name);

// Whether two server lists hold the same addresses the same number of times, in any order.
bool SameServers(const std::vector<net::Address>& a, const std::vector<net::Address>& b);

// What the tracker knows about the default interface.
struct TrackedValues {
  uint32_t index = 0;
  std::string name;
  std::vector<net::Address> dns;
  // 0 unknown, 1 reaches the IPv6 internet, -1 does not.
  int support_ipv6 = 0;
  bool global6 = false;
};

struct ChangeResult {
  bool index_changed = false;
  bool name_changed = false;
  bool dns_changed = false;
  // The interface gained or lost its global IPv6 address: whoever follows IPv6 must hear of it,
  // and the old verdict no longer holds.
  bool global6_changed = false;
  // The verdict is unknown for a named interface: a probe should decide it.
  bool probe = false;

  bool Changed() const { return index_changed || name_changed || dns_changed || global6_changed; }
};

// Adopts `iface` and its servers `dns` into `values`. A new index or name makes the IPv6 verdict
// unknown again; a server list equal as a multiset is kept as it was.
ChangeResult ApplyChange(TrackedValues& values, const InterfaceInfo& iface,
                         std::vector<net::Address> dns);

}  // namespace quarl::nic
