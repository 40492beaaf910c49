#include "i/handler.h"

namespace quarl::i {

std::shared_ptr<ICMPOutbound> AsICMPOutbound(const OutboundPtr& h) {
  OutboundPtr cur = h;
  while (cur) {
    if (auto icmp = std::dynamic_pointer_cast<ICMPOutbound>(cur)) return icmp;
    auto* unwrapper = dynamic_cast<OutboundUnwrapper*>(cur.get());
    if (!unwrapper) break;
    OutboundPtr next = unwrapper->UnwrapOutbound();
    if (!next || next.get() == cur.get()) break;
    cur = std::move(next);
  }
  return nullptr;
}

}  // namespace quarl::i
