#include "i/user.h"

namespace quarl::i {

namespace {
const context::Key<const User> kUserKey{"proxy user"};
}  // namespace

Context ContextWithUser(const Context& ctx, std::shared_ptr<const User> user) {
  return context::WithValue(ctx, kUserKey, std::move(user));
}

std::shared_ptr<const User> UserFromContext(const Context& ctx) { return ctx.Value(kUserKey); }

}  // namespace quarl::i
