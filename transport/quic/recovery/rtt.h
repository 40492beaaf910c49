#pragma once

// The round-trip estimate of one connection (RFC 9002 section 5): the latest sample, the
// smoothed RTT and its variation, and the minimum over the connection's life.

#include "transport/congestion/controller.h"

namespace quarl::quic::recovery {

using congestion::Duration;
using congestion::kMillisecond;

inline constexpr Duration kInitialRtt = 333 * kMillisecond;
inline constexpr Duration kGranularity = 1 * kMillisecond;

class RttEstimator final : public congestion::RttStats {
 public:
  // `ack_delay` is what the peer reported; once the handshake is confirmed it is capped at the
  // peer's `max_ack_delay`. The first sample ignores it.
  void Update(Duration latest, Duration ack_delay, bool handshake_confirmed,
              Duration max_ack_delay);

  bool HasSample() const { return has_sample_; }
  Duration Latest() const { return latest_; }
  // Before any sample: the initial RTT and half of it (section 6.2.2).
  Duration Smoothed() const { return has_sample_ ? smoothed_ : kInitialRtt; }
  Duration Variance() const { return has_sample_ ? variance_ : kInitialRtt / 2; }

  // What controllers read: 0 until a sample exists.
  Duration SmoothedRtt() const override { return has_sample_ ? smoothed_ : 0; }
  Duration MinRtt() const override { return has_sample_ ? min_ : 0; }

 private:
  bool has_sample_ = false;
  Duration latest_ = 0;
  Duration smoothed_ = 0;
  Duration variance_ = 0;
  Duration min_ = 0;
};

}  // namespace quarl::quic::recovery
