#pragma once

// SessionTracker: which sessions each selector's handlers carry, so that a selector that stops
// using a handler can end those sessions. The dispatcher tracks a session once it is routed
// through a selector and untracks it on the way out; selectors call it as their
// SessionInterrupter. Cancel functions run after the tracker's lock is released, since a cancelled
// session's task then untracks itself.

#include <functional>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <unordered_map>

#include "common/context/context.h"
#include "common/errors/errors.h"
#include "common/session/session.h"

namespace quarl::i {

// The cause a selector interruption cancels a session with: "handler filtered out".
const Error& ErrHandlerFilteredOut();

// What a selector uses to end the sessions of handlers it no longer uses.
class SessionInterrupter {
 public:
  virtual ~SessionInterrupter() = default;
  // Ends every tracked session of the selector.
  virtual void InterruptAll(const std::string& selector) = 0;
  // Ends the tracked sessions of the selector's handlers that are not in `keep`.
  virtual void InterruptExcept(const std::string& selector, const std::set<std::string>& keep) = 0;
};

class SessionTracker final : public SessionInterrupter {
 public:
  // Cancels the session's outbound context with a cause (a context::CancelFunc serves).
  using CancelFn = std::function<void(Error)>;

  // Nothing happens for an empty selector or handler tag or an empty cancel function. A second
  // session with the same id replaces the first one's cancel function.
  void Track(const std::string& selector, const std::string& handler, session::ID id,
             CancelFn cancel);
  void Untrack(const std::string& selector, const std::string& handler, session::ID id);
  void InterruptAll(const std::string& selector) override;
  void InterruptExcept(const std::string& selector, const std::set<std::string>& keep) override;

  // Tracked sessions of a selector's handler (0 when none), for tests and statistics.
  size_t Count(const std::string& selector, const std::string& handler) const;
  bool HasSelector(const std::string& selector) const;

 private:
  using Sessions = std::unordered_map<session::ID, CancelFn>;
  using Handlers = std::map<std::string, Sessions, std::less<>>;

  mutable std::mutex mu_;
  std::map<std::string, Handlers, std::less<>> sessions_;
};

}  // namespace quarl::i
