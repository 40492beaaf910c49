#include "proxy/context.h"

#include "common/session/session.h"

namespace quarl::proxy {

Context ContextWithUser(const Context& ctx, std::shared_ptr<const i::User> user) {
  return i::ContextWithUser(ctx, std::move(user));
}

Context ContextWithProtocol(const Context& ctx, std::string protocol) {
  return session::ContextWithProtocol(ctx, std::move(protocol));
}
Context ContextWithProtocol(const Context& ctx, std::shared_ptr<const std::string> protocol) {
  return session::ContextWithProtocol(ctx, std::move(protocol));
}

std::shared_ptr<const i::User> UserFromContext(const Context& ctx) {
  return i::UserFromContext(ctx);
}

std::string ProtocolFromContext(const Context& ctx) { return session::ProtocolFromContext(ctx); }

}  // namespace quarl::proxy
