#pragma once

// The UI's event loop as the rest of Corvane sees it. Widgets and state holders live on one thread
// (the GLib main loop in the application, the test thread under `FakeLoop`); everything else
// reaches them through `Post`, which is the only call that may be made from any thread. Timers are
// armed and cancelled on the loop thread only and fire there.
//
// Two implementations: `GlibLoop` (the application) and `FakeLoop` (tests, on manual time). This
// header pulls in neither GLib nor Asio, so any Corvane header may take a `Loop&`.

#include "common/clock/clock.h"

#include <functional>
#include <memory>
#include <mutex>

namespace corvane::runtime {

using Duration = quarl::clock::Duration;
using TimePoint = quarl::clock::TimePoint;

// Shared between a `Timer` handle and the loop that will fire it; the loop checks `cancelled`
// before each run, so a handle may go away while its loop still holds the state.
struct TimerState {
  std::function<void()> fn;
  Duration period{};  // zero for a one-shot timer
  bool cancelled = false;
};

// The owner of one armed timer. Destroying the handle (or `Cancel`) stops the timer: a timer never
// outlives what armed it. Move-only; loop thread only.
class Timer {
 public:
  Timer() = default;
  explicit Timer(std::shared_ptr<TimerState> state) : state_(std::move(state)) {}
  Timer(Timer&& o) noexcept = default;
  Timer& operator=(Timer&& o) noexcept {
    if (this != &o) {
      Cancel();
      state_ = std::move(o.state_);
    }
    return *this;
  }
  Timer(const Timer&) = delete;
  Timer& operator=(const Timer&) = delete;
  ~Timer() { Cancel(); }

  void Cancel() {
    if (state_) {
      state_->cancelled = true;
      state_->fn = nullptr;  // what the callback holds goes now, not when the loop drops the state
      state_.reset();
    }
  }
  // Whether the timer is still armed: a one-shot timer that has fired is not.
  bool Active() const { return state_ && !state_->cancelled; }

 private:
  std::shared_ptr<TimerState> state_;
};

class Loop;

// What `co_await loop.Sleep(d)` waits for inside a `Task` (ui/runtime/task.h): the task resumes on
// the loop `d` after now, through a timer of the loop.
struct SleepFor {
  Loop* loop;
  Duration d;
};

// A loop as seen from threads that may outlive it (callback libraries, worker threads whose end is
// not the loop's). The loop owns it and clears it as it goes; a post after that is dropped on the
// posting thread instead of reaching a loop that is no longer there. Any thread.
class LoopLink {
 public:
  explicit LoopLink(Loop* loop) : loop_(loop) {}
  LoopLink(const LoopLink&) = delete;
  LoopLink& operator=(const LoopLink&) = delete;

  // Posts `fn` to the loop while it exists; false (and `fn` destroyed here, after the lock) once
  // it has gone.
  bool Post(std::function<void()> fn);
  bool Alive();

 private:
  friend class Loop;
  void Clear();

  std::mutex mu_;
  Loop* loop_;  // guarded by mu_
};

class Loop {
 public:
  Loop() : link_(std::make_shared<LoopLink>(this)) {}
  virtual ~Loop() { Detach(); }
  Loop(const Loop&) = delete;
  Loop& operator=(const Loop&) = delete;

  // The loop's liveness token: hold it (not the loop) where a completion may arrive after the loop
  // has gone.
  std::shared_ptr<LoopLink> Link() const { return link_; }

  // Any thread. Runs `fn` on the loop thread, after what was posted before it. Posting to a loop
  // that has stopped drops `fn` (destroying it on the posting thread or the loop's).
  virtual void Post(std::function<void()> fn) = 0;

  // Loop thread. Runs `fn` once, `d` after now (a zero or negative delay runs it on the next turn,
  // never inside this call).
  virtual Timer After(Duration d, std::function<void()> fn) = 0;

  // Loop thread. Runs `fn` every `period` (the first run one period after now) until the handle is
  // cancelled or destroyed. A run that comes late is not made up for: the next one is one period
  // after the due time of the late one.
  virtual Timer Every(Duration period, std::function<void()> fn) = 0;

  // The loop's clock: `quarl::clock::Now()`, which `FakeLoop` keeps on manual time.
  virtual TimePoint Now() const { return quarl::clock::Now(); }

  // Whether the caller runs on the loop thread.
  virtual bool OnLoopThread() const = 0;

  // Inside a `Task` only: `co_await loop.Sleep(d)`.
  SleepFor Sleep(Duration d) { return SleepFor{this, d}; }

 protected:
  // An implementation calls this first in its destructor: it waits for a post in progress through
  // the link and refuses every later one, before the implementation's members go.
  void Detach() { link_->Clear(); }

 private:
  std::shared_ptr<LoopLink> link_;
};

}  // namespace corvane::runtime
