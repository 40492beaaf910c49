#pragma once

// Keeps the TUN's IPv6 routes in step with the host: on while the default interface has a global
// IPv6 address, off while it has none, so that IPv6 traffic is not drawn into the TUN while the
// host cannot carry it.

#include <atomic>
#include <memory>
#include <mutex>

#include "app/tunmanage/tunmanage.h"
#include "i/netmon.h"

namespace quarl::tunset {

class Tun6FollowsDefaultNIC final : public i::DefaultInterfaceChangeObserver,
                                    public std::enable_shared_from_this<Tun6FollowsDefaultNIC> {
 public:
  Tun6FollowsDefaultNIC(std::shared_ptr<i::DefaultInterfaceInfo> mon, bool tun_support6,
                        std::shared_ptr<tunmanage::TunSetter> setter)
      : mon_(std::move(mon)), tun_support6_(tun_support6), setter_(std::move(setter)) {}

  // Registers with the monitor and, when the TUN's state differs from the host's, switches it
  // once. Never fails.
  Error Start();
  // Unregisters; later notifications do nothing.
  Error Close();
  void OnDefaultInterfaceChanged() override;

  bool TunSupport6() const {
    std::lock_guard lock(mu_);
    return tun_support6_;
  }

 private:
  mutable std::mutex mu_;  // makes the check and the switch one step
  std::shared_ptr<i::DefaultInterfaceInfo> mon_;
  bool tun_support6_;
  std::shared_ptr<tunmanage::TunSetter> setter_;
  std::atomic<bool> closed_{false};
};

}  // namespace quarl::tunset
