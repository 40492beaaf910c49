#include "transport/congestion/pacer.h"

#include <algorithm>
#include <utility>

namespace quarl::congestion {
namespace {

constexpr int64_t kBurstInterval = 4 * kMillisecond;
constexpr int64_t kMinBurstPackets = 10;
constexpr Duration kMinWait = kMillisecond;
// What a refill that no longer fits a signed 64-bit count stands for: far more than any burst.
constexpr ByteCount kOverflowBudget = (int64_t{1} << 62) - 1;

}  // namespace

Pacer::Pacer(BandwidthFn bandwidth) : bandwidth_(std::move(bandwidth)) {}

ByteCount Pacer::MaxBurstSize() const {
  __int128 burst = static_cast<__int128>(bandwidth_()) * kBurstInterval / kSecond;
  return std::max(ClampToInt64(burst),
                  ClampToInt64(static_cast<__int128>(kMinBurstPackets) * max_datagram_size_));
}

ByteCount Pacer::Budget(Time now) const {
  if (last_sent_time_ == 0) return MaxBurstSize();
  __int128 budget = static_cast<__int128>(budget_at_last_sent_) +
                    static_cast<__int128>(bandwidth_()) * (now - last_sent_time_) / kSecond;
  ByteCount capped =
      (budget < 0 || budget > INT64_MAX) ? kOverflowBudget : static_cast<ByteCount>(budget);
  return std::min(capped, MaxBurstSize());
}

void Pacer::SentPacket(Time sent_time, ByteCount size) {
  ByteCount budget = Budget(sent_time);
  budget_at_last_sent_ = size > budget ? 0 : budget - size;
  last_sent_time_ = sent_time;
}

Time Pacer::TimeUntilSend() const {
  if (budget_at_last_sent_ >= max_datagram_size_) return 0;
  uint64_t missing = static_cast<uint64_t>(max_datagram_size_ - budget_at_last_sent_);
  uint64_t bandwidth = static_cast<uint64_t>(bandwidth_());
  unsigned __int128 scaled = static_cast<unsigned __int128>(missing) * kSecond;
  unsigned __int128 wait =
      std::max<unsigned __int128>((scaled + bandwidth - 1) / bandwidth, kMinWait);
  // A wait past the end of the clock is "never", not a time before now.
  return ClampToInt64(static_cast<__int128>(last_sent_time_) +
                      static_cast<__int128>(std::min<unsigned __int128>(wait, INT64_MAX)));
}

}  // namespace quarl::congestion
