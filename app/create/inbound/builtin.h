#pragma once

// The inbound servers of this build: one line per server, each package registering the
// translation of its own configuration message.

#include "proxy/inbound_build.h"

namespace quarl::create::inbound {

void RegisterBuiltinInbounds(proxy::InboundRegistry& registry);

// A registry filled by RegisterBuiltinInbounds, made once.
const proxy::InboundRegistry& BuiltinInbounds();

}  // namespace quarl::create::inbound
