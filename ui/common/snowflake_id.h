#pragma once

// 64-bit identifiers for new database rows, increasing within one installation:
//   bit 63 zero | 41 bits of milliseconds since 2021-01-01T00:00:00Z | 10 bits of machine id |
//   12 bits of sequence within the millisecond.
// The 4,097th identifier asked for within one millisecond waits (spinning on the clock) for the
// next one. Not thread-safe: one generator lives on the loop thread.

#include "common/errors/errors.h"

#include <cstdint>
#include <functional>

namespace corvane::common {

class SnowflakeId {
 public:
  static constexpr int64_t kEpochMs = 1609459200000;
  static constexpr int kMaxMachineId = 1022;

  // Microseconds since the Unix epoch.
  using Clock = std::function<int64_t()>;

  // `machine_id` is 0..1022 (the stored "machineId"); a value outside is clamped into it.
  explicit SnowflakeId(int machine_id, Clock clock = SystemMicros);

  // Fails with "Clock moved backwards" when the clock reads a millisecond before the last
  // identifier's; the state is then unchanged.
  quarl::Result<int64_t> generate();

  static int64_t SystemMicros();

 private:
  int64_t NowMs() const;

  int64_t machine_id_;
  Clock clock_;
  int64_t last_ms_ = -1;  // below any real timestamp
  int64_t sequence_ = 0;
};

}  // namespace corvane::common
