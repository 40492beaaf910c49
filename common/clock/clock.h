#pragma once

// The one source of time for every fixed wait in the core. Production reads the real clocks. A test
// takes manual time (`ManualTime`): the clocks stop, and only `Advance` moves them, completing on
// its way every timer (common/clock/timer.h) that falls due, so a test of a ten-minute wait
// neither sleeps nor depends on how fast the machine runs.
//
// This header is free of Asio, so interfaces can speak of durations and time points cheaply.

#include <atomic>
#include <chrono>
#include <cstdint>

namespace quarl::clock {

namespace detail {
extern std::atomic<bool> manual;
extern std::atomic<int64_t> manual_now_ns;  // the steady clock while manual
}  // namespace detail

// A steady clock (chrono Clock requirements): the real steady clock, or the manual one in tests.
struct SteadyClock {
  using duration = std::chrono::steady_clock::duration;
  using rep = duration::rep;
  using period = duration::period;
  using time_point = std::chrono::time_point<SteadyClock, duration>;
  static constexpr bool is_steady = true;
  static time_point now() noexcept {
    if (detail::manual.load(std::memory_order_acquire)) {
      return time_point(
          std::chrono::nanoseconds(detail::manual_now_ns.load(std::memory_order_acquire)));
    }
    return time_point(std::chrono::steady_clock::now().time_since_epoch());
  }
};

using Duration = SteadyClock::duration;
using TimePoint = SteadyClock::time_point;

// Monotonic now.
inline TimePoint Now() noexcept { return SteadyClock::now(); }
// Wall-clock now (timestamps in logs and messages); moved by Advance as well.
std::chrono::system_clock::time_point WallNow() noexcept;
// Unix time in seconds and milliseconds of WallNow.
int64_t UnixSeconds() noexcept;
int64_t UnixMillis() noexcept;

// Whether time is manual (a ManualTime is alive).
inline bool Manual() noexcept { return detail::manual.load(std::memory_order_acquire); }

// Moves manual time forward by `d` (nothing happens without a ManualTime). On its way it completes
// every timer that falls due, earliest first, with the clock set to that timer's expiry, and waits
// until each completion's handler, and what that handler posted to the same executor, has run —
// except for handlers whose io_context runs on the calling thread, which run once the caller
// yields to it. Timers armed by those handlers are completed too when they fall due before
// now + d. So after Advance returns, a test can check at once what the timers did.
void Advance(Duration d);

// Stops the clocks for a test and gives them back when it ends (nestable; one per test).
// Timers still waiting when it ends stay pending until they are cancelled or destroyed.
class ManualTime {
 public:
  ManualTime() noexcept;
  ~ManualTime();
  ManualTime(const ManualTime&) = delete;
  ManualTime& operator=(const ManualTime&) = delete;
  void Advance(Duration d) { clock::Advance(d); }

 private:
  bool saved_manual_;
  int64_t saved_now_ns_;
  std::chrono::system_clock::time_point saved_wall_base_;
  int64_t saved_steady_base_ns_;
};

}  // namespace quarl::clock
