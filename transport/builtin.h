#pragma once

// The transports and security layers of this build: one line per kind, each package registering
// the translation of its own configuration message.

#include "i/transport_build.h"

namespace quarl::transport {

void RegisterBuiltinTransports(i::TransportRegistry& registry);
void RegisterBuiltinSecurity(i::SecurityRegistry& registry);

// Registries filled by the functions above, made once.
const i::TransportRegistry& BuiltinTransports();
const i::SecurityRegistry& BuiltinSecurity();

}  // namespace quarl::transport
