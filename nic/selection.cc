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
  return &it->second;
}

}  // namespace

bool IsUtunName(std::string_view name) { return name.find("utun") != std::string_view::npos; }

Result<InterfaceInfo> SelectPrimaryInterface(const netmon::State* snapshot) {
  if (snapshot == nullptr) return Err(NoPrimary());
  const netmon::Interface* iface = Find(*snapshot, snapshot->default_route_interface);
  if (iface == nullptr || IsUtunName(iface->sys->name)) return Err(NoPrimary());
  return InterfaceInfo{iface->sys->index, iface->sys->name};
}

Result<InterfaceInfo> DefaultInterfaceOf(const netmon::State& next, std::string_view tun_name) {
  const netmon::Interface* iface = Find(next, next.default_route_interface);
  if (iface == nullptr) return Err(NoPrimary());
  if (!tun_name.empty() && iface->sys->name.starts_with(tun_name)) return Err(NoPrimary());
  return InterfaceInfo{iface->sys->index, iface->sys->name};
}

bool SameServers(const std::vector<net::Address>& a, const std::vector<net::Address>& b) {
  if (a.size() != b.size()) return false;
  for (const net::Address& x : a) {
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
  if (!SameServers(dns, values.dns)) {
    values.dns = std::move(dns);
    r.dns_changed = true;
  }
  r.probe = r.Changed() && values.support_ipv6 == 0 && !values.name.empty();
  return r;
}

}  // namespace quarl::nic
