#include "transport/protocols/websocket/close_status.h"

namespace quarl::websocket {

Error NewCloseError(int code, std::string text, Error cause) {
  constexpr int kNormalClosure = 1000;
  return errors::NewTyped(
      CloseStatus{code}, std::move(text), std::move(cause),
      code == kNormalClosure ? errors::Class::kNormalClosure : errors::Class::kNone);
}

}  // namespace quarl::websocket
