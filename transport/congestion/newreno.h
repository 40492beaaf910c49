#pragma once

// The default controller of a QUIC connection: NewReno as RFC 9002 (appendix B) describes it,
// spread over time by the `Pacer` at 5/4 of the window per smoothed RTT.
//
// The controller sees only packet numbers, so the recovery period is kept as the largest number
// sent when the window was last cut: losses and acknowledgements of packets up to it belong to
// the loss already answered. `OnRetransmissionTimeout(true)` is how the connection reports
// persistent congestion; the window then collapses to its minimum.

#include "transport/congestion/controller.h"
#include "transport/congestion/pacer.h"

namespace quarl::congestion {

class NewReno final : public Controller {
 public:
  explicit NewReno(ByteCount max_datagram_size = 1200);
  // The pacer reads the rate through this object.
  NewReno(const NewReno&) = delete;
  NewReno& operator=(const NewReno&) = delete;

  Time TimeUntilSend(ByteCount bytes_in_flight) const override;
  bool HasPacingBudget(Time now) const override;
  void OnPacketSent(Time sent_time, ByteCount bytes_in_flight, PacketNumber number, ByteCount bytes,
                    bool retransmittable) override;
  bool CanSend(ByteCount bytes_in_flight) const override;
  void MaybeExitSlowStart() override {}
  void OnPacketAcked(PacketNumber number, ByteCount acked_bytes, ByteCount prior_in_flight,
                     Time event_time) override;
  void OnCongestionEvent(PacketNumber number, ByteCount lost_bytes,
                         ByteCount prior_in_flight) override;
  void OnRetransmissionTimeout(bool packets_retransmitted) override;
  void SetMaxDatagramSize(ByteCount size) override;
  bool InSlowStart() const override { return window_ < slow_start_threshold_; }
  bool InRecovery() const override;
  ByteCount GetCongestionWindow() const override { return window_; }
  void SetRTTStatsProvider(const RttStats* stats) override { rtt_ = stats; }
  void OnCongestionEventEx(ByteCount, Time, std::span<const AckedPacket>,
                           std::span<const LostPacket>) override {}

  ByteCount SlowStartThreshold() const { return slow_start_threshold_; }
  ByteCount MinimumWindow() const { return 2 * max_datagram_size_; }
  // Bytes per second the pacer spreads packets at.
  int64_t PacingRate() const;

  static constexpr Duration kInitialRtt = 333 * kMillisecond;

 private:
  ByteCount max_datagram_size_;
  ByteCount window_;
  ByteCount slow_start_threshold_ = INT64_MAX;
  // Bytes acknowledged towards the next increase in congestion avoidance.
  ByteCount acked_in_avoidance_ = 0;
  PacketNumber largest_sent_ = -1;
  PacketNumber largest_acked_ = -1;
  PacketNumber largest_sent_at_cutback_ = -1;
  const RttStats* rtt_ = nullptr;
  Pacer pacer_;
};

}  // namespace quarl::congestion
