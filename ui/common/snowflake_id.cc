#include "ui/common/snowflake_id.h"

#include <algorithm>
#include <chrono>

namespace corvane::common {

SnowflakeId::SnowflakeId(int machine_id, Clock clock)
    : machine_id_(std::clamp(machine_id, 0, kMaxMachineId)), clock_(std::move(clock)) {}

int64_t SnowflakeId::SystemMicros() {
  return std::chrono::duration_cast<std::chrono::microseconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

int64_t SnowflakeId::NowMs() const {
  const int64_t us = clock_();
  // Towards negative infinity, so a clock before 1970 still orders correctly.
  int64_t ms = us / 1000;
  if (us % 1000 < 0) --ms;
  return ms - kEpochMs;
}

quarl::Result<int64_t> SnowflakeId::generate() {
  int64_t t = NowMs();
  if (t < last_ms_) return quarl::Err(quarl::errors::New("Clock moved backwards"));
  int64_t sequence = 0;
  if (t == last_ms_) {
    sequence = (sequence_ + 1) & 0xFFF;
    if (sequence == 0) {
      while (t <= last_ms_) t = NowMs();
    }
  }
  sequence_ = sequence;
  last_ms_ = t;
  return (t << 22) | (machine_id_ << 12) | sequence;
}

}  // namespace corvane::common
