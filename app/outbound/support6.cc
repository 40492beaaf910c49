#include "app/outbound/support6.h"

namespace quarl::outbound {

void HandlerWithSupport6Info::SetSupport6(bool support6) {
  // One exchange, so that two racing changes to the same value notify once.
  if (support6_.exchange(support6) != support6) Notify();
}

Error HandlerWithSupport6Info::Start() {
  if (auto* s = dynamic_cast<common::Startable*>(outbound_.get())) return s->Start();
  return {};
}

Error HandlerWithSupport6Info::Close() {
  if (auto* c = dynamic_cast<common::Closable*>(outbound_.get())) return c->Close();
  return {};
}

}  // namespace quarl::outbound
