/*
 * Picks the default-route interface out of a snapshot and works out which tracked values a new
 * pick alters. Both selectors share one lookup and one error, and differ in the names they refuse.
 * Their result, together with a server list, is what the change step compares with the caller's
 * values and then writes into them. No state is kept here, so a caller that shares tracked values
 * between threads must guard them itself.
 */
#include "nic/selection.h"

#include <algorithm>

namespace quarl::nic {
namespace {

Error NoPrimary() { return errors::New(std::string(kNoPrimaryInterface)); }

// The snapshot's interface of that name, when it has a system record.
const netmon::Interface* Find(const netmon::State& s, const std::string& name) {
  if (name.empty()) return nullptr;
  auto it = s.interface.find(name);
  if (it == s.interface.end() || !it->second.sys) return nullptr;
  // Points into the snapshot, so it is valid only as long as the snapshot is; the selectors copy
  // out what they return.
  return &it->second;
}

}  // namespace

bool IsUtunName(std::string_view name) { return name.find("utun") != std::string_view::npos; }

bool IsGlobalIPv6(const net::Address& a) {
  if (!a.IsIPv6()) return false;
  auto ip = a.IP();
  // With 15 leading zero bytes the last byte alone decides: :: and ::1 are refused, while ::2
  // passes.
  bool zero = std::all_of(ip.begin(), ip.begin() + 15, [](uint8_t b) { return b == 0; });
  if (zero && (ip[15] == 0 || ip[15] == 1)) return false;     // unspecified, loopback
  if (ip[0] == 0xff) return false;                            // multicast
  // The mask keeps the top two bits of the second byte, so fe80 to febf match and fec0 does not.
  if (ip[0] == 0xfe && (ip[1] & 0xc0) == 0x80) return false;  // link-local
  return true;
}

namespace {

bool HasGlobal6(const netmon::State& s, const std::string& name) {
  auto it = s.interface_ips.find(name);
  // Addresses are kept in a map apart from the interface records; a name without an entry counts
  // as having none.
  if (it == s.interface_ips.end()) return false;
  return std::any_of(it->second.begin(), it->second.end(),
                     [](const netmon::Prefix& p) { return IsGlobalIPv6(p.addr); });
}

}  // namespace

Result<InterfaceInfo> SelectPrimaryInterface(const netmon::State* snapshot) {
  if (snapshot == nullptr) return Err(NoPrimary());
  const netmon::Interface* iface = Find(*snapshot, snapshot->default_route_interface);
  if (iface == nullptr || IsUtunName(iface->sys->name)) return Err(NoPrimary());
  return InterfaceInfo{iface->sys->index, iface->sys->name,
                       HasGlobal6(*snapshot, snapshot->default_route_interface)};
}

Result<InterfaceInfo> DefaultInterfaceOf(const netmon::State& next, std::string_view tun_name) {
  const netmon::Interface* iface = Find(next, next.default_route_interface);
  if (iface == nullptr) return Err(NoPrimary());
  // Every name starts with the empty string, so without the first test an unset TUN name would
  // refuse every interface.
  if (!tun_name.empty() && iface->sys->name.starts_with(tun_name)) return Err(NoPrimary());
  return InterfaceInfo{iface->sys->index, iface->sys->name,
                       HasGlobal6(next, next.default_route_interface)};
}

bool SameServers(const std::vector<net::Address>& a, const std::vector<net::Address>& b) {
  if (a.size() != b.size()) return false;
  for (const net::Address& x : a) {
    // Sizes are equal here, so matching counts for the values of `a` leave no room in `b` for a
    // foreign one.
    if (std::count(a.begin(), a.end(), x) != std::count(b.begin(), b.end(), x)) return false;
  }
  return true;
}

ChangeResult ApplyChange(TrackedValues& values, const InterfaceInfo& iface,
                         std::vector<net::Address> dns) {
  ChangeResult r;
  if (static_cast<uint32_t>(iface.index) != values.index) {
    values.index = static_cast<uint32_t>(iface.index);
    values.support_ipv6 = 0;
    r.index_changed = true;
  }
  if (iface.name != values.name) {
    values.name = iface.name;
    values.support_ipv6 = 0;
    r.name_changed = true;
  }
  if (iface.global6 != values.global6) {
    values.global6 = iface.global6;
    values.support_ipv6 = 0;
    r.global6_changed = true;
  }
  if (!SameServers(dns, values.dns)) {
    values.dns = std::move(dns);
    r.dns_changed = true;
  }
  // Read after the resets above. A change of servers alone asks for a probe only if the verdict
  // was still unknown, and an unchanged snapshot never does.
  r.probe = r.Changed() && values.support_ipv6 == 0 && !values.name.empty();
  return r;
}

}  // namespace quarl::nic
