#pragma once

// The one wait that pipes of every kind use: until a test on the owner's state holds (run under the
// queue's lock, so no wake-up is lost) or a deadline passes.

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/deferred.hpp>
#include <boost/asio/experimental/parallel_group.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "common/clock/timer.h"
#include "common/sync/wait_queue.h"

namespace quarl::pipe {

// Returns after a wake-up of `queue` that found `ready` true, or once `deadline` (none:
// TimePoint{}) has passed; false when the wait itself was cancelled from outside (per-operation
// cancellation of the calling coroutine). The caller checks its state again either way. Both waits
// complete on the calling coroutine's executor, so a test that moves the manual clock and then
// drains that executor finds the waiter already past its wait.
template <class Ready>
boost::asio::awaitable<bool> WaitUntil(sync::WaitQueue& queue, Ready ready,
                                       clock::TimePoint deadline) {
  namespace asio = boost::asio;
  auto ex = co_await asio::this_coro::executor;
  if (deadline == clock::TimePoint{}) {
    auto [ec] =
        co_await queue.AsyncWaitOn(ex, std::move(ready), asio::as_tuple(asio::use_awaitable));
    co_return !ec;
  }
  clock::Timer timer(ex, deadline);
  // Inside a parallel group a wait's handler has no executor of its own: name the coroutine's, or
  // the wake-up would resume this coroutine on the system executor's thread.
  auto [order, wait_ec, timer_ec] =
      co_await asio::experimental::make_parallel_group(
          queue.AsyncWaitOn(ex, std::move(ready), asio::deferred), timer.async_wait(asio::deferred))
          .async_wait(asio::experimental::wait_for_one(), asio::use_awaitable);
  // The one that finished first failed only when the whole wait was cancelled from outside.
  co_return order[0] == 0 ? !wait_ec : !timer_ec;
}

// What a wait cancelled from outside returns: task::ErrCanceled() ("operation canceled").
const Error& ErrCanceled();

}  // namespace quarl::pipe
