#pragma once

// BBR (version 1) for a connection that agreed on no rate: the bottleneck bandwidth is a windowed
// maximum of delivery-rate samples, the propagation delay the minimum RTT of the last 10 s, and
// the sender cycles through STARTUP, DRAIN, PROBE_BW and PROBE_RTT, with loss recovery
// (conservation, then growth), an allowance for acknowledgement aggregation and, per profile, an
// overshoot detector in startup and a guard against overestimating the bandwidth.

#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "hysteria/core/bbr/sampler.h"
#include "transport/congestion/controller.h"
#include "transport/congestion/debug.h"
#include "transport/congestion/pacer.h"

namespace quarl::bbr {

enum class Mode { kStartup = 0, kDrain = 1, kProbeBw = 2, kProbeRtt = 3 };
enum class RecoveryState { kNotInRecovery = 0, kConservation = 1, kGrowth = 2 };

struct Options {
  bool debug = false;
  congestion::DebugSink debug_sink;  // standard output when empty
  // A uniform draw from 0 to 9999 for the first PROBE_BW phase; a shared random source when empty.
  std::function<uint32_t()> random;
};

class BbrSender final : public congestion::Controller {
 public:
  BbrSender(ByteCount initial_max_datagram_size, ByteCount initial_congestion_window,
            ByteCount max_congestion_window, std::string profile, Options options);

  Time TimeUntilSend(ByteCount bytes_in_flight) const override;
  bool HasPacingBudget(Time now) const override;
  void OnPacketSent(Time sent_time, ByteCount bytes_in_flight, PacketNumber number, ByteCount bytes,
                    bool retransmittable) override;
  bool CanSend(ByteCount bytes_in_flight) const override;
  void MaybeExitSlowStart() override {}
  void OnPacketAcked(PacketNumber, ByteCount, ByteCount, Time) override {}
  void OnCongestionEvent(PacketNumber, ByteCount, ByteCount) override {}
  void OnRetransmissionTimeout(bool) override {}
  void SetMaxDatagramSize(ByteCount size) override;
  bool InSlowStart() const override { return mode_ == Mode::kStartup; }
  bool InRecovery() const override { return recovery_state_ != RecoveryState::kNotInRecovery; }
  ByteCount GetCongestionWindow() const override;
  void SetRTTStatsProvider(const congestion::RttStats* stats) override { rtt_stats_ = stats; }
  void OnCongestionEventEx(ByteCount prior_in_flight, Time event_time,
                           std::span<const congestion::AckedPacket> acked,
                           std::span<const congestion::LostPacket> lost) override;

  // Bits per second.
  Bandwidth PacingRate() const;
  Bandwidth BandwidthEstimate() const { return max_bandwidth_.GetBest(); }
  // Bytes per second as the pacer reads it.
  int64_t PacerRate() const;

  // Read by tests.
  Mode GetMode() const { return mode_; }
  RecoveryState GetRecoveryState() const { return recovery_state_; }
  ByteCount InitialCongestionWindow() const { return initial_congestion_window_; }
  ByteCount MaxCongestionWindow() const { return max_congestion_window_; }
  ByteCount MinCongestionWindow() const { return min_congestion_window_; }
  ByteCount CongestionWindowField() const { return congestion_window_; }
  ByteCount RecoveryWindow() const { return recovery_window_; }
  double PacingGain() const { return pacing_gain_; }
  double CongestionWindowGain() const { return congestion_window_gain_; }
  int NumStartupRtts() const { return num_startup_rtts_; }
  bool DetectOvershooting() const { return detect_overshooting_; }
  bool IsAtFullBandwidth() const { return is_at_full_bandwidth_; }
  int CycleOffset() const { return cycle_current_offset_; }
  int RoundsWithoutBandwidthGain() const { return rounds_without_bandwidth_gain_; }
  RoundTripCount RoundTrips() const { return round_trip_count_; }
  const std::string& Profile() const { return profile_; }
  ByteCount TargetCongestionWindow(double gain) const;
  BandwidthSampler& Sampler() { return sampler_; }
  // The first PROBE_BW phase for a draw, as entering PROBE_BW picks it.
  static int FirstProbeBwPhase(uint32_t draw);

