#pragma once

// The dispatcher's hook interfaces. A hook gets the session's context, its record and the client
// side (a stream for flows, a packet session for packet sessions) and returns the context and the
// client side the session continues with: the one it got or a wrapper around it, of the same kind,
// also when it returns an error, and never null. A hook's error ends the session with that error.

#include <boost/asio/awaitable.hpp>

#include <string>

#include "common/context/context.h"
#include "common/errors/errors.h"
#include "common/session/session.h"
#include "i/handler.h"
#include "i/router.h"

namespace quarl::dispatcher {

struct HookResult {
  Context ctx;
  i::SessionStream rw;
  Error err;
};

class BeforeHandlerSelectionHook {
 public:
  virtual ~BeforeHandlerSelectionHook() = default;
  virtual boost::asio::awaitable<HookResult> BeforeHandlerSelection(Context ctx,
                                                                    session::Info& info,
                                                                    i::SessionStream rw) = 0;
};

class AfterHandlerSelectedHook {
 public:
  virtual ~AfterHandlerSelectedHook() = default;
  virtual boost::asio::awaitable<HookResult> AfterHandlerSelection(
      Context ctx, session::Info& info, i::SessionStream rw, const i::OutboundPtr& handler) = 0;
};

class SessionStartHook {
 public:
  virtual ~SessionStartHook() = default;
  virtual void SessionStart(const Context& ctx, session::Info& info) = 0;
};

// `err` is the session's final error, none on success.
class SessionEndHook {
 public:
  virtual ~SessionEndHook() = default;
  virtual void FlowSessionEnd(const Context& ctx, session::Info& info, const Error& err) = 0;
  virtual void PacketConnSessionEnd(const Context& ctx, session::Info& info, const Error& err) = 0;
};

// Told of every fallback. (The class cannot share its name with its operation in C++.)
class OnFallbackHook {
 public:
  virtual ~OnFallbackHook() = default;
  virtual void OnFallback(session::Info& info, const std::string& failed_tag,
                          const std::string& fallback_tag) = 0;
};

}  // namespace quarl::dispatcher
