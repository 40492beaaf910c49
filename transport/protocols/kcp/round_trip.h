#pragma once

// The round-trip estimate of one connection and the retransmission time-out derived from it, in
// milliseconds of the connection clock. Every sample, the first included, raises the smoothed
// round trip to the floor (the TTI), so the time-out never drops to 0 on a fast link; a flag, not a
// smoothed value of 0, marks that no sample came yet.

#include <cstdint>
#include <mutex>

namespace quarl::kcp {

class RoundTripInfo {
 public:
  RoundTripInfo(uint32_t rto, uint32_t min_rtt) : rto_(rto), min_rtt_(min_rtt) {}

  void Update(uint32_t rtt, uint32_t current);
  // Takes the peer's time-out only after 3 s without a change of its own.
  void UpdatePeerRTO(uint32_t rto, uint32_t current);
  uint32_t Timeout() const;
  uint32_t SmoothedTime() const;
  uint32_t Variation() const;

 private:
  mutable std::mutex mu_;
  uint32_t variation_ = 0;
  uint32_t srtt_ = 0;
  uint32_t rto_;
  const uint32_t min_rtt_;
  uint32_t updated_timestamp_ = 0;
  bool has_sample_ = false;
};

}  // namespace quarl::kcp
