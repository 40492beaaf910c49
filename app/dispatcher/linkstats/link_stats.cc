#include "app/dispatcher/linkstats/link_stats.h"

#include "common/log/log_context.h"

namespace quarl::linkstats {

void LinkStats::UpTraffic(uint64_t /*n*/) {
  if (initial_read_time_.load(std::memory_order_relaxed) != kUnset) return;
  int64_t expected = kUnset;
  initial_read_time_.compare_exchange_strong(expected, NowNs(), std::memory_order_release,
                                             std::memory_order_relaxed);
}

void LinkStats::DownTraffic(uint64_t n) {
  int64_t now = NowNs();
  if (!had_added_ping_) {
    had_added_ping_ = true;
    int64_t start = initial_read_time_.load(std::memory_order_acquire);
    if (start != kUnset && now >= start) {
      receiver_->AddPing(static_cast<uint64_t>((now - start) / 1000000));
    }
  }
  if (has_done_calculating_rate_) return;
  if (initial_write_time_ == kUnset) {
    initial_write_time_ = now;
    return;
  }
  if (prev_write_time_ != kUnset && double(now - prev_write_time_) / 1e9 > 1.0) {
    has_done_calculating_rate_ = true;
    return;
  }
  prev_write_time_ = now;
  uint64_t total = write_counter_.fetch_add(n, std::memory_order_relaxed) + n;
  if (total < size_) return;
  if (now - initial_write_time_ < 10000000) return;
  uint64_t bytes = write_counter_.exchange(0, std::memory_order_relaxed);
  double elapsed = double(now - initial_write_time_) / 1e9;
  double rate = double(bytes) / elapsed;
  if (rate > kMaxRate) {
    log::FromContext(ctx_).Debug("throughput sample discarded", log::F("elapsed", elapsed),
                                 log::F("rate", rate));
  } else {
    log::FromContext(ctx_).Debug("throughput", log::F("rate(MBps)", rate / 1000000));
    receiver_->AddThroughput(static_cast<uint64_t>(rate));
  }
  initial_write_time_ = now;
}

}  // namespace quarl::linkstats
