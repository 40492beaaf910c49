#pragma once

// The TUN step of the build: the device, the manager that configures it, the IPv6 follower, and
// the system-stack inbound with its rejector and ICMP handler.

#include "app/buildclient/builder.h"
#include "app/client/client.h"
#include "app/inbound/gvisor/gvisor.h"
#include "app/inbound/system/system.h"
#include "common/errors/errors.h"
#include "kivo/config.pb.h"
#include "tun/option.h"

namespace quarl::buildclient {

// The device options of the configuration; the first entry that does not parse fails.
Result<tun::TunOption> TunConfigToTunOption(const kivo::tun::TunDeviceConfig& c);

Error Tun(kivo::TmConfig& config, Builder& b, client::Client& c);

// The two TUN stacks as the build places them on `core`: the stack (and for the user-space one
// the device's link) on the core's packet loop, each session it hands on on one of the worker
// loops (the control loop before the core runs).
std::shared_ptr<system::TunSystemInbound> PlaceSystemStack(
    task::CoreContext& core, std::vector<system::TunSystemInbound::Option> opts);
std::shared_ptr<gvisor::TunGvisorInbound> PlaceUserSpaceStack(
    task::CoreContext& core, std::shared_ptr<tun::TunDeviceWithInfo> dev, uint32_t mtu,
    gvisor::GvisorInboundOption opt);

}  // namespace quarl::buildclient
