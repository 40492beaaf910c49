#include "common/clock/timer.h"

#include <cstdio>
#include <future>
#include <map>
#include <mutex>
#include <utility>
#include <vector>

namespace quarl::clock {

namespace detail {
namespace {

// The timers waiting in manual time, earliest first. Lock order: this lock, then a timer's.
struct Registry {
  std::mutex mu;
  std::map<std::pair<TimePoint, const TimerState*>, std::shared_ptr<TimerState>> waiting;
  std::mutex advance_mu;  // one Advance at a time
};

Registry& TheRegistry() {
  // Leaked on purpose: timers may be destroyed after static destructors have begun.
  static auto* r = new Registry();
  return *r;
}

// Released by the last completion of one Advance step; see the ticket in wait_queue.h.
struct Ticket {
  std::promise<void> done;
  ~Ticket() { done.set_value(); }
};

constexpr auto kHandlerWait = std::chrono::seconds(5);
constexpr int kMaxSteps = 1000000;

void SetNow(TimePoint t) {
  manual_now_ns.store(
      std::chrono::duration_cast<std::chrono::nanoseconds>(t.time_since_epoch()).count(),
      std::memory_order_release);
}

}  // namespace

void RegisterManual(const std::shared_ptr<TimerState>& s) {
  Registry& r = TheRegistry();
  bool due = false;
  {
    std::lock_guard lock(r.mu);
    std::lock_guard state_lock(s->queue.Mutex());
    if (s->registered || s->queue.Waiting() == 0) return;
    if (Now() >= s->expiry) {
      due = true;  // time moved between the wait's test and here
    } else {
      s->registered = true;
      r.waiting.emplace(std::make_pair(s->expiry, s.get()), s);
    }
  }
  if (due) {
    std::lock_guard state_lock(s->queue.Mutex());
    s->queue.WakeAll();
  }
}

void UnregisterManual(const std::shared_ptr<TimerState>& s) {
  Registry& r = TheRegistry();
  std::lock_guard lock(r.mu);
  std::lock_guard state_lock(s->queue.Mutex());
  if (!s->registered) return;
  r.waiting.erase(std::make_pair(s->expiry, s.get()));
  s->registered = false;
}

std::size_t ManualWaiting() {
  Registry& r = TheRegistry();
  std::lock_guard lock(r.mu);
  return r.waiting.size();
}

}  // namespace detail

void Advance(Duration d) {
  if (!Manual()) return;
  detail::Registry& r = detail::TheRegistry();
  std::lock_guard advancing(r.advance_mu);
  const TimePoint target = Now() + d;
  for (int step = 0; step < detail::kMaxSteps; ++step) {
    std::vector<std::shared_ptr<detail::TimerState>> due;
    {
      std::lock_guard lock(r.mu);
      if (r.waiting.empty() || r.waiting.begin()->first.first > target) {
        if (Now() < target) detail::SetNow(target);
        return;
      }
      TimePoint at = r.waiting.begin()->first.first;
      if (Now() < at) detail::SetNow(at);
      while (!r.waiting.empty() && r.waiting.begin()->first.first <= at) {
        auto s = std::move(r.waiting.begin()->second);
        r.waiting.erase(r.waiting.begin());
        std::lock_guard state_lock(s->queue.Mutex());
        s->registered = false;
        due.push_back(std::move(s));
      }
    }
    auto ticket = std::make_shared<detail::Ticket>();
    auto done = ticket->done.get_future();
    for (auto& s : due) {
      std::lock_guard state_lock(s->queue.Mutex());
      // A timer re-armed since it was taken off the list waits for its new expiry.
      if (Now() >= s->expiry) s->queue.WakeAll({}, ticket);
    }
    ticket.reset();
    if (done.wait_for(detail::kHandlerWait) != std::future_status::ready) {
      std::fprintf(stderr,
                   "clock::Advance: a timer's handler did not run within %lld s; is its "
                   "io_context run by a thread?\n",
                   static_cast<long long>(detail::kHandlerWait.count()));
    }
  }
  std::fprintf(stderr, "clock::Advance: gave up after %d timer steps\n", detail::kMaxSteps);
}

Timer::Timer(const executor_type& ex) : real_(ex), state_(std::make_shared<detail::TimerState>()) {}

Timer::Timer(const executor_type& ex, Duration d) : Timer(ex) { expires_after(d); }

Timer::Timer(const executor_type& ex, TimePoint t) : Timer(ex) { expires_at(t); }

Timer::~Timer() { cancel(); }

TimePoint Timer::expiry() const {
  std::lock_guard lock(state_->queue.Mutex());
  return state_->expiry;
}

std::size_t Timer::expires_at(TimePoint t) {
  std::size_t n = cancel();
  {
    std::lock_guard lock(state_->queue.Mutex());
    state_->expiry = t;
  }
  // In real time SteadyClock is the steady clock itself, so the time points agree.
  real_.expires_at(std::chrono::steady_clock::time_point(t.time_since_epoch()));
  return n;
}

std::size_t Timer::cancel() {
  std::size_t n = real_.cancel();
  detail::UnregisterManual(state_);
  std::lock_guard lock(state_->queue.Mutex());
  n += state_->queue.Waiting();
  state_->queue.WakeAll(boost::asio::error::operation_aborted);
  return n;
}

}  // namespace quarl::clock
