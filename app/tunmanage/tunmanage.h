#pragma once

// The TUN manager: gives the TUN interface its addresses and MTU, brings it up, points the host's
// DNS at the configured servers and adds the routes through it; on close it removes every route
// through the interface and puts the host's DNS back. It can also switch the IPv6 routes on and
// off for the IPv6 follower.
//
// Every kernel change is made through netlink on the calling thread (so in that thread's network
// namespace); DNS changes go through DnsSetter.

#include <cstdint>

#include "app/tunmanage/dns.h"
#include "app/tunmanage/netlink.h"
#include "common/errors/errors.h"
#include "common/lifecycle.h"
#include "tun/option.h"

namespace quarl::tunmanage {

// The MTU given to an interface whose configuration says 0.
inline constexpr uint32_t kDefaultMtu = 1500;

class TunSetter {
 public:
  virtual ~TunSetter() = default;
  virtual Error SetTunSupport6(bool enable) = 0;
};

// The MTU the interface gets: kDefaultMtu for 0, at most what one device read holds (a larger
// value is lowered with a warning).
uint32_t EffectiveMtu(uint32_t configured);

class TunManager final : public common::Runnable, public TunSetter {
 public:
  TunManager(tun::TunOption option, bool enable6, DnsSettings dns = {});

  // Undoes DNS changes a crashed run left recorded, then SetTun. A failed set-up puts the DNS
  // back before the error is returned.
  Error Start() override;
  // Removes the routes through the interface (both families) and puts the DNS back.
  Error Close() override;
  Error SetTun(bool add6);
  Error SetTunSupport6(bool enable) override;

  bool Enable6() const { return enable6_; }
  const tun::TunOption& Option() const { return option_; }

 private:
  tun::TunOption option_;
  bool enable6_;
  DnsSetter dns_;
};

}  // namespace quarl::tunmanage
