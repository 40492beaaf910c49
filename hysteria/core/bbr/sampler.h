#pragma once

// The delivery-rate sampler BBR learns the path from: a record per sent packet, a bandwidth and
// RTT sample per acknowledged one, aggregated per congestion event, and the tracker of bytes that
// arrive in bursts beyond what the estimated bandwidth explains (acknowledgement aggregation).
// With overestimate avoidance an earlier reference point is chosen for the delivery rate, so a
// compressed burst of acknowledgements does not read as a faster path.

#include <array>
#include <cstdint>
#include <span>

#include "hysteria/core/bbr/packet_queue.h"
#include "hysteria/core/bbr/ring_buffer.h"
#include "hysteria/core/bbr/windowed_filter.h"
#include "transport/congestion/controller.h"

namespace quarl::bbr {

using congestion::ByteCount;
using congestion::Duration;
using congestion::Time;

// Bits per second.
using Bandwidth = uint64_t;
using RoundTripCount = uint64_t;

inline constexpr Bandwidth kInfiniteBandwidth = UINT64_MAX;
inline constexpr Duration kInfiniteRtt = INT64_MAX;

// bytes × 10^9 / duration × 8, saturated.
Bandwidth BandwidthFromDelta(ByteCount bytes, Duration delta);
// RTT × bandwidth / 8 / 10^9, in 128 bits and clamped to the largest signed 64-bit count.
ByteCount BytesFromBandwidthAndTime(Bandwidth bandwidth, Duration rtt);

struct SendTimeState {
  bool is_valid = false;
  bool is_app_limited = false;
  ByteCount total_bytes_sent = 0;
  ByteCount total_bytes_acked = 0;
  ByteCount total_bytes_lost = 0;
  ByteCount bytes_in_flight = 0;
};

struct AckPoint {
  Time ack_time = 0;
  ByteCount total_bytes_acked = 0;
};

struct ExtraAckedEvent {
  ByteCount extra_acked = 0;
  ByteCount bytes_acked = 0;
  Duration time_delta = 0;
  RoundTripCount round = 0;
};

struct CongestionEventSample {
  Bandwidth sample_max_bandwidth = 0;
  bool sample_is_app_limited = false;
  Duration sample_rtt = kInfiniteRtt;
  SendTimeState last_packet_send_state;
  ByteCount extra_acked = 0;
};

class MaxAckHeightTracker {
 public:
  explicit MaxAckHeightTracker(RoundTripCount window);

  ByteCount Update(Bandwidth bandwidth, bool is_new_max, RoundTripCount round, Time ack_time,
                   ByteCount bytes_acked);
  ByteCount Get() const { return filter_.GetBest().extra_acked; }
  void Reset(ByteCount height, RoundTripCount round);
  void SetThreshold(double threshold) { threshold_ = threshold; }
  void SetReduceExtraAckedOnBandwidthIncrease(bool on) { reduce_on_increase_ = on; }
  const WindowedFilter<ExtraAckedEvent, RoundTripCount>& Filter() const { return filter_; }

 private:
  WindowedFilter<ExtraAckedEvent, RoundTripCount> filter_;
  Time epoch_start_ = 0;
  ByteCount epoch_bytes_ = 0;
  double threshold_ = 1.0;
  bool reduce_on_increase_ = false;
};

class BandwidthSampler {
 public:
  explicit BandwidthSampler(RoundTripCount max_ack_height_window);

  void OnPacketSent(Time sent_time, PacketNumber number, ByteCount bytes, ByteCount bytes_in_flight,
                    bool retransmittable);
  CongestionEventSample OnCongestionEvent(Time ack_time,
                                          std::span<const congestion::AckedPacket> acked,
                                          std::span<const congestion::LostPacket> lost,
                                          Bandwidth max_bandwidth, RoundTripCount round);
  void OnAppLimited();
  void RemoveObsoletePackets(PacketNumber least_unacked) { records_.RemoveUpTo(least_unacked); }

  ByteCount TotalBytesAcked() const { return total_bytes_acked_; }
  ByteCount TotalBytesLost() const { return total_bytes_lost_; }
  ByteCount TotalBytesSent() const { return total_bytes_sent_; }
  bool IsAppLimited() const { return is_app_limited_; }
  PacketNumber EndOfAppLimitedPhase() const { return end_of_app_limited_phase_; }
  ByteCount MaxAckHeight() const { return tracker_.Get(); }
  void ResetMaxAckHeightTracker(ByteCount height, RoundTripCount round) {
    tracker_.Reset(height, round);
  }
  void EnableOverestimateAvoidance();
  MaxAckHeightTracker& Tracker() { return tracker_; }
  size_t RecordCount() const { return records_.NumberOfPresentEntries(); }

  // The reference point for a packet sent when `total_bytes_acked` bytes had been acknowledged,
  // chosen among the candidates (with overestimate avoidance). Exposed for its tests.
  bool ChooseA0Point(ByteCount total_bytes_acked, AckPoint* out);
  void PushA0Candidate(AckPoint p) { a0_candidates_.PushBack(p); }
  size_t A0CandidateCount() const { return a0_candidates_.Len(); }

 private:
  struct SentPacketRecord {
    Time sent_time = 0;
    ByteCount size = 0;
    ByteCount total_bytes_sent_at_last_acked_packet = 0;
    Time last_acked_packet_sent_time = 0;
    Time last_acked_packet_ack_time = 0;
    SendTimeState send_time_state;
  };
  struct PacketSample {
    Bandwidth bandwidth = 0;
    Duration rtt = 0;
    Bandwidth send_rate = kInfiniteBandwidth;
    SendTimeState state;
  };
  // The two latest acknowledgement points, the older first.
  struct RecentAckPoints {
    std::array<AckPoint, 2> points{};
    void Update(Time ack_time, ByteCount total_bytes_acked);
    void Clear() { points = {}; }
    const AckPoint& MostRecent() const { return points[1]; }
    const AckPoint& LessRecent() const {
      return points[0].total_bytes_acked != 0 ? points[0] : points[1];
    }
  };

  SendTimeState OnPacketLost(PacketNumber number, ByteCount bytes);
  PacketSample OnPacketAcknowledged(Time ack_time, PacketNumber number);
  ByteCount OnAckEventEnd(Bandwidth bandwidth, bool is_new_max, RoundTripCount round);

  ByteCount total_bytes_sent_ = 0;
  ByteCount total_bytes_acked_ = 0;
  ByteCount total_bytes_lost_ = 0;
  ByteCount total_bytes_sent_at_last_acked_packet_ = 0;
  Time last_acked_packet_sent_time_ = 0;
  Time last_acked_packet_ack_time_ = 0;
  PacketNumber last_sent_packet_ = -1;
  bool is_app_limited_ = false;
  PacketNumber end_of_app_limited_phase_ = -1;
  PacketNumberIndexedQueue<SentPacketRecord> records_{256};
  RecentAckPoints recent_ack_points_;
  RingBuffer<AckPoint> a0_candidates_;
  MaxAckHeightTracker tracker_;
  ByteCount total_bytes_acked_after_last_ack_event_ = 0;
  bool overestimate_avoidance_ = false;
};

}  // namespace quarl::bbr
