#include "ui/runtime/fake_loop.h"

#include <vector>

namespace corvane::runtime {

FakeLoop::FakeLoop() : thread_(std::this_thread::get_id()) {}

FakeLoop::~FakeLoop() {
  Detach();
  // Posted work that never ran is destroyed here, on the loop thread, outside the lock.
  std::deque<std::function<void()>> left;
  {
    std::lock_guard lock(mu_);
    left.swap(posted_);
  }
}

void FakeLoop::Post(std::function<void()> fn) {
  {
    std::lock_guard lock(mu_);
    posted_.push_back(std::move(fn));
  }
  cv_.notify_all();
}

Timer FakeLoop::Arm(Duration first, Duration period, std::function<void()> fn) {
  auto state = std::make_shared<TimerState>();
  state->fn = std::move(fn);
  state->period = period;
  if (first < Duration::zero()) first = Duration::zero();
  timers_.emplace(Key{Now() + first, seq_++}, state);
  return Timer(std::move(state));
}

Timer FakeLoop::After(Duration d, std::function<void()> fn) {
  return Arm(d, Duration::zero(), std::move(fn));
}

Timer FakeLoop::Every(Duration period, std::function<void()> fn) {
  return Arm(period, period, std::move(fn));
}

bool FakeLoop::RunOnePosted() {
  std::function<void()> fn;
  {
    std::lock_guard lock(mu_);
    if (posted_.empty()) return false;
    fn = std::move(posted_.front());
    posted_.pop_front();
  }
  if (fn) fn();
  return true;
}

int FakeLoop::RunUntilIdle() {
  int n = 0;
  while (true) {
    // Zero-delay timers armed by posted work belong to the same idle turn.
    if (RunOnePosted()) {
      ++n;
      continue;
    }
    if (FireNext(Now())) {
      ++n;
      continue;
    }
    return n;
  }
}

bool FakeLoop::FireNext(TimePoint limit) {
  while (!timers_.empty()) {
    auto it = timers_.begin();
    if (it->second->cancelled) {
      timers_.erase(it);
      continue;
    }
    if (it->first.due > limit) return false;
    if (it->first.due > Now()) {
      // Core timers due before this one complete first; what they post runs before it fires.
      quarl::clock::Advance(it->first.due - Now());
      while (RunOnePosted()) {
      }
      continue;  // that work may have cancelled or armed timers
    }
    Key key = it->first;
    std::shared_ptr<TimerState> state = it->second;
    timers_.erase(it);
    if (state->period > Duration::zero()) {
      timers_.emplace(Key{key.due + state->period, seq_++}, state);
    } else {
      state->cancelled = true;  // a one-shot timer is spent: its handle reads inactive
    }
    // A copy: the callback may cancel its own timer, which clears `state->fn`.
    std::function<void()> fn = state->fn;
    if (fn) fn();
    return true;
  }
  return false;
}

void FakeLoop::Advance(Duration d) {
  const TimePoint target = Now() + d;
  RunUntilIdle();
  while (FireNext(target)) RunUntilIdle();
  if (target > Now()) quarl::clock::Advance(target - Now());
  RunUntilIdle();
}

bool FakeLoop::RunUntil(const std::function<bool()>& pred, std::chrono::milliseconds guard) {
  const auto give_up = std::chrono::steady_clock::now() + guard;
  while (true) {
    RunUntilIdle();
    if (pred()) return true;
    std::unique_lock lock(mu_);
    if (!cv_.wait_until(lock, give_up, [this] { return !posted_.empty(); })) {
      lock.unlock();
      RunUntilIdle();
      return pred();
    }
  }
}

int FakeLoop::PendingTimers() {
  int n = 0;
  for (const auto& [key, state] : timers_) n += state->cancelled ? 0 : 1;
  return n;
}

}  // namespace corvane::runtime
