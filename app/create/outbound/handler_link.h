#pragma once

// A chain's later entries reach their servers through the handler before them, seen as a socket
// layer: the handler adapters of app/util.

#include "app/util/handler_adapters.h"

namespace quarl::create::outbound {

using HandlerToDialerListener = util::HandlerToDialerListener;

}  // namespace quarl::create::outbound
