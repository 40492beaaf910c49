#pragma once

// The one source of time for every fixed wait in the core. Production reads the real clocks; a
// test can move time forward (Advance) so that waits of seconds or minutes pass in milliseconds.
// Asio timers built on `Timer` follow the moved time: while a test offset is in use they poll
// their deadline every millisecond instead of sleeping for the whole wait.

#include <boost/asio/basic_waitable_timer.hpp>
#include <boost/asio/wait_traits.hpp>

#include <atomic>
#include <chrono>

namespace quarl::clock {

namespace detail {
extern std::atomic<int64_t> offset_ns;
extern std::atomic<bool> manual;
}  // namespace detail

// A steady clock (chrono Clock requirements) that is the real steady clock plus the test offset.
struct SteadyClock {
  using duration = std::chrono::steady_clock::duration;
  using rep = duration::rep;
  using period = duration::period;
  using time_point = std::chrono::time_point<SteadyClock, duration>;
  static constexpr bool is_steady = true;
  static time_point now() noexcept {
    return time_point(std::chrono::steady_clock::now().time_since_epoch() +
                      std::chrono::nanoseconds(detail::offset_ns.load(std::memory_order_relaxed)));
  }
};

using Duration = SteadyClock::duration;
using TimePoint = SteadyClock::time_point;

struct WaitTraits {
  static Duration to_wait_duration(const Duration& d) {
    if (detail::manual.load(std::memory_order_relaxed) && d > std::chrono::milliseconds(1)) {
      return std::chrono::milliseconds(1);
    }
    return d;
  }
  static Duration to_wait_duration(const TimePoint& t) {
    return to_wait_duration(t - SteadyClock::now());
  }
};

// The timer every fixed wait uses.
using Timer = boost::asio::basic_waitable_timer<SteadyClock, WaitTraits>;

// Monotonic now.
inline TimePoint Now() noexcept { return SteadyClock::now(); }
// Wall-clock now (timestamps in logs and messages), moved by the same offset.
std::chrono::system_clock::time_point WallNow() noexcept;
// Unix time in seconds and milliseconds of WallNow.
int64_t UnixSeconds() noexcept;
int64_t UnixMillis() noexcept;

// Moves time forward for tests; the first call switches timers to polling.
void Advance(Duration d) noexcept;

// Puts time back as it was when it ends (use one per test that calls Advance).
class ManualTime {
 public:
  ManualTime() noexcept;
  ~ManualTime();
  ManualTime(const ManualTime&) = delete;
  ManualTime& operator=(const ManualTime&) = delete;
  void Advance(Duration d) noexcept { clock::Advance(d); }

 private:
  int64_t saved_offset_;
  bool saved_manual_;
};

}  // namespace quarl::clock
