#pragma once

#include <string>

#include "common/errors/errors.h"

namespace quarl::websocket {

// The typed value a WebSocket stream puts into the error of a stream that the peer closed with a
// close frame (errors::As finds it).
struct CloseStatus {
  int code = 0;
};

// The error of a stream closed by the peer with `code`; status 1000, a normal closure, is
// classed so (errors::Class::kNormalClosure).
Error NewCloseError(int code, std::string text, Error cause = {});

}  // namespace quarl::websocket