 private:
  Duration ModelMinRtt() const;
  Duration StatsMinRtt() const { return rtt_stats_ != nullptr ? rtt_stats_->MinRtt() : 0; }
  void ApplyProfile(const std::string& profile);
  void EnterStartupMode();
  void EnterProbeBandwidthMode(Time now);
  void UpdateRecoveryState(PacketNumber last_acked, bool has_losses, bool is_round_start);
  bool MaybeUpdateMinRtt(Time now, Duration sample_rtt);
  void UpdateGainCyclePhase(Time now, ByteCount prior_in_flight, bool has_losses);
  void CheckIfFullBandwidthReached(const SendTimeState& last_state);
  void MaybeExitStartupOrDrain(Time now);
  void MaybeEnterOrExitProbeRtt(Time now, bool is_round_start, bool min_rtt_expired);
  void CalculatePacingRate(ByteCount bytes_lost);
  void CalculateCongestionWindow(ByteCount bytes_acked, ByteCount extra_acked);
  void CalculateRecoveryWindow(ByteCount bytes_acked, ByteCount bytes_lost);
  void Debug(std::string_view line) const;

  const congestion::RttStats* rtt_stats_ = nullptr;
  congestion::Pacer pacer_;
  Mode mode_ = Mode::kStartup;
  BandwidthSampler sampler_;
  RoundTripCount round_trip_count_ = 0;
  PacketNumber last_sent_packet_ = -1;
  PacketNumber current_round_trip_end_ = -1;
  uint64_t num_loss_events_in_round_ = 0;
  ByteCount bytes_lost_in_round_ = 0;
  WindowedFilter<Bandwidth, RoundTripCount> max_bandwidth_;
  Duration min_rtt_ = 0;
  Time min_rtt_timestamp_ = 0;
  ByteCount congestion_window_;
  ByteCount initial_congestion_window_;
  ByteCount max_congestion_window_;
  ByteCount min_congestion_window_;
  std::string profile_;
  double high_gain_ = 2.885;
  double high_cwnd_gain_ = 2.0;
  double drain_gain_ = 1 / 2.885;
  Bandwidth pacing_rate_ = 0;
  double pacing_gain_ = 1.0;
  double congestion_window_gain_ = 1.0;
  double congestion_window_gain_constant_ = 2.0;
  int num_startup_rtts_ = 3;
  int cycle_current_offset_ = 0;
  Time last_cycle_start_ = 0;
  bool is_at_full_bandwidth_ = false;
  int rounds_without_bandwidth_gain_ = 0;
  Bandwidth bandwidth_at_last_round_ = 0;
  bool exiting_quiescence_ = false;
  Time exit_probe_rtt_at_ = 0;
  bool probe_rtt_round_passed_ = false;
  bool last_sample_is_app_limited_ = false;
  bool has_no_app_limited_sample_ = false;
  RecoveryState recovery_state_ = RecoveryState::kNotInRecovery;
  PacketNumber end_recovery_at_ = -1;
  ByteCount recovery_window_;
  bool enable_ack_aggregation_during_startup_ = false;
  bool expire_ack_aggregation_in_startup_ = false;
  bool drain_to_target_ = false;
  bool detect_overshooting_ = false;
  ByteCount bytes_lost_while_detecting_overshooting_ = 0;
  uint8_t bytes_lost_multiplier_while_detecting_overshooting_ = 2;
  ByteCount cwnd_to_calculate_min_pacing_rate_;
  ByteCount max_datagram_size_;
  ByteCount bytes_in_flight_ = 0;
  bool debug_;
  congestion::DebugSink debug_sink_;
  std::function<uint32_t()> random_;
};

// With the debug switch read from HYSTERIA_BBR_DEBUG.
std::unique_ptr<BbrSender> NewBbrSender(ByteCount initial_max_datagram_size,
                                        ByteCount initial_congestion_window,
                                        ByteCount max_congestion_window, std::string profile);

}  // namespace quarl::bbr
