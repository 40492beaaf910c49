/*
 * Gives the wall time, either from the system clock or, while manual time is on, computed from
 * shared atomics. The outermost ManualTime switches this on when built and restores the earlier
 * values when destroyed; nested ones change nothing.
 */
#include "common/clock/clock.h"

namespace quarl::clock {

namespace detail {
std::atomic<bool> manual{false};
std::atomic<int64_t> manual_now_ns{0};
// Where the wall clock stood when manual time began, and the steady clock at that moment.
std::atomic<int64_t> wall_base_ns{0};
std::atomic<int64_t> steady_base_ns{0};
}  // namespace detail

std::chrono::system_clock::time_point WallNow() noexcept {
  if (!Manual()) return std::chrono::system_clock::now();
  // With a steady base of 100, a manual reading of 350 and a wall base of 1000, the result is 1000
  // + 250 = 1250 ns.
  auto moved =
      std::chrono::nanoseconds(detail::manual_now_ns.load() - detail::steady_base_ns.load());
  return std::chrono::system_clock::time_point(
      std::chrono::duration_cast<std::chrono::system_clock::duration>(
          std::chrono::nanoseconds(detail::wall_base_ns.load()) + moved));
}

int64_t UnixSeconds() noexcept {
  return std::chrono::duration_cast<std::chrono::seconds>(WallNow().time_since_epoch()).count();
}

int64_t UnixMillis() noexcept {
  return std::chrono::duration_cast<std::chrono::milliseconds>(WallNow().time_since_epoch())
      .count();
}

ManualTime::ManualTime() noexcept
    : saved_manual_(detail::manual.load()),
      saved_now_ns_(detail::manual_now_ns.load()),
      saved_wall_base_(std::chrono::system_clock::time_point(
          std::chrono::duration_cast<std::chrono::system_clock::duration>(
              std::chrono::nanoseconds(detail::wall_base_ns.load())))),
      saved_steady_base_ns_(detail::steady_base_ns.load()) {
  if (saved_manual_) return;  // nested: time is already manual and stays where it is
  auto steady = std::chrono::duration_cast<std::chrono::nanoseconds>(
                    std::chrono::steady_clock::now().time_since_epoch())
                    .count();
  detail::steady_base_ns.store(steady);
  detail::wall_base_ns.store(std::chrono::duration_cast<std::chrono::nanoseconds>(
                                 std::chrono::system_clock::now().time_since_epoch())
                                 .count());
  // Starts equal to the steady base, so the distance moved is 0 and the wall time does not jump.
  detail::manual_now_ns.store(steady);
  // Stored last with release order, so a thread that acquires true also sees the bases written
  // above.
  detail::manual.store(true, std::memory_order_release);
}

ManualTime::~ManualTime() {
  if (saved_manual_) return;
  // Cleared before the values are put back, so that later readers turn to the real clock first.
  detail::manual.store(false, std::memory_order_release);
  detail::manual_now_ns.store(saved_now_ns_);
  detail::wall_base_ns.store(
      std::chrono::duration_cast<std::chrono::nanoseconds>(saved_wall_base_.time_since_epoch())
          .count());
  detail::steady_base_ns.store(saved_steady_base_ns_);
}

}  // namespace quarl::clock
