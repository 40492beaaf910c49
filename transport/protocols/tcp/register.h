#pragma once

// Raw TCP in the registry of transports; it is also the transport of a handler that names none.

#include <memory>

#include "i/transport_build.h"

namespace quarl::tcp {

void RegisterTransport(i::TransportRegistry& registry);
// The listening side, in the registry of transport listeners.
void RegisterListener(i::TransportListenerRegistry& registry);

// The configuration of the transport used when none is configured.
std::shared_ptr<google::protobuf::Message> DefaultTransportConfig();

}  // namespace quarl::tcp
