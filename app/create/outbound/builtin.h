#pragma once

// The outbound protocols of this build: one line per protocol, each package registering the
// translation of its own configuration message.

#include "i/outbound_build.h"

namespace quarl::create::outbound {

void RegisterBuiltinOutbounds(i::OutboundRegistry& registry);

// A registry filled by RegisterBuiltinOutbounds, made once.
const i::OutboundRegistry& BuiltinOutbounds();

}  // namespace quarl::create::outbound
