#include "app/inbound/context.h"

#include "common/buf/io.h"
#include "common/session/session.h"

namespace quarl::inbound {

std::pair<Context, context::CancelFunc> GetCtx(const Context& parent, net::Destination source,
                                               net::Destination gateway, std::string tag) {
  return context::WithCancel(
      session::ContextWithInbound(parent, std::move(tag), std::move(source), std::move(gateway)));
}

std::pair<Context, context::CancelFunc> GetCtx(const Context& parent, net::Destination source,
                                               net::Destination gateway, std::string tag,
                                               std::shared_ptr<buf::Conn> raw) {
  return context::WithCancel(session::ContextWithInbound(
      parent, std::move(tag), std::move(source), std::move(gateway), &kRawConnKey, std::move(raw)));
}

}  // namespace quarl::inbound
