#pragma once

// The dispatcher's hook interfaces. A hook gets the session's context, its record and the client
// side (a stream for flows, a packet session for packet sessions) and returns the context and the
// client side the session continues with: the one it got or a wrapper around it, of the same kind,
// also when it returns an error, and never null. A hook's error ends the session with that error.
//
// A hook that often has nothing to wait for also has an "at once" form, which the dispatcher tries
// first: it does the hook's whole work without a coroutine of its own and returns the result, or
// returns nothing, having changed nothing (the stream is still in `rw`), when this session may
// have to wait; the awaitable form then runs. Both forms reach the same result.

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include <optional>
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
  // `ex`: the session's executor.
  virtual std::optional<HookResult> BeforeHandlerSelectionAtOnce(
      const Context& /*ctx*/, session::Info& /*info*/, i::SessionStream& /*rw*/,
      const boost::asio::any_io_executor& /*ex*/) {
    return std::nullopt;
  }
  virtual boost::asio::awaitable<HookResult> BeforeHandlerSelection(Context ctx,
                                                                    session::Info& info,
                                                                    i::SessionStream rw) = 0;
};

class AfterHandlerSelectedHook {
 public:
  virtual ~AfterHandlerSelectedHook() = default;
  virtual std::optional<HookResult> AfterHandlerSelectionAtOnce(
      const Context& /*ctx*/, session::Info& /*info*/, i::SessionStream& /*rw*/,
      const i::OutboundPtr& /*handler*/, const boost::asio::any_io_executor& /*ex*/) {
    return std::nullopt;
  }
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
