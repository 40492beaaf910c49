#pragma once

// The transports and security layers of this build: one line per kind, each package registering
// the translation of its own configuration message, for dialling and for listening alike.

#include "i/transport_build.h"

namespace quarl::transport {

void RegisterBuiltinTransports(i::TransportRegistry& dialers,
                               i::TransportListenerRegistry& listeners);
void RegisterBuiltinSecurity(i::SecurityRegistry& engines, i::SecurityListenerRegistry& listeners);

// Registries filled by the functions above, made once.
const i::TransportRegistry& BuiltinTransports();
const i::TransportListenerRegistry& BuiltinTransportListeners();
const i::SecurityRegistry& BuiltinSecurity();
const i::SecurityListenerRegistry& BuiltinSecurityListeners();

}  // namespace quarl::transport
