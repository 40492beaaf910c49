#include "transport/protocols/kcp/round_trip.h"

namespace quarl::kcp {

void RoundTripInfo::Update(uint32_t rtt, uint32_t current) {
  if (rtt >= 0x80000000u) return;
  std::lock_guard lock(mu_);
  if (!has_sample_) {
    srtt_ = rtt;
    variation_ = rtt / 2;
    has_sample_ = true;
  } else {
    const uint32_t delta = rtt > srtt_ ? rtt - srtt_ : srtt_ - rtt;
    variation_ = (3 * variation_ + delta) / 4;
    srtt_ = (7 * srtt_ + rtt) / 8;
  }
  if (srtt_ < min_rtt_) srtt_ = min_rtt_;
  uint32_t rto = min_rtt_ < 4 * variation_ ? srtt_ + 4 * variation_ : srtt_ + variation_;
  if (rto > 10000) rto = 10000;
  rto_ = 5 * rto / 4;
  updated_timestamp_ = current;
}

void RoundTripInfo::UpdatePeerRTO(uint32_t rto, uint32_t current) {
  std::lock_guard lock(mu_);
  if (current - updated_timestamp_ < 3000) return;
  updated_timestamp_ = current;
  rto_ = rto;
}

uint32_t RoundTripInfo::Timeout() const {
  std::lock_guard lock(mu_);
  return rto_;
}

uint32_t RoundTripInfo::SmoothedTime() const {
  std::lock_guard lock(mu_);
  return srtt_;
}

uint32_t RoundTripInfo::Variation() const {
  std::lock_guard lock(mu_);
  return variation_;
}

}  // namespace quarl::kcp
