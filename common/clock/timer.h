#pragma once

// The timer every fixed wait uses. Its interface is the subset of Asio's waitable timer that the
// core needs (expires_at/expires_after, expiry, cancel, async_wait with any completion token). In
// real time it is an Asio steady timer. In manual time (clock::ManualTime) its waits are queued in
// the manual clock's registry instead, and `clock::Advance` completes them when time passes their
// expiry, so nothing polls and nothing depends on the speed of the machine.

#include "common/clock/clock.h"
#include "common/sync/wait_queue.h"

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/basic_waitable_timer.hpp>

#include <chrono>
#include <cstddef>
#include <memory>

namespace quarl::clock {

namespace detail {
// What the manual registry knows of one timer; shared so a late Advance never touches a destroyed
// timer. The queue's lock guards `expiry` and `registered`.
struct TimerState {
  sync::WaitQueue queue;
  TimePoint expiry{};
  bool registered = false;
};
// Queues the state under its expiry in the manual registry (once); completes its waits at once when
// manual time has passed the expiry meanwhile.
void RegisterManual(const std::shared_ptr<TimerState>& s);
void UnregisterManual(const std::shared_ptr<TimerState>& s);
// For tests: how many timers wait in manual time.
std::size_t ManualWaiting();
}  // namespace detail

class Timer {
 public:
  using executor_type = boost::asio::any_io_executor;
  using clock_type = SteadyClock;
  using duration = Duration;
  using time_point = TimePoint;

  explicit Timer(const executor_type& ex);
  Timer(const executor_type& ex, Duration d);
  Timer(const executor_type& ex, TimePoint t);
  template <class ExecutionContext>
  requires std::is_convertible_v<ExecutionContext&, boost::asio::execution_context&>
  explicit Timer(ExecutionContext& ctx) : Timer(executor_type(ctx.get_executor())) {}
  template <class ExecutionContext>
  requires std::is_convertible_v<ExecutionContext&, boost::asio::execution_context&> Timer(
      ExecutionContext& ctx, Duration d)
      : Timer(executor_type(ctx.get_executor()), d) {}
  ~Timer();
  Timer(const Timer&) = delete;
  Timer& operator=(const Timer&) = delete;

  executor_type get_executor() { return real_.get_executor(); }
  TimePoint expiry() const;
  // Each cancels the pending waits (operation_aborted) and returns how many there were.
  std::size_t expires_at(TimePoint t);
  std::size_t expires_after(Duration d) { return expires_at(Now() + d); }
  std::size_t cancel();

  // Signature void(error_code): success at expiry, operation_aborted when cancelled.
  template <class Token>
  auto async_wait(Token&& token) {
    return boost::asio::async_initiate<Token, void(boost::system::error_code)>(
        [this](auto handler) { Start(std::move(handler)); }, token);
  }

 private:
  template <class Handler>
  void Start(Handler handler) {
    if (!Manual()) {
      real_.async_wait(std::move(handler));
      return;
    }
    auto s = state_;
    s->queue.AsyncWaitOn(
        real_.get_executor(), [s] { return Now() >= s->expiry; }, std::move(handler));
    detail::RegisterManual(s);
  }

  boost::asio::basic_waitable_timer<std::chrono::steady_clock> real_;
  std::shared_ptr<detail::TimerState> state_;
};

}  // namespace quarl::clock
