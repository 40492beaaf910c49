#include "app/inbound/context.h"

#include "common/session/session.h"

namespace quarl::inbound {

std::pair<Context, context::CancelFunc> GetCtx(const Context& parent, net::Destination source,
                                               net::Destination gateway, std::string tag) {
  Context ctx = session::GetCtx(parent);
  ctx = session::ContextWithInboundTag(ctx, std::move(tag));
  ctx = session::ContextWithSource(ctx, std::move(source));
  ctx = session::ContextWithGateway(ctx, std::move(gateway));
  return context::WithCancel(ctx);
}

}  // namespace quarl::inbound
