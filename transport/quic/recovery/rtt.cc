#include "transport/quic/recovery/rtt.h"

#include <algorithm>

namespace quarl::quic::recovery {

void RttEstimator::Update(Duration latest, Duration ack_delay, bool handshake_confirmed,
                          Duration max_ack_delay) {
  latest = std::max<Duration>(latest, 0);
  latest_ = latest;
  if (!has_sample_) {
    has_sample_ = true;
    min_ = latest;
    smoothed_ = latest;
    variance_ = latest / 2;
    return;
  }
  min_ = std::min(min_, latest);
  if (handshake_confirmed) ack_delay = std::min(ack_delay, max_ack_delay);
  ack_delay = std::max<Duration>(ack_delay, 0);
  // The delay is taken off only where that leaves the sample at or above the minimum, so a peer
  // overstating it cannot drive the estimate below what the path has shown.
  Duration adjusted = latest;
  if (ack_delay <= latest - min_) adjusted = latest - ack_delay;
  Duration diff = smoothed_ > adjusted ? smoothed_ - adjusted : adjusted - smoothed_;
  // In 128 bits: a sample of hours (a peer holding its ACKs back) must not wrap the sums.
  variance_ = Duration((__int128(variance_) * 3 + diff) / 4);
  smoothed_ = Duration((__int128(smoothed_) * 7 + adjusted) / 8);
}

}  // namespace quarl::quic::recovery
