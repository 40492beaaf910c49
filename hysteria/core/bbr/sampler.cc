/*
 * Each recorded packet carries a snapshot of the running totals at its sending, and its
 * acknowledgement compares that snapshot with the totals of the moment to get a send rate and an
 * acknowledgement rate; the lower one is the sample. OnCongestionEvent drives this: losses first,
 * then acknowledgements, then the newly acknowledged bytes go to the height tracker. The tracker's
 * answer feeds back, since a new aggregation epoch adds a reference point for later samples.
 * Acknowledged and lost packets keep their records until RemoveObsoletePackets drops them.
 */
#include "hysteria/core/bbr/sampler.h"

#include <algorithm>

#include "transport/congestion/pacer.h"

namespace quarl::bbr {
namespace {

constexpr int64_t kNanosPerSecond = 1'000'000'000;

int CompareExtraAcked(const ExtraAckedEvent& a, const ExtraAckedEvent& b) {
  return a.extra_acked > b.extra_acked ? 1 : (a.extra_acked < b.extra_acked ? -1 : 0);
}

// Bytes the bandwidth delivers in `d`: bandwidth × d / 8 / 10^9, product first.
ByteCount ExpectedBytes(Bandwidth bandwidth, Duration d) {
  // The product can pass 64 bits: 10^10 bits per second over one second is already 10^19.
  __int128 v = static_cast<__int128>(bandwidth) * d / 8 / kNanosPerSecond;
  return congestion::ClampToInt64(v);
}

}  // namespace

// The delta must not be zero, as it divides; OnPacketAcknowledged checks both of its spans first.
// Multiplying by 8 after the division makes an unsaturated result a multiple of 8.
Bandwidth BandwidthFromDelta(ByteCount bytes, Duration delta) {
  unsigned __int128 v = static_cast<unsigned __int128>(static_cast<uint64_t>(bytes)) *
                        kNanosPerSecond / static_cast<uint64_t>(delta) * 8;
  return v > UINT64_MAX ? UINT64_MAX : static_cast<Bandwidth>(v);
}

ByteCount BytesFromBandwidthAndTime(Bandwidth bandwidth, Duration rtt) {
  return ExpectedBytes(bandwidth, rtt);
}

MaxAckHeightTracker::MaxAckHeightTracker(RoundTripCount window)
    : filter_(window, CompareExtraAcked) {}

// The running epoch goes on untouched. The planted event has no bytes and no duration, so a later
// re-rating in Update drops it.
void MaxAckHeightTracker::Reset(ByteCount height, RoundTripCount round) {
  ExtraAckedEvent e;
  e.extra_acked = height;
  e.round = round;
  filter_.Reset(e, round);
}

ByteCount MaxAckHeightTracker::Update(Bandwidth bandwidth, bool is_new_max, RoundTripCount round,
                                      Time ack_time, ByteCount bytes_acked) {
  // A faster path explains more of the old bursts, so the three estimates are measured again at
  // the new rate and dropped if nothing is left over. They are copied before the filter is
  // cleared, and go back under their own rounds so that they do not look fresher.
  if (reduce_on_increase_ && is_new_max) {
    std::array<ExtraAckedEvent, 3> best = {filter_.GetBest(), filter_.GetSecondBest(),
                                           filter_.GetThirdBest()};
    filter_.Clear();
    for (ExtraAckedEvent e : best) {
      ByteCount expected = ExpectedBytes(bandwidth, e.time_delta);
      if (expected < e.bytes_acked) {
        e.extra_acked = e.bytes_acked - expected;
        filter_.Update(e, e.round);
      }
    }
  }
  auto start_epoch = [&] {
    epoch_bytes_ = bytes_acked;
    epoch_start_ = ack_time;
    return ByteCount{0};
  };
  // A start time of zero means that no epoch has begun.
  if (epoch_start_ == 0) return start_epoch();
  ByteCount expected = ExpectedBytes(bandwidth, ack_time - epoch_start_);
  ByteCount allowed = congestion::TruncateToInt64(threshold_ * static_cast<double>(expected));
  // The bytes from before this event are held against the time up to it. With 20000 bytes, 10 ms
  // and 1000 bytes per ms, 10000 are expected: threshold 1 continues the epoch, while threshold 2
  // allows 20000 and starts a new one.
  if (epoch_bytes_ <= allowed) return start_epoch();
  epoch_bytes_ += bytes_acked;
  ByteCount extra = epoch_bytes_ - expected;
  ExtraAckedEvent e;
  e.extra_acked = extra;
  e.bytes_acked = epoch_bytes_;
  e.time_delta = ack_time - epoch_start_;
  filter_.Update(e, round);
  return extra;
}

// A repeated time only raises the total of the newest point, so acknowledgements of one event
// merge: (10, 100), (10, 150), (12, 200) leaves (10, 150) and (12, 200).
void BandwidthSampler::RecentAckPoints::Update(Time ack_time, ByteCount total_bytes_acked) {
  if (ack_time < points[1].ack_time) {
    points[1].ack_time = ack_time;
  } else if (ack_time > points[1].ack_time) {
    points[0] = points[1];
    points[1].ack_time = ack_time;
  }
  points[1].total_bytes_acked = total_bytes_acked;
}

BandwidthSampler::BandwidthSampler(RoundTripCount max_ack_height_window)
    : tracker_(max_ack_height_window) {
  a0_candidates_.Init(256);
}

void BandwidthSampler::EnableOverestimateAvoidance() {
  if (overestimate_avoidance_) return;
  overestimate_avoidance_ = true;
  tracker_.SetThreshold(2.0);
}

void BandwidthSampler::OnAppLimited() {
  is_app_limited_ = true;
  // The phase lasts until a higher number is acknowledged: if 7 was sent last, acknowledging 7
  // keeps it and 8 ends it.
  end_of_app_limited_phase_ = last_sent_packet_;
}

void BandwidthSampler::OnPacketSent(Time sent_time, PacketNumber number, ByteCount bytes,
                                    ByteCount bytes_in_flight, bool retransmittable) {
  last_sent_packet_ = number;
  // Such a packet moves the last sent number but gets no record, so its acknowledgement yields no
  // sample.
  if (!retransmittable) return;
  total_bytes_sent_ += bytes;
  if (bytes_in_flight == 0) {
    // Nothing in flight: this sending is its own reference point, so the first acknowledgement
    // after a quiet period already yields a sample.
    last_acked_packet_ack_time_ = sent_time;
    if (overestimate_avoidance_) {
      recent_ack_points_.Clear();
      recent_ack_points_.Update(sent_time, total_bytes_acked_);
      a0_candidates_.Clear();
      a0_candidates_.PushBack(recent_ack_points_.MostRecent());
    }
    // The total already includes this packet, so its own send span is empty and its send rate
    // stays infinite; the acknowledgement rate alone decides its sample.
    total_bytes_sent_at_last_acked_packet_ = total_bytes_sent_;
    last_acked_packet_sent_time_ = sent_time;
  }
  SentPacketRecord r;
  r.sent_time = sent_time;
  r.size = bytes;
  r.total_bytes_sent_at_last_acked_packet = total_bytes_sent_at_last_acked_packet_;
  r.last_acked_packet_sent_time = last_acked_packet_sent_time_;
  r.last_acked_packet_ack_time = last_acked_packet_ack_time_;
  r.send_time_state = {true,
                       is_app_limited_,
                       total_bytes_sent_,
                       total_bytes_acked_,
                       total_bytes_lost_,
                       bytes_in_flight + bytes};
  records_.Emplace(number, r);
}

// The bytes count even without a record. The record stays, so a late acknowledgement can still
// give a sample.
SendTimeState BandwidthSampler::OnPacketLost(PacketNumber number, ByteCount bytes) {
  total_bytes_lost_ += bytes;
  SentPacketRecord* r = records_.GetEntry(number);
  if (r == nullptr) return {};
  SendTimeState s = r->send_time_state;
  s.is_valid = true;
  return s;
}

// Picks the last candidate before the first one whose total exceeds the given total, which needs
// candidates in ascending order. With 100, 200 and 300, a total of 250 stops at 300, picks 200 and
// drops 100; a total of 50 still gets 100. The chosen point stays for later packets.
bool BandwidthSampler::ChooseA0Point(ByteCount total_bytes_acked, AckPoint* out) {
  if (a0_candidates_.Empty()) return false;
  if (a0_candidates_.Len() == 1) {
    *out = a0_candidates_.Front();
    return true;
  }
  for (size_t i = 1; i < a0_candidates_.Len(); ++i) {
    if (a0_candidates_.Offset(i).total_bytes_acked > total_bytes_acked) {
      *out = a0_candidates_.Offset(i - 1);
      for (size_t k = 0; k + 1 < i; ++k) a0_candidates_.PopFront();
      return true;
    }
  }
  *out = a0_candidates_.Back();
  while (a0_candidates_.Len() > 1) a0_candidates_.PopFront();
  return true;
}

BandwidthSampler::PacketSample BandwidthSampler::OnPacketAcknowledged(Time ack_time,
                                                                      PacketNumber number) {
  PacketSample empty;
  SentPacketRecord* found = records_.GetEntry(number);
  if (found == nullptr) return empty;
  SentPacketRecord r = *found;
  total_bytes_acked_ += r.size;
  total_bytes_sent_at_last_acked_packet_ = r.send_time_state.total_bytes_sent;
  last_acked_packet_sent_time_ = r.sent_time;
  last_acked_packet_ack_time_ = ack_time;
  if (overestimate_avoidance_) recent_ack_points_.Update(ack_time, total_bytes_acked_);
  if (is_app_limited_ && (end_of_app_limited_phase_ == -1 || number > end_of_app_limited_phase_)) {
    is_app_limited_ = false;
  }
  // No reference point, no sample; the totals above have been updated all the same.
  if (r.last_acked_packet_sent_time == 0) return empty;
  Bandwidth send_rate = kInfiniteBandwidth;
  if (r.sent_time > r.last_acked_packet_sent_time) {
    send_rate = BandwidthFromDelta(
        r.send_time_state.total_bytes_sent - r.total_bytes_sent_at_last_acked_packet,
        r.sent_time - r.last_acked_packet_sent_time);
  }
  AckPoint a0{r.last_acked_packet_ack_time, r.send_time_state.total_bytes_acked};
  if (overestimate_avoidance_) {
    AckPoint chosen;
    if (ChooseA0Point(r.send_time_state.total_bytes_acked, &chosen)) a0 = chosen;
  }
  if (ack_time <= a0.ack_time) return empty;
  // Two 1280-byte packets sent at 1000 and 1001 ms from idle and both acknowledged at 1100 ms: the
  // second has a send rate of 1280 bytes per ms, but an acknowledgement rate of 2560 bytes per 100
  // ms, so its sample is 204,800 bits per second.
  Bandwidth ack_rate =
      BandwidthFromDelta(total_bytes_acked_ - a0.total_bytes_acked, ack_time - a0.ack_time);
  PacketSample s;
  s.bandwidth = std::min(send_rate, ack_rate);
  s.rtt = ack_time - r.sent_time;
  s.send_rate = send_rate;
  s.state = r.send_time_state;
  s.state.is_valid = true;
  return s;
}

CongestionEventSample BandwidthSampler::OnCongestionEvent(
    Time ack_time, std::span<const congestion::AckedPacket> acked,
    std::span<const congestion::LostPacket> lost, Bandwidth max_bandwidth, RoundTripCount round) {
  CongestionEventSample out;
  SendTimeState last_lost;
  for (const congestion::LostPacket& p : lost) {
    SendTimeState s = OnPacketLost(p.number, p.bytes);
    if (s.is_valid) last_lost = s;
  }
  if (acked.empty()) {
    out.last_packet_send_state = last_lost;
    return out;
  }
  SendTimeState last_acked;
  for (const congestion::AckedPacket& p : acked) {
    PacketSample s = OnPacketAcknowledged(ack_time, p.number);
    if (!s.state.is_valid) continue;
    last_acked = s.state;
    // A zero RTT would stick as the minimum.
    if (s.rtt != 0) out.sample_rtt = std::min(out.sample_rtt, s.rtt);
    // On a tie the earlier packet's app-limited flag stands.
    if (s.bandwidth > out.sample_max_bandwidth) {
      out.sample_max_bandwidth = s.bandwidth;
      out.sample_is_app_limited = s.state.is_app_limited;
    }
  }
  if (!last_lost.is_valid) {
    out.last_packet_send_state = last_acked;
  } else if (!last_acked.is_valid) {
    out.last_packet_send_state = last_lost;
  } else {
    out.last_packet_send_state = lost.back().number > acked.back().number ? last_lost : last_acked;
  }
  bool is_new_max = out.sample_max_bandwidth > max_bandwidth;
  Bandwidth tracker_bandwidth = std::max(max_bandwidth, out.sample_max_bandwidth);
  out.extra_acked = OnAckEventEnd(tracker_bandwidth, is_new_max, round);
  return out;
}

ByteCount BandwidthSampler::OnAckEventEnd(Bandwidth bandwidth, bool is_new_max,
                                          RoundTripCount round) {
  ByteCount newly = total_bytes_acked_ - total_bytes_acked_after_last_ack_event_;
  // Without new bytes the tracker's epoch must not be touched.
  if (newly == 0) return 0;
  total_bytes_acked_after_last_ack_event_ = total_bytes_acked_;
  ByteCount extra =
      tracker_.Update(bandwidth, is_new_max, round, last_acked_packet_ack_time_, newly);
  // Zero means the tracker began a new epoch, so the point before this event marks the boundary
  // and becomes a candidate.
  if (overestimate_avoidance_ && extra == 0) {
    a0_candidates_.PushBack(recent_ack_points_.LessRecent());
  }
  return extra;
}

}  // namespace quarl::bbr
