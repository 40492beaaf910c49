#pragma once

// A token bucket that spreads packets over time at the rate its controller names.
//
// The bucket holds at most the bytes of 4 ms at the current rate, and never less than ten full
// packets; it refills at that rate between packets. All arithmetic is integral and allocates
// nothing per packet: the rate is read through the function given at construction, which must
// never return 0 (or less).

#include <cstdint>
#include <functional>

#include "transport/congestion/controller.h"

namespace quarl::congestion {

class Pacer {
 public:
  // Bytes per second.
  using BandwidthFn = std::function<int64_t()>;

  explicit Pacer(BandwidthFn bandwidth);

  ByteCount Budget(Time now) const;
  void SentPacket(Time sent_time, ByteCount size);
  // When the next full-size packet may leave; 0 means now.
  Time TimeUntilSend() const;
  void SetMaxDatagramSize(ByteCount size) { max_datagram_size_ = size; }

  ByteCount MaxBurstSize() const;

 private:
  ByteCount budget_at_last_sent_ = 12800;
  ByteCount max_datagram_size_ = 1280;
  Time last_sent_time_ = 0;
  BandwidthFn bandwidth_;
};

// Saturating helpers for the controllers' rate arithmetic: the products are taken in 128 bits so
// that a rate near the limits neither overflows nor wraps.
inline int64_t ClampToInt64(__int128 v) {
  constexpr __int128 kMax = INT64_MAX;
  constexpr __int128 kMin = INT64_MIN;
  return static_cast<int64_t>(v > kMax ? kMax : (v < kMin ? kMin : v));
}

// A floating-point count truncated toward zero, saturated at the signed 64-bit limits (NaN is 0):
// the conversion of a value outside them would be undefined.
inline int64_t TruncateToInt64(double v) {
  if (v >= 9223372036854775807.0) return INT64_MAX;
  if (v <= -9223372036854775808.0) return INT64_MIN;
  return v == v ? static_cast<int64_t>(v) : 0;
}

}  // namespace quarl::congestion
