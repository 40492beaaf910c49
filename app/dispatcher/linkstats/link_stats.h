#pragma once

// LinkStats turns the byte counts of one handler's session into ping and throughput samples for
// that handler's statistics. UpTraffic runs in the uplink task, DownTraffic in the downlink task.
//
// Ping: once per link, the time from the first uplink data to the first downlink data. A link
// whose first data flows downlink has no uplink start yet; it records no ping at all, since any
// figure would be made up.
// Throughput: the first downlink data opens a window; once the window holds at least `size` bytes
// and is at least 10 ms old, a sample of bytes per second closes it and the next one opens. A
// pause of more than 1 s between downlink data ends measurement for the link.

#include <atomic>
#include <cstdint>
#include <limits>
#include <memory>

#include "common/clock/clock.h"
#include "common/context/context.h"
#include "common/session/session.h"

namespace quarl::linkstats {

// The receiver of samples (a handler's statistics).
class Receiver {
 public:
  virtual ~Receiver() = default;
  virtual void AddPing(uint64_t ms) = 0;
  virtual void AddThroughput(uint64_t bytes_per_second) = 0;
};

class LinkStats final : public session::UpCounter, public session::DownCounter {
 public:
  // Rates above this are measurement noise and are discarded.
  static constexpr double kMaxRate = 1073741824.0;

  LinkStats(Context ctx, std::shared_ptr<Receiver> receiver, uint64_t size)
      : ctx_(std::move(ctx)), receiver_(std::move(receiver)), size_(size) {}

  void UpTraffic(uint64_t n) override;
  void DownTraffic(uint64_t n) override;

 private:
  static constexpr int64_t kUnset = std::numeric_limits<int64_t>::min();
  static int64_t NowNs() {
    return std::chrono::duration_cast<std::chrono::nanoseconds>(clock::Now().time_since_epoch())
        .count();
  }

  Context ctx_;
  std::shared_ptr<Receiver> receiver_;
  // The downlink side's own state.
  int64_t initial_write_time_ = kUnset;
  int64_t prev_write_time_ = kUnset;
  std::atomic<uint64_t> write_counter_{0};
  bool has_done_calculating_rate_ = false;
  // Written once by the uplink side, read by the downlink side.
  std::atomic<int64_t> initial_read_time_{kUnset};
  bool had_added_ping_ = false;
  const uint64_t size_;
};

}  // namespace quarl::linkstats
