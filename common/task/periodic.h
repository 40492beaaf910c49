#pragma once

// Repeated work on a timer that reads the injectable clock.
//
// `Periodic` runs a short synchronous action: at once in `Start`, then `Interval` after the end of
// each run, until `Close` or until a run fails.
// `PeriodicTask` runs a function (plain or coroutine) in a task of its own: first one interval
// after `Start` (at once with `WithStartImmediately`), then every interval, until `Close`.
//
// `Close` waits until a run in progress has finished, except when it is called from inside a run
// of the same object (it then only stops the next runs, so an action may stop itself). Both run on
// the executor they are given (serialised on a strand of it).
//
// A PeriodicTask's destructor stops the runs without waiting for one in progress: a function
// whose captures die with the owner is closed with `CloseAsync` (or `Close` off the I/O threads)
// first, or holds what it touches by value or weakly.

#include "common/clock/clock.h"
#include "common/errors/errors.h"
#include "common/task/task.h"

#include <boost/asio/awaitable.hpp>

#include <functional>
#include <memory>
#include <optional>
#include <type_traits>

namespace quarl::task {

namespace detail {
struct PeriodicState;
struct PeriodicTaskState;
}  // namespace detail

class Periodic {
 public:
  Periodic();
  Periodic(clock::Duration interval, std::function<Error()> execute, const Executor& ex);
  ~Periodic();  // closes
  Periodic(Periodic&&) noexcept;
  Periodic& operator=(Periodic&&) noexcept;

  clock::Duration Interval{};
  std::function<Error()> Execute;

  // Runs Execute once now and returns its error (which leaves it stopped); otherwise keeps
  // running it `Interval` after each run ends. Does nothing when already running; fails without
  // an executor.
  Error Start();
  // Stops further runs and waits for a run in progress.
  Error Close();

 private:
  std::shared_ptr<detail::PeriodicState> state_;
};

struct PeriodicOptions {
  bool start_immediately = false;
};
using PeriodicOption = std::function<void(PeriodicOptions&)>;
// The first run comes at `Start`, not one interval later.
PeriodicOption WithStartImmediately();

class PeriodicTask {
 public:
  using Function = std::function<boost::asio::awaitable<void>()>;

  PeriodicTask(const Executor& ex, clock::Duration interval, Function fn, PeriodicOptions options);
  ~PeriodicTask();  // stops the runs; does not wait for one in progress
  PeriodicTask(const PeriodicTask&) = delete;
  PeriodicTask& operator=(const PeriodicTask&) = delete;

  // Starts the runs when not running; a second start while running does nothing.
  void Start();
  // Stops the runs: cancels the wait and waits (blocking this thread) until a run in progress
  // has finished. From inside a run it only stops later runs.
  void Close();
  // The same, waiting without blocking a thread.
  boost::asio::awaitable<void> CloseAsync();
  // Sets a new interval; a running task restarts its current wait with it at once.
  void ResetInterval(clock::Duration interval);
  bool Running() const;

 private:
  std::shared_ptr<detail::PeriodicTaskState> state_;
};

// `fn` returns void or boost::asio::awaitable<void>; it is not running until Start.
std::unique_ptr<PeriodicTask> NewPeriodicTask(const Executor& ex, clock::Duration interval,
                                              PeriodicTask::Function fn,
                                              std::initializer_list<PeriodicOption> options = {});
template <class Fn>
requires std::is_void_v<std::invoke_result_t<Fn&>> std::unique_ptr<PeriodicTask> NewPeriodicTask(
    const Executor& ex, clock::Duration interval, Fn fn,
    std::initializer_list<PeriodicOption> options = {}) {
  return NewPeriodicTask(
      ex, interval,
      PeriodicTask::Function([f = std::move(fn)]() mutable -> boost::asio::awaitable<void> {
        f();
        co_return;
      }),
      options);
}

}  // namespace quarl::task
