#include "app/tunset/tunset.h"

#include "common/log/log.h"

namespace quarl::tunset {

Error Tun6FollowsDefaultNIC::Start() {
  mon_->Register(shared_from_this());
  auto has = mon_->HasGlobalIPv6();
  if (!has) return {};
  bool current;
  {
    std::lock_guard lock(mu_);
    current = tun_support6_;
  }
  if (*has != current) {
    log::Warn("Tun does not follow default nic ipv6", log::F("tun_support6", current),
              log::F("defaultNic6", *has));
    OnDefaultInterfaceChanged();
  }
  return {};
}

Error Tun6FollowsDefaultNIC::Close() {
  closed_.store(true);
  mon_->Unregister(this);
  return {};
}

void Tun6FollowsDefaultNIC::OnDefaultInterfaceChanged() {
  if (closed_.load()) return;
  std::lock_guard lock(mu_);
  if (closed_.load()) return;
  auto has = mon_->HasGlobalIPv6();
  if (!has) {
    log::Error("HasGlobalIPv6", log::Err(has.error()));
    // Not knowing, keep IPv6 reachable through the TUN rather than cut it off.
    if (!tun_support6_) {
      log::Info("make tun support 6");
      if (Error err = setter_->SetTunSupport6(true)) {
        log::Error("failed to set tun support6", log::Err(err));
      } else {
        tun_support6_ = true;
      }
    }
    return;
  }
  if (*has == tun_support6_) return;
  log::Debug("SetTunSupport6", log::F("defaultNICHasGlobalIPv6", *has),
             log::F("tunSupport6", tun_support6_));
  if (Error err = setter_->SetTunSupport6(*has)) {
    log::Error("failed to set tun support6", log::Err(err));
    return;
  }
  tun_support6_ = *has;
}

}  // namespace quarl::tunset
