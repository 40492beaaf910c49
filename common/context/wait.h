#pragma once

// The wait on a context (Context::AsyncWait), apart from context.h so that headers which only pass
// contexts on do not pull in the wait queue and the timer.

#include "common/clock/timer.h"
#include "common/context/context.h"
#include "common/sync/wait_queue.h"

#include <boost/asio/associated_cancellation_slot.hpp>
#include <boost/asio/associated_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/bind_executor.hpp>

#include <memory>
#include <utility>

namespace quarl::context::detail {

// The queue that waits on `s` sleep in, and the test (run under its lock) that they are over.
sync::WaitQueue& QueueOf(const State& s);
bool ReadyLocked(const State& s);
bool HasDeadline(const State& s);

// Cancels the context at its deadline (the earliest of its chain) for as long as it lives: nothing
// else wakes a wait when only time passes. Made and dropped on `ex`.
class DeadlineWatch {
 public:
  DeadlineWatch(const std::shared_ptr<const State>& s, const boost::asio::any_io_executor& ex);

 private:
  clock::Timer timer_;
};

}  // namespace quarl::context::detail

namespace quarl::context {

// Runs `fn` on `ex` once `ctx` is done (at once when it already is); a deadline of `ctx` is watched
// by a timer on `ex` until then.
class AfterFuncHandle {
 public:
  AfterFuncHandle() = default;
  AfterFuncHandle(std::shared_ptr<detail::Canceler> c, uint64_t id)
      : canceler_(std::move(c)), id_(id) {}
  // Stops `fn` from running; true when it did so, false when `fn` has already been started or
  // stopped.
  bool Stop();

 private:
  std::shared_ptr<detail::Canceler> canceler_;
  uint64_t id_ = 0;
};
AfterFuncHandle AfterFunc(const Context& ctx, const boost::asio::any_io_executor& ex,
                          std::function<void()> fn);

}  // namespace quarl::context

namespace quarl {

template <class Token>
auto Context::AsyncWait(Token&& token) const {
  return boost::asio::async_initiate<Token, void(boost::system::error_code)>(
      [](auto handler, std::shared_ptr<const context::detail::State> s) {
        auto ready = [s] { return context::detail::ReadyLocked(*s); };
        sync::WaitQueue& queue = context::detail::QueueOf(*s);
        if (!context::detail::HasDeadline(*s)) {
          queue.AsyncWait(std::move(ready), std::move(handler));
          return;
        }
        auto ex = boost::asio::get_associated_executor(handler, boost::asio::system_executor());
        auto watch =
            std::make_shared<context::detail::DeadlineWatch>(s, boost::asio::any_io_executor(ex));
        auto slot = boost::asio::get_associated_cancellation_slot(handler);
        queue.AsyncWait(std::move(ready),
                        boost::asio::bind_cancellation_slot(
                            slot, boost::asio::bind_executor(
                                      ex, [watch = std::move(watch), h = std::move(handler)](
                                              boost::system::error_code ec) mutable {
                                        watch.reset();
                                        std::move(h)(ec);
                                      })));
      },
      token, state_);
}

}  // namespace quarl
