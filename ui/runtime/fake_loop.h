#pragma once

// The loop of headless tests. Time is manual (it holds a `quarl::clock::ManualTime` for its whole
// life), so a test moves it with `Advance`, which fires the UI timers that fall due in order of
// their due time, and completes the core's timers (`quarl::clock::Timer`) that fall due between
// them, as `quarl::clock::Advance` does. Nothing here sleeps.
//
// The thread that constructs the loop is its loop thread. Work posted from other threads (a database
// job, an I/O completion) is run by `RunUntilIdle` and `RunUntil` on that thread.

#include "ui/runtime/loop.h"
#include "common/clock/clock.h"

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <thread>
#include <utility>

namespace corvane::runtime {

class FakeLoop final : public Loop {
 public:
  FakeLoop();
  ~FakeLoop() override;

  void Post(std::function<void()> fn) override;
  Timer After(Duration d, std::function<void()> fn) override;
  Timer Every(Duration period, std::function<void()> fn) override;
  bool OnLoopThread() const override { return std::this_thread::get_id() == thread_; }

  // Runs posted work until none is left (work that posted work included). Returns how many
  // functions ran. Does not move time.
  int RunUntilIdle();

  // Moves time forward by `d`, firing every UI timer due up to now + d, earliest first, with the
  // clock set to its due time, and running posted work after each. Core timers due in between
  // complete at their own due times, and what their handlers post to this loop runs before the
  // next UI timer fires.
  void Advance(Duration d);

  // Runs posted work until `pred` holds, blocking (not polling) for posts from other threads.
  // Returns false when `pred` still fails after `guard` of real time: a safety net so a broken test
  // fails instead of hanging, never a wait the test depends on.
  bool RunUntil(const std::function<bool()>& pred,
                std::chrono::milliseconds guard = std::chrono::seconds(30));

  // Number of UI timers armed and not cancelled.
  int PendingTimers();

 private:
  struct Key {
    TimePoint due;
    uint64_t seq;
    bool operator<(const Key& o) const { return due != o.due ? due < o.due : seq < o.seq; }
  };
  Timer Arm(Duration first, Duration period, std::function<void()> fn);
  // Fires the earliest timer if it is due at or before `limit`; false when none is.
  bool FireNext(TimePoint limit);
  bool RunOnePosted();

  quarl::clock::ManualTime manual_;
  std::thread::id thread_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<std::function<void()>> posted_;  // guarded by mu_
  std::map<Key, std::shared_ptr<TimerState>> timers_;  // loop thread only
  uint64_t seq_ = 0;
};

// Forwards to a FakeLoop and times every posted piece of work as the loop runs it: what a
// benchmark prints as the loop's longest stall.
class StallTimedLoop final : public Loop {
 public:
  explicit StallTimedLoop(FakeLoop& inner) : inner_(inner) {}
  void Post(std::function<void()> fn) override {
    inner_.Post([this, fn = std::move(fn)] {
      const auto t0 = std::chrono::steady_clock::now();
      fn();
      longest = std::max(longest, std::chrono::steady_clock::now() - t0);
    });
  }
  Timer After(Duration d, std::function<void()> fn) override {
    return inner_.After(d, std::move(fn));
  }
  Timer Every(Duration period, std::function<void()> fn) override {
    return inner_.Every(period, std::move(fn));
  }
  TimePoint Now() const override { return inner_.Now(); }
  bool OnLoopThread() const override { return inner_.OnLoopThread(); }

  std::chrono::steady_clock::duration longest{};

 private:
  FakeLoop& inner_;
};

}  // namespace corvane::runtime
