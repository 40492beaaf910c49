#pragma once

// Routing as the dispatcher sees it: the router picks the outbound (and the matched rule's
// fallbacks) for a session; fallbacks supply the next handler after a failure; observers hear of
// handler failures.

#include <boost/asio/awaitable.hpp>

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "common/context/context.h"
#include "common/errors/errors.h"
#include "common/session/session.h"
#include "i/handler.h"

namespace quarl::i {

class Fallback {
 public:
  virtual ~Fallback() = default;
  struct Next {
    OutboundPtr handler;  // null: no further handler
    bool last = false;    // true: try no fallback after this one
  };
  // Given the failed handler's error, the next handler. Awaited: a condition may have to resolve
  // the target or look up the application first.
  virtual boost::asio::awaitable<Next> GetHandler(Context ctx, session::Info& info, Error err) = 0;
};
using FallbackPtr = std::shared_ptr<Fallback>;

class Router {
 public:
  virtual ~Router() = default;

  struct Pick {
    // Of the kind given, also with an error (it may have sniffed into it).
    SessionStream rw;
    OutboundPtr handler;
    std::vector<FallbackPtr> fallbacks;
    Error err;
  };

  virtual boost::asio::awaitable<Result<OutboundPtr>> PickHandler(Context ctx,
                                                                  session::Info& info) = 0;
  virtual boost::asio::awaitable<Pick> PickHandlerWithData(Context ctx, session::Info& info,
                                                           SessionStream rw) = 0;
  // The pick PickHandlerWithData would make, made at once when no rule has to sniff or resolve
  // before one matches; nothing, with `info` and `rw` untouched, when one may have to.
  virtual std::optional<Pick> PickHandlerAtOnce(const Context& /*ctx*/, session::Info& /*info*/,
                                                SessionStream& /*rw*/) {
    return std::nullopt;
  }
};

// Told, in a task of its own, when a handler fails a session.
class HandlerErrorObserver {
 public:
  virtual ~HandlerErrorObserver() = default;
  virtual void OnHandlerError(const std::string& tag, const Error& err) = 0;
};

// Where selectors register to hear of handler failures (the dispatcher).
class HandlerErrorChangeSubject {
 public:
  virtual ~HandlerErrorChangeSubject() = default;
  virtual void AddHandlerErrorObserver(std::shared_ptr<HandlerErrorObserver> observer) = 0;
  virtual void RemoveHandlerErrorObserver(
      const std::shared_ptr<HandlerErrorObserver>& observer) = 0;
};

}  // namespace quarl::i
