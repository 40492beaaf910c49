#include "app/tunmanage/tunmanage.h"

#include <fmt/format.h>

#include "common/log/log.h"
#include "tun/device.h"

namespace quarl::tunmanage {

uint32_t EffectiveMtu(uint32_t configured) {
  if (configured == 0) return kDefaultMtu;
  if (configured > tun::kMaxPacket) {
    log::Warn("tun mtu is larger than one device read holds; lowered", log::F("mtu", configured),
              log::F("used", tun::kMaxPacket));
    return tun::kMaxPacket;
  }
  return configured;
}

TunManager::TunManager(tun::TunOption option, bool enable6, DnsSettings dns)
    : option_(std::move(option)), enable6_(enable6), dns_(std::move(dns)) {}

Error TunManager::Start() {
  if (dns_.HasRecord()) {
    log::Warn("a DNS change of an earlier run was not undone; restoring it first");
    if (Error err = dns_.Restore()) log::Error("failed to restore DNS settings", log::Err(err));
  }
  Error err = SetTun(enable6_);
  if (err) {
    if (Error r = dns_.Restore()) log::Error("failed to restore DNS settings", log::Err(r));
  }
  return err;
}

Error TunManager::Close() {
  std::vector<Error> errs;
  if (Error err = DeleteRoutes(option_.name, Family::kAll)) errs.push_back(err);
  if (Error err = dns_.Restore()) errs.push_back(err);
  return errors::Join(std::move(errs));
}

Error TunManager::SetTun(bool add6) {
  auto index = LinkIndex(option_.name);
  if (!index) return index.error();
  if (option_.ip4) {
    if (Error err = SetIPAddress(option_.name, *option_.ip4)) {
      return errors::Wrap("failed to set IPv4 address: {}", err);
    }
  }
  if (option_.ip6) {
    if (Error err = SetIPAddress(option_.name, *option_.ip6)) {
      return errors::Wrap("failed to set IPv6 address: {}", err);
    }
  }
  if (Error err = SetMTU(option_.name, EffectiveMtu(option_.mtu))) {
    return errors::Wrap("failed to set MTU: {}", err);
  }
  if (Error err = BringInterfaceUp(option_.name)) {
    return errors::Wrap("failed to bring interface up: {}", err);
  }
  if (!option_.dns4.empty() || !option_.dns6.empty()) {
    std::vector<net::Address> servers = option_.dns4;
    servers.insert(servers.end(), option_.dns6.begin(), option_.dns6.end());
    if (Error err = dns_.SetDNSForInterface(option_.name, servers)) {
      return errors::Wrap("failed to set DNS servers: {}", err);
    }
  }
  std::optional<net::Address> src4;
  if (option_.ip4) src4 = option_.ip4->addr;
  for (const auto& r : option_.route4) {
    if (Error err = AddRoute(*index, r, src4)) {
      return errors::Wrap("failed to add IPv4 route through TUN: {}", err);
    }
  }
  if (add6) {
    for (const auto& r : option_.route6) {
      if (Error err = AddRoute(*index, r, std::nullopt)) {
        return errors::Wrap("failed to add IPv6 default route through TUN: {}", err);
      }
    }
  }
  return {};
}

Error TunManager::SetTunSupport6(bool enable) {
  if (enable == enable6_) return {};
  if (!enable) {
    if (Error err = DeleteRoutes(option_.name, Family::kIPv6)) {
      return errors::Wrap("failed to delete IPv6 routes: {}", err);
    }
    enable6_ = false;
    return {};
  }
  auto index = LinkIndex(option_.name);
  if (!index) return index.error();
  std::optional<net::Address> src6;
  if (option_.ip6) src6 = option_.ip6->addr;
  for (const auto& r : option_.route6) {
    if (Error err = AddRoute(*index, r, src6)) {
      return errors::Wrap("failed to add IPv6 route through TUN: {}", err);
    }
  }
  enable6_ = true;
  return {};
}

}  // namespace quarl::tunmanage
