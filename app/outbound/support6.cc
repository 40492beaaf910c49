#include "app/outbound/support6.h"

namespace quarl::outbound {

void HandlerWithSupport6Info::SetSupport6(bool support6) {
  // One exchange, so that two racing changes to the same value notify once.
  if (support6_.exchange(support6) != support6) Notify();
}

Error HandlerWithSupport6Info::Start() {
  return common::StartIfAble(outbound_.get());
}

Error HandlerWithSupport6Info::Close() {
  return common::CloseIfAble(outbound_.get());
}

}  // namespace quarl::outbound
