#pragma once

// What an outbound handler is built from besides its protocol: the protocol clients come from
// the outbound registry (builtin.h), the mux client and UDP over TCP framing that wrap them from
// here. A build without one of these refuses it with "<what> is not supported yet". Tests
// substitute their own to see what a configuration turns into.

#include <cstdint>
#include <functional>
#include <memory>

#include "app/outbound/proxy_handler.h"
#include "common/errors/errors.h"
#include "i/handler.h"

namespace quarl::create::outbound {

// Mux.Cool limits: sessions at a time on one connection, and sessions one connection carries.
struct MuxStrategy {
  uint32_t max_concurrency = 1;
  uint32_t max_connection = 16;
};

struct ProtocolClients {
  // The mux client side over a handler's client.
  std::function<Result<std::shared_ptr<::quarl::outbound::MuxClientManager>>(
      std::shared_ptr<i::Handler>, MuxStrategy)>
      mux;
  // Null: UDP over TCP cannot be set up.
  std::shared_ptr<i::UotFraming> uot;
};

// The wrappers this build has.
const ProtocolClients& BuiltInClients();

}  // namespace quarl::create::outbound
