#include "common/clock/clock.h"

namespace quarl::clock {

namespace detail {
std::atomic<int64_t> offset_ns{0};
std::atomic<bool> manual{false};
}  // namespace detail

std::chrono::system_clock::time_point WallNow() noexcept {
  return std::chrono::system_clock::now() +
         std::chrono::duration_cast<std::chrono::system_clock::duration>(
             std::chrono::nanoseconds(detail::offset_ns.load(std::memory_order_relaxed)));
}

int64_t UnixSeconds() noexcept {
  return std::chrono::duration_cast<std::chrono::seconds>(WallNow().time_since_epoch()).count();
}

int64_t UnixMillis() noexcept {
  return std::chrono::duration_cast<std::chrono::milliseconds>(WallNow().time_since_epoch())
      .count();
}

void Advance(Duration d) noexcept {
  detail::manual.store(true, std::memory_order_relaxed);
  detail::offset_ns.fetch_add(std::chrono::duration_cast<std::chrono::nanoseconds>(d).count(),
                              std::memory_order_relaxed);
}

ManualTime::ManualTime() noexcept
    : saved_offset_(detail::offset_ns.load()), saved_manual_(detail::manual.load()) {
  detail::manual.store(true);
}

ManualTime::~ManualTime() {
  detail::offset_ns.store(saved_offset_);
  detail::manual.store(saved_manual_);
}

}  // namespace quarl::clock
