#pragma once

// What an inbound protocol server tells the dispatcher about a connection through its context: the
// authenticated user and the protocol's name. The dispatcher copies both into the session record.

#include <memory>
#include <string>

#include "common/context/context.h"
#include "i/user.h"

namespace quarl::proxy {

// The values that inbound servers store. Only i::User values go under kUser.
enum class ProxyCtxKey : int {
  kUser = 0,
  kProtocol = 1,  // "socks", "hysteria2"
};

// The same slots the dispatcher reads (i::UserFromContext, session::ProtocolFromContext), so a
// value stored here reaches the session record.
Context ContextWithUser(const Context& ctx, std::shared_ptr<const i::User> user);
Context ContextWithProtocol(const Context& ctx, std::string protocol);
Context ContextWithProtocol(const Context& ctx, std::shared_ptr<const std::string> protocol);

// The user stored under kUser, or null when the context holds none.
std::shared_ptr<const i::User> UserFromContext(const Context& ctx);
std::string ProtocolFromContext(const Context& ctx);

}  // namespace quarl::proxy
