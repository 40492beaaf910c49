#pragma once

// The upkeep of client connections kept for reuse: the idle watch, which sends GOAWAY on a
// connection that has carried no stream for a while and closes it, and the timed ping of
// keepalive loops.

#include <boost/asio/awaitable.hpp>

#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "common/clock/clock.h"
#include "common/clock/timer.h"
#include "common/http2/http2.h"

namespace quarl::http2 {

// A pooled connection as its owner counts it, read under the owner's lock.
struct IdleState {
  int streams = 0;              // streams it carries now
  clock::TimePoint idle_since;  // when the last of them ended
};
// Gives the connection's state, or none once its owner is gone.
using IdleProbe = std::function<std::optional<IdleState>()>;

// Makes the end of `session` cancel `timer` at once, from whatever thread ends it.
void CancelOnClose(Session& session, const std::shared_ptr<clock::Timer>& timer);

// Waits on `timer` until `session` has carried no stream for `idle`, then sends GOAWAY and closes
// it. Returns then, or as soon as the session has ended or `probe` finds the owner gone.
boost::asio::awaitable<void> WatchIdle(std::shared_ptr<Session> session,
                                       std::shared_ptr<clock::Timer> timer, clock::Duration idle,
                                       IdleProbe probe);

enum class PingResult { kAcked, kFailed, kTimedOut };
// Sends PING and waits up to `timeout` for its acknowledgement; without one in time the session is
// closed with the error `timeout_text`. kFailed: the session ended first.
boost::asio::awaitable<PingResult> PingWithin(std::shared_ptr<Session> session,
                                              clock::Duration timeout, std::string timeout_text);

}  // namespace quarl::http2
