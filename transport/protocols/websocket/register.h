#pragma once

// The WebSocket transport; not part of this build yet. Its configuration is completed all the
// same: a config without a host speaks to the server name of its security layer.

#include "i/transport_build.h"

namespace quarl::websocket {

void RegisterTransport(i::TransportRegistry& registry);

}  // namespace quarl::websocket
