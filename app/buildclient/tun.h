#pragma once

// The TUN step of the build: the device, the manager that configures it, the IPv6 follower, and
// the system-stack inbound with its rejector and ICMP handler.

#include "app/buildclient/builder.h"
#include "app/client/client.h"
#include "common/errors/errors.h"
#include "kivo/config.pb.h"
#include "tun/option.h"

namespace quarl::buildclient {

// The device options of the configuration; the first entry that does not parse fails.
Result<tun::TunOption> TunConfigToTunOption(const kivo::tun::TunDeviceConfig& c);

Error Tun(kivo::TmConfig& config, Builder& b, client::Client& c);

}  // namespace quarl::buildclient
