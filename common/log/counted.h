#pragma once

// A line that would otherwise come once per packet (a malformed packet, a full queue), counted
// instead and written at most once an interval with what was counted since the last one: a flood
// of bad packets costs a counter, not a line each. The first comes at once. Time is read from
// common/clock, so tests move it by hand. Safe to use from many threads.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <limits>
#include <source_location>
#include <string_view>

#include "common/clock/clock.h"
#include "common/log/log.h"

namespace quarl::log {

class CountedLine {
 public:
  // `message` must outlive the object (a literal).
  explicit CountedLine(Level level, std::string_view message,
                       clock::Duration every = std::chrono::seconds(1),
                       std::source_location where = std::source_location::current())
      : level_(level), message_(message), every_(every), where_(where) {}
  CountedLine(const CountedLine&) = delete;
  CountedLine& operator=(const CountedLine&) = delete;

  // Counts one; writes the line with field "count" (and `fields`, this occurrence's) once the
  // interval since the last has passed.
  template <class... Fs>
  void Add(const Fs&... fields) {
    total_.fetch_add(1, std::memory_order_relaxed);
    pending_.fetch_add(1, std::memory_order_relaxed);
    if (!Enabled(level_)) return;
    const int64_t now = clock::Now().time_since_epoch().count();
    int64_t next = next_.load(std::memory_order_relaxed);
    if (now < next) return;
    if (!next_.compare_exchange_strong(next, now + every_.count(), std::memory_order_relaxed)) {
      return;  // another thread writes this one
    }
    const uint64_t n = pending_.exchange(0, std::memory_order_relaxed);
    Default().Log(level_, Msg(message_, where_), fields..., F("count", n));
  }
  // Everything counted, written or not.
  uint64_t Total() const { return total_.load(std::memory_order_relaxed); }

 private:
  const Level level_;
  const std::string_view message_;
  const clock::Duration every_;
  const std::source_location where_;
  std::atomic<uint64_t> total_{0};
  std::atomic<uint64_t> pending_{0};
  std::atomic<int64_t> next_{std::numeric_limits<int64_t>::min()};
};

}  // namespace quarl::log
