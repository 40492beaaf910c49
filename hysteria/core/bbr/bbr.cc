#include "hysteria/core/bbr/bbr.h"

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <mutex>
#include <random>

#include "common/log/log.h"

namespace quarl::bbr {
namespace {

using congestion::kMillisecond;
using congestion::kSecond;

constexpr RoundTripCount kBandwidthWindow = 10;
constexpr RoundTripCount kMaxAckHeightWindow = 10;
constexpr Duration kMinRttExpiry = 10 * kSecond;
constexpr Duration kDefaultRtt = 100 * kMillisecond;
constexpr Duration kProbeRttTime = 200 * kMillisecond;
constexpr ByteCount kProbeRttInFlightAllowance = 1452;
constexpr double kStartupGrowthTarget = 1.25;
constexpr uint64_t kStartupFullLossCount = 8;
constexpr double kStartupLossThreshold = 0.02;
constexpr int64_t kMinPacerRate = 65536;  // bytes per second
constexpr std::array<double, 8> kPacingGain = {1.25, 0.75, 1, 1, 1, 1, 1, 1};

int CompareBandwidth(const Bandwidth& a, const Bandwidth& b) {
  return a > b ? 1 : (a < b ? -1 : 0);
}

// A floating-point product truncated to an unsigned count, saturated.
uint64_t TruncateUnsigned(double v) {
  if (!(v < 18446744073709551615.0)) return UINT64_MAX;
  return v <= 0 ? 0 : static_cast<uint64_t>(v);
}

ByteCount TruncateSigned(double v) {
  if (!(v < 9223372036854775807.0)) return INT64_MAX;
  return v <= 0 ? 0 : static_cast<ByteCount>(v);
}

// Window arithmetic near the limits (a target saturated at the largest count plus the aggregation
// allowance) saturates instead of wrapping.
ByteCount AddBytes(ByteCount a, ByteCount b) {
  ByteCount sum;
  if (!__builtin_add_overflow(a, b, &sum)) return sum;
  return b > 0 ? INT64_MAX : INT64_MIN;
}

uint32_t SharedDraw() {
  static std::mutex mu;
  static std::mt19937 source{std::random_device{}()};
  std::lock_guard<std::mutex> lock(mu);
  return std::uniform_int_distribution<uint32_t>(0, 9999)(source);
}

ByteCount Rescale(ByteCount value, ByteCount new_size, ByteCount old_size) {
  unsigned __int128 v = static_cast<unsigned __int128>(static_cast<uint64_t>(new_size)) *
                        static_cast<uint64_t>(value) / static_cast<uint64_t>(old_size);
  return congestion::ClampToInt64(static_cast<__int128>(v > INT64_MAX ? INT64_MAX : v));
}

}  // namespace

BbrSender::BbrSender(ByteCount initial_max_datagram_size, ByteCount initial_congestion_window,
                     ByteCount max_congestion_window, std::string profile, Options options)
    : pacer_([this] { return PacerRate(); }),
      sampler_(kMaxAckHeightWindow),
      max_bandwidth_(kBandwidthWindow, CompareBandwidth),
      congestion_window_(initial_congestion_window),
      initial_congestion_window_(initial_congestion_window),
      max_congestion_window_(max_congestion_window),
      min_congestion_window_(4 * initial_max_datagram_size),
      recovery_window_(max_congestion_window),
      cwnd_to_calculate_min_pacing_rate_(initial_congestion_window),
      max_datagram_size_(initial_max_datagram_size),
      debug_(options.debug),
      debug_sink_(options.debug_sink ? std::move(options.debug_sink)
                                     : congestion::StdoutDebugSink("BBRSender")),
      random_(options.random ? std::move(options.random) : std::function<uint32_t()>(SharedDraw)) {
  ApplyProfile(profile);
  if (debug_) Debug(fmt::format("Profile: {}", profile_));
  EnterStartupMode();
}

void BbrSender::ApplyProfile(const std::string& profile) {
  profile_ = profile.empty() ? "standard" : profile;
  bool overestimate_avoidance = false;
  bool reduce_extra_acked = false;
  if (profile_ == "aggressive") {
    high_gain_ = 3.0;
    high_cwnd_gain_ = 2.25;
    congestion_window_gain_constant_ = 2.5;
    num_startup_rtts_ = 4;
    bytes_lost_multiplier_while_detecting_overshooting_ = 2;
    enable_ack_aggregation_during_startup_ = true;
    expire_ack_aggregation_in_startup_ = true;
  } else if (profile_ == "conservative") {
    high_gain_ = 2.25;
    high_cwnd_gain_ = 1.75;
    congestion_window_gain_constant_ = 1.75;
    num_startup_rtts_ = 2;
    drain_to_target_ = true;
    detect_overshooting_ = true;
    bytes_lost_multiplier_while_detecting_overshooting_ = 1;
    overestimate_avoidance = true;
    reduce_extra_acked = true;
  } else {
    high_gain_ = 2.885;
    high_cwnd_gain_ = 2.0;
    congestion_window_gain_constant_ = 2.0;
    num_startup_rtts_ = 3;
    bytes_lost_multiplier_while_detecting_overshooting_ = 2;
  }
  drain_gain_ = 1 / high_gain_;
  if (overestimate_avoidance) sampler_.EnableOverestimateAvoidance();
  sampler_.Tracker().SetReduceExtraAckedOnBandwidthIncrease(reduce_extra_acked);
}

void BbrSender::Debug(std::string_view line) const { debug_sink_(line); }

Duration BbrSender::ModelMinRtt() const {
  if (min_rtt_ != 0) return min_rtt_;
  Duration stats = StatsMinRtt();
  return stats != 0 ? stats : kDefaultRtt;
}

ByteCount BbrSender::TargetCongestionWindow(double gain) const {
  ByteCount bdp = BytesFromBandwidthAndTime(BandwidthEstimate(), ModelMinRtt());
  ByteCount window = TruncateSigned(gain * static_cast<double>(bdp));
  if (window == 0) window = TruncateSigned(gain * static_cast<double>(initial_congestion_window_));
  return std::max(window, min_congestion_window_);
}

Bandwidth BbrSender::PacingRate() const {
  if (pacing_rate_ != 0) return pacing_rate_;
  Bandwidth initial = BandwidthFromDelta(initial_congestion_window_, ModelMinRtt());
  return TruncateUnsigned(high_gain_ * static_cast<double>(initial));
}

int64_t BbrSender::PacerRate() const {
  int64_t bytes = TruncateSigned(static_cast<double>(PacingRate()) * 0.125);
  return std::max(bytes, kMinPacerRate);
}

Time BbrSender::TimeUntilSend(ByteCount) const { return pacer_.TimeUntilSend(); }

bool BbrSender::HasPacingBudget(Time now) const { return pacer_.Budget(now) >= max_datagram_size_; }

bool BbrSender::CanSend(ByteCount bytes_in_flight) const {
  return bytes_in_flight < GetCongestionWindow();
}

ByteCount BbrSender::GetCongestionWindow() const {
  if (mode_ == Mode::kProbeRtt) return min_congestion_window_;
  if (InRecovery()) return std::min(congestion_window_, recovery_window_);
  return congestion_window_;
}

void BbrSender::OnPacketSent(Time sent_time, ByteCount bytes_in_flight, PacketNumber number,
                             ByteCount bytes, bool retransmittable) {
  pacer_.SentPacket(sent_time, bytes);
  last_sent_packet_ = number;
  bytes_in_flight_ = bytes_in_flight;
  if (bytes_in_flight == 0) exiting_quiescence_ = true;
  sampler_.OnPacketSent(sent_time, number, bytes, bytes_in_flight, retransmittable);
}

void BbrSender::EnterStartupMode() {
  mode_ = Mode::kStartup;
  pacing_gain_ = high_gain_;
  congestion_window_gain_ = high_cwnd_gain_;
  if (debug_) Debug("Phase: STARTUP");
}

int BbrSender::FirstProbeBwPhase(uint32_t draw) {
  // Never the 0.75 phase first: a fresh PROBE_BW would drain below what it just measured.
  int offset = static_cast<int>(draw % (kPacingGain.size() - 1));
  if (offset >= 1) ++offset;
  return offset;
}

void BbrSender::EnterProbeBandwidthMode(Time now) {
  mode_ = Mode::kProbeBw;
  congestion_window_gain_ = congestion_window_gain_constant_;
  cycle_current_offset_ = FirstProbeBwPhase(random_());
  last_cycle_start_ = now;
  pacing_gain_ = kPacingGain[static_cast<size_t>(cycle_current_offset_)];
  if (debug_) Debug("Phase: PROBE_BW");
}

void BbrSender::OnCongestionEventEx(ByteCount prior_in_flight, Time event_time,
                                    std::span<const congestion::AckedPacket> acked,
                                    std::span<const congestion::LostPacket> lost) {
  // The connection never reports an empty event; one would have no packet to count from.
  if (acked.empty() && lost.empty()) return;
  ByteCount acked_before = sampler_.TotalBytesAcked();
  ByteCount lost_before = sampler_.TotalBytesLost();
  if (prior_in_flight < TargetCongestionWindow(1)) sampler_.OnAppLimited();

  bytes_in_flight_ = prior_in_flight;
  for (const auto& p : acked) bytes_in_flight_ -= p.bytes;
  for (const auto& p : lost) bytes_in_flight_ -= p.bytes;

  bool has_losses = !lost.empty();
  bool is_round_start = false;
  if (!acked.empty()) {
    PacketNumber last_acked = acked.back().number;
    is_round_start = current_round_trip_end_ == -1 || last_acked > current_round_trip_end_;
    if (is_round_start) {
      ++round_trip_count_;
      current_round_trip_end_ = last_sent_packet_;
    }
    UpdateRecoveryState(last_acked, has_losses, is_round_start);
  }

  CongestionEventSample sample =
      sampler_.OnCongestionEvent(event_time, acked, lost, BandwidthEstimate(), round_trip_count_);
  if (sample.last_packet_send_state.is_valid) {
    last_sample_is_app_limited_ = sample.last_packet_send_state.is_app_limited;
    if (!last_sample_is_app_limited_) has_no_app_limited_sample_ = true;
  }
  if (sampler_.TotalBytesAcked() != acked_before &&
      (!sample.sample_is_app_limited || sample.sample_max_bandwidth > BandwidthEstimate())) {
    max_bandwidth_.Update(sample.sample_max_bandwidth, round_trip_count_);
  }

  bool min_rtt_expired = false;
  if (sample.sample_rtt != kInfiniteRtt) {
    min_rtt_expired = MaybeUpdateMinRtt(event_time, sample.sample_rtt);
  }

  ByteCount bytes_lost = sampler_.TotalBytesLost() - lost_before;
  if (has_losses) {
    ++num_loss_events_in_round_;
    bytes_lost_in_round_ += bytes_lost;
  }

  if (mode_ == Mode::kProbeBw) UpdateGainCyclePhase(event_time, prior_in_flight, has_losses);
  if (is_round_start && !is_at_full_bandwidth_) {
    CheckIfFullBandwidthReached(sample.last_packet_send_state);
  }
  MaybeExitStartupOrDrain(event_time);
  MaybeEnterOrExitProbeRtt(event_time, is_round_start, min_rtt_expired);

  ByteCount bytes_acked = sampler_.TotalBytesAcked() - acked_before;
  CalculatePacingRate(bytes_lost);
  CalculateCongestionWindow(bytes_acked, sample.extra_acked);
  CalculateRecoveryWindow(bytes_acked, bytes_lost);

  PacketNumber least_unacked = !acked.empty() ? acked.back().number - 2 : lost.back().number + 1;
  sampler_.RemoveObsoletePackets(least_unacked);

  if (is_round_start) {
    num_loss_events_in_round_ = 0;
    bytes_lost_in_round_ = 0;
  }
}

void BbrSender::UpdateRecoveryState(PacketNumber last_acked, bool has_losses, bool is_round_start) {
  // No recovery during startup: its losses are what ends it.
  if (!is_at_full_bandwidth_) return;
  if (has_losses) end_recovery_at_ = last_sent_packet_;
  switch (recovery_state_) {
    case RecoveryState::kNotInRecovery:
      if (has_losses) {
        recovery_state_ = RecoveryState::kConservation;
        recovery_window_ = 0;
        current_round_trip_end_ = last_sent_packet_;
      }
      break;
    case RecoveryState::kConservation:
      if (is_round_start) recovery_state_ = RecoveryState::kGrowth;
      [[fallthrough]];
    case RecoveryState::kGrowth:
      if (!has_losses && last_acked > end_recovery_at_) {
        recovery_state_ = RecoveryState::kNotInRecovery;
      }
      break;
  }
}

bool BbrSender::MaybeUpdateMinRtt(Time now, Duration sample_rtt) {
  bool expired = min_rtt_ != 0 && now > min_rtt_timestamp_ + kMinRttExpiry;
  if (expired || sample_rtt < min_rtt_ || min_rtt_ == 0) {
    min_rtt_ = sample_rtt;
    min_rtt_timestamp_ = now;
  }
  return expired;
}

void BbrSender::UpdateGainCyclePhase(Time now, ByteCount prior_in_flight, bool has_losses) {
  bool advance = now > last_cycle_start_ + ModelMinRtt();
  if (pacing_gain_ > 1 && !has_losses && prior_in_flight < TargetCongestionWindow(pacing_gain_)) {
    advance = false;
  }
  if (pacing_gain_ < 1 && bytes_in_flight_ <= TargetCongestionWindow(1)) advance = true;
  if (!advance) return;
  cycle_current_offset_ = (cycle_current_offset_ + 1) % static_cast<int>(kPacingGain.size());
  last_cycle_start_ = now;
  double next = kPacingGain[static_cast<size_t>(cycle_current_offset_)];
  if (drain_to_target_ && pacing_gain_ < 1 && next == 1 &&
      bytes_in_flight_ > TargetCongestionWindow(1)) {
    return;
  }
  pacing_gain_ = next;
}

void BbrSender::CheckIfFullBandwidthReached(const SendTimeState& last_state) {
  if (last_sample_is_app_limited_) return;
  Bandwidth target =
      TruncateUnsigned(static_cast<double>(bandwidth_at_last_round_) * kStartupGrowthTarget);
  if (BandwidthEstimate() >= target) {
    bandwidth_at_last_round_ = BandwidthEstimate();
    rounds_without_bandwidth_gain_ = 0;
    if (expire_ack_aggregation_in_startup_) {
      sampler_.ResetMaxAckHeightTracker(0, round_trip_count_);
    }
    return;
  }
  ++rounds_without_bandwidth_gain_;
  if (rounds_without_bandwidth_gain_ >= num_startup_rtts_) {
    is_at_full_bandwidth_ = true;
    return;
  }
  if (num_loss_events_in_round_ >= kStartupFullLossCount && last_state.is_valid &&
      last_state.bytes_in_flight > 0 && bytes_lost_in_round_ > 0 &&
      bytes_lost_in_round_ >
          TruncateSigned(kStartupLossThreshold * static_cast<double>(last_state.bytes_in_flight))) {
    is_at_full_bandwidth_ = true;
  }
}

void BbrSender::MaybeExitStartupOrDrain(Time now) {
  if (mode_ == Mode::kStartup && is_at_full_bandwidth_) {
    mode_ = Mode::kDrain;
    pacing_gain_ = drain_gain_;
    congestion_window_gain_ = high_cwnd_gain_;
    if (debug_) Debug("Phase: DRAIN");
  }
  if (mode_ == Mode::kDrain && bytes_in_flight_ <= TargetCongestionWindow(1)) {
    EnterProbeBandwidthMode(now);
  }
}

void BbrSender::MaybeEnterOrExitProbeRtt(Time now, bool is_round_start, bool min_rtt_expired) {
  if (min_rtt_expired && !exiting_quiescence_ && mode_ != Mode::kProbeRtt) {
    mode_ = Mode::kProbeRtt;
    pacing_gain_ = 1;
    exit_probe_rtt_at_ = 0;
    if (debug_) {
      Debug(fmt::format(
          "BandwidthEstimate: {}, CongestionWindowGain: {:.2f}, PacingGain: {:.2f}, PacingRate: {}",
          congestion::FormatBitRate(BandwidthEstimate()), congestion_window_gain_, pacing_gain_,
          congestion::FormatBitRate(PacingRate())));
      Debug("Phase: PROBE_RTT");
    }
  }
  if (mode_ == Mode::kProbeRtt) {
    sampler_.OnAppLimited();
    if (exit_probe_rtt_at_ == 0) {
      if (bytes_in_flight_ < min_congestion_window_ + kProbeRttInFlightAllowance) {
        exit_probe_rtt_at_ = now + kProbeRttTime;
        probe_rtt_round_passed_ = false;
      }
    } else {
      if (is_round_start) probe_rtt_round_passed_ = true;
      if (now >= exit_probe_rtt_at_ && probe_rtt_round_passed_) {
        min_rtt_timestamp_ = now;
        if (debug_) Debug(fmt::format("MinRTT: {}", log::detail::FormatDuration(ModelMinRtt())));
        if (!is_at_full_bandwidth_) {
          EnterStartupMode();
        } else {
          EnterProbeBandwidthMode(now);
        }
      }
    }
  }
  exiting_quiescence_ = false;
}

void BbrSender::CalculatePacingRate(ByteCount bytes_lost) {
  Bandwidth bw = BandwidthEstimate();
  if (bw == 0) return;
  Bandwidth target = TruncateUnsigned(pacing_gain_ * static_cast<double>(bw));
  if (is_at_full_bandwidth_) {
    pacing_rate_ = target;
    return;
  }
  if (pacing_rate_ == 0 && StatsMinRtt() != 0) {
    pacing_rate_ = BandwidthFromDelta(initial_congestion_window_, StatsMinRtt());
    return;
  }
  if (detect_overshooting_) {
    bytes_lost_while_detecting_overshooting_ =
        AddBytes(bytes_lost_while_detecting_overshooting_, bytes_lost);
    __int128 weighted = static_cast<__int128>(bytes_lost_while_detecting_overshooting_) *
                        bytes_lost_multiplier_while_detecting_overshooting_;
    if (pacing_rate_ > target && bytes_lost_while_detecting_overshooting_ > 0 &&
        (has_no_app_limited_sample_ || weighted > initial_congestion_window_)) {
      pacing_rate_ =
          std::max(target, BandwidthFromDelta(cwnd_to_calculate_min_pacing_rate_, StatsMinRtt()));
      bytes_lost_while_detecting_overshooting_ = 0;
      detect_overshooting_ = false;
    }
  }
  pacing_rate_ = std::max(pacing_rate_, target);
}

void BbrSender::CalculateCongestionWindow(ByteCount bytes_acked, ByteCount extra_acked) {
  if (mode_ == Mode::kProbeRtt) return;
  ByteCount target = TargetCongestionWindow(congestion_window_gain_);
  if (is_at_full_bandwidth_) {
    target = AddBytes(target, sampler_.MaxAckHeight());
  } else if (enable_ack_aggregation_during_startup_) {
    target = AddBytes(target, extra_acked);
  }
  if (is_at_full_bandwidth_) {
    congestion_window_ = std::min(target, AddBytes(congestion_window_, bytes_acked));
  } else if (congestion_window_ < target ||
             sampler_.TotalBytesAcked() < initial_congestion_window_) {
    congestion_window_ = AddBytes(congestion_window_, bytes_acked);
  }
  congestion_window_ = std::max(congestion_window_, min_congestion_window_);
  congestion_window_ = std::min(congestion_window_, max_congestion_window_);
}

void BbrSender::CalculateRecoveryWindow(ByteCount bytes_acked, ByteCount bytes_lost) {
  if (!InRecovery()) return;
  if (recovery_window_ == 0) {
    recovery_window_ = std::max(min_congestion_window_, AddBytes(bytes_in_flight_, bytes_acked));
    return;
  }
  recovery_window_ =
      recovery_window_ >= bytes_lost ? recovery_window_ - bytes_lost : max_datagram_size_;
  if (recovery_state_ == RecoveryState::kGrowth) {
    recovery_window_ = AddBytes(recovery_window_, bytes_acked);
  }
  recovery_window_ = std::max(recovery_window_, AddBytes(bytes_in_flight_, bytes_acked));
  recovery_window_ = std::max(recovery_window_, min_congestion_window_);
}

void BbrSender::SetMaxDatagramSize(ByteCount size) {
  if (debug_) Debug(fmt::format("Max Datagram Size: {}", size));
  if (size < max_datagram_size_) {
    log::Error(fmt::format("congestion BUG: decreased max datagram size from {} to {}",
                           max_datagram_size_, size));
    return;
  }
  ByteCount old_size = max_datagram_size_;
  ByteCount old_min = min_congestion_window_;
  ByteCount old_initial = initial_congestion_window_;
  if (size != old_size) {
    initial_congestion_window_ = Rescale(initial_congestion_window_, size, old_size);
    max_congestion_window_ = Rescale(max_congestion_window_, size, old_size);
    cwnd_to_calculate_min_pacing_rate_ =
        Rescale(cwnd_to_calculate_min_pacing_rate_, size, old_size);
  }
  min_congestion_window_ = 4 * size;
  max_datagram_size_ = size;
  if (congestion_window_ == old_min) {
    congestion_window_ = min_congestion_window_;
  } else if (congestion_window_ == old_initial) {
    congestion_window_ = initial_congestion_window_;
  } else {
    congestion_window_ =
        std::clamp(congestion_window_, min_congestion_window_, max_congestion_window_);
  }
  recovery_window_ = std::clamp(recovery_window_, min_congestion_window_, max_congestion_window_);
  pacer_.SetMaxDatagramSize(size);
}

std::unique_ptr<BbrSender> NewBbrSender(ByteCount initial_max_datagram_size,
                                        ByteCount initial_congestion_window,
                                        ByteCount max_congestion_window, std::string profile) {
  Options options;
  options.debug = congestion::EnvDebugFlag("HYSTERIA_BBR_DEBUG");
  return std::make_unique<BbrSender>(initial_max_datagram_size, initial_congestion_window,
                                     max_congestion_window, std::move(profile), std::move(options));
}

}  // namespace quarl::bbr
