#include "transport/quic/recovery/recovery.h"

#include <algorithm>

#include "transport/congestion/newreno.h"

namespace quarl::quic::recovery {

namespace {
// Durations are kept below a quarter of the range, so that a time plus one never wraps: a peer
// that delays its ACKs for hours, or a probe backed off many times, saturates instead.
constexpr Duration kMaxDuration = INT64_MAX / 4;
constexpr Duration kMinRttSample = 1000;  // 1 microsecond
Duration Saturate(__int128 v) {
  return Duration(v < 0 ? 0 : (v > kMaxDuration ? kMaxDuration : v));
}
}  // namespace

const Error& ErrAckOfUnsentPacket() {
  static const Error e = errors::New("quic: acknowledgement of an unsent packet");
  return e;
}

Recovery::Recovery(Config config, std::unique_ptr<congestion::Controller> controller)
    : config_(config) {
  // A server's peer proved its address by the handshake keys it answers with.
  peer_validated_address_ = config_.is_server;
  SetController(std::move(controller));
}

void Recovery::SetController(std::unique_ptr<congestion::Controller> controller) {
  if (!controller) controller = std::make_unique<congestion::NewReno>(config_.max_datagram_size);
  controller->SetRTTStatsProvider(&rtt_);
  controller_ = std::move(controller);
}

void Recovery::SetMaxDatagramSize(ByteCount size) {
  if (size <= config_.max_datagram_size) return;
  config_.max_datagram_size = size;
  controller_->SetMaxDatagramSize(size);
}

void Recovery::OnPacketSent(Space space, const SentPacket& packet) {
  SpaceState& st = At(space);
  if (st.discarded) return;
  st.largest_sent = std::max(st.largest_sent, packet.number);
  if (packet.in_flight) {
    controller_->OnPacketSent(packet.time, bytes_in_flight_, packet.number, packet.bytes,
                              packet.ack_eliciting);
    bytes_in_flight_ += packet.bytes;
    if (packet.ack_eliciting) {
      st.last_ack_eliciting = packet.time;
      ++st.ack_eliciting_in_flight;
    }
  }
  // Numbers only grow, so the new entry goes at the end without a search; one sent again under
  // the same number (only tests do that) replaces the old.
  if (!st.sent.empty() && st.sent.rbegin()->first >= packet.number) {
    st.sent[packet.number] = packet;
  } else {
    st.sent.emplace_hint(st.sent.end(), packet.number, packet);
  }
  if (packet.in_flight) ArmTimer(packet.time);
}

void Recovery::Remove(SpaceState& st, std::map<PacketNumber, SentPacket>::iterator it) {
  const SentPacket& p = it->second;
  if (p.in_flight) {
    bytes_in_flight_ -= p.bytes;
    if (p.ack_eliciting) --st.ack_eliciting_in_flight;
  }
  st.sent.erase(it);
}

Result<AckOutcome> Recovery::OnAckReceived(Space space, std::span<const wire::AckRange> ranges,
                                           Duration ack_delay, Time now) {
  SpaceState& st = At(space);
  AckOutcome out;
  if (ranges.empty() || st.discarded) return out;
  for (const wire::AckRange& r : ranges) {
    if (r.smallest > r.largest || int64_t(r.largest) > st.largest_sent) {
      return Err(ErrAckOfUnsentPacket());
    }
  }
  const ByteCount prior_in_flight = bytes_in_flight_;
  const PacketNumber largest = PacketNumber(ranges.front().largest);
  st.largest_acked = std::max(st.largest_acked, largest);

  // Ranges come descending; walk them ascending so the outcome is ordered.
  bool largest_newly_acked = false;
  Time largest_sent_time = 0;
  bool any_eliciting = false;
  for (auto r = ranges.rbegin(); r != ranges.rend(); ++r) {
    auto it = st.sent.lower_bound(PacketNumber(r->smallest));
    while (it != st.sent.end() && it->first <= PacketNumber(r->largest)) {
      if (it->first == largest) {
        largest_newly_acked = true;
        largest_sent_time = it->second.time;
      }
      any_eliciting |= it->second.ack_eliciting;
      out.acked.push_back(it->second);
      auto next = std::next(it);
      Remove(st, it);
      it = next;
    }
  }
  // A packet declared lost that arrives after all was only reordered: the path reorders further
  // than the threshold that declared it, which grows past that distance or delay.
  // Each is counted once: later ACKs name it again.
  for (auto it = st.declared_lost.begin(); it != st.declared_lost.end();) {
    const PacketNumber pn = it->number;
    bool acked = false;
    for (const wire::AckRange& r : ranges) {
      acked = acked || (pn >= PacketNumber(r.smallest) && pn <= PacketNumber(r.largest));
    }
    if (!acked) {
      ++it;
      continue;
    }
    if (it->by_number) {
      // The distance it was declared lost at is what the threshold must pass.
      PacketNumber distance = it->largest_acked - pn + 1;
      packet_threshold_ =
          int(std::clamp<PacketNumber>(std::max<PacketNumber>(distance, packet_threshold_),
                                       kPacketThreshold, kMaxPacketThreshold));
    } else if (it->rtt > 0) {
      // Its acknowledgement came this long after it was sent: the loss delay must reach that,
      // counted in the RTT it was declared lost by, rounded up, plus one eighth of margin.
      const __int128 took = std::max<Time>(now - it->sent, 0);
      const __int128 eighths = (took * 8 + it->rtt - 1) / it->rtt + 1;
      time_threshold_eighths_ =
          int(std::clamp<__int128>(std::max<__int128>(eighths, time_threshold_eighths_),
                                   kTimeThresholdEighths, kMaxTimeThresholdEighths));
    }
    it = st.declared_lost.erase(it);
  }
  if (out.acked.empty()) return out;

  if (largest_newly_acked && any_eliciting) {
    // Only the application space's delay counts: the others are acknowledged at once.
    Duration delay = space == Space::kApp ? ack_delay : 0;
    // A path faster than the clock (loopback, or time standing still in a test) still gives a
    // sample above zero, so controllers that divide by the RTT see a fast path, not none.
    Duration latest = std::max<Duration>(now - largest_sent_time, kMinRttSample);
    rtt_.Update(latest, delay, handshake_confirmed_, config_.peer_max_ack_delay);
    if (first_rtt_sample_time_ == 0) first_rtt_sample_time_ = now;
    out.rtt_updated = true;
    controller_->MaybeExitSlowStart();
  }

  out.lost = DetectLost(space, now);
  out.persistent_congestion = PersistentCongestion(out.lost);
  ReportToController(prior_in_flight, now, out.acked, out.lost, out.persistent_congestion);

  // A client keeps its back-off until it knows the server can send to it (section 6.2.1).
  if (peer_validated_address_) pto_count_ = 0;
  ArmTimer(now);
  return out;
}

void Recovery::ReportToController(ByteCount prior_in_flight, Time now,
                                  const std::vector<SentPacket>& acked,
                                  const std::vector<SentPacket>& lost, bool persistent) {
  std::vector<congestion::LostPacket> lost_cc;
  std::vector<congestion::AckedPacket> acked_cc;
  for (const SentPacket& p : lost) {
    if (!p.in_flight) continue;
    controller_->OnCongestionEvent(p.number, p.bytes, prior_in_flight);
    lost_cc.push_back({p.number, p.bytes});
  }
  for (const SentPacket& p : acked) {
    if (!p.in_flight) continue;
    controller_->OnPacketAcked(p.number, p.bytes, prior_in_flight, now);
    acked_cc.push_back({p.number, p.bytes, 0});
  }
  if (!acked_cc.empty() || !lost_cc.empty()) {
    controller_->OnCongestionEventEx(prior_in_flight, now, acked_cc, lost_cc);
  }
  if (persistent) controller_->OnRetransmissionTimeout(true);
}

std::vector<SentPacket> Recovery::DetectLost(Space space, Time now) {
  SpaceState& st = At(space);
  st.loss_time = 0;
  std::vector<SentPacket> lost;
  const Duration rtt = std::max(rtt_.Latest(), rtt_.Smoothed());
  const Duration loss_delay =
      std::max(Saturate(__int128(rtt) * time_threshold_eighths_ / 8), kGranularity);
  const Time lost_send_time = now - loss_delay;
  for (auto it = st.sent.begin(); it != st.sent.end() && it->first <= st.largest_acked;) {
    const SentPacket& p = it->second;
    const bool by_number = st.largest_acked >= p.number + packet_threshold_;
    const bool by_time = p.time <= lost_send_time;
    if (by_time || by_number) {
      if (by_number != by_time) {
        st.declared_lost.push_back({p.number, by_number, st.largest_acked, p.time, rtt});
        if (st.declared_lost.size() > 64) st.declared_lost.pop_front();
      }
      lost.push_back(p);
      auto next = std::next(it);
      Remove(st, it);
      it = next;
      continue;
    }
    Time when = p.time + loss_delay;
    if (st.loss_time == 0 || when < st.loss_time) st.loss_time = when;
    ++it;
  }
  return lost;
}

Duration Recovery::PersistentCongestionDuration() const {
  return Saturate((__int128(BasePto()) + config_.peer_max_ack_delay) *
                  kPersistentCongestionThreshold);
}

bool Recovery::PersistentCongestion(const std::vector<SentPacket>& lost) const {
  // Only packets sent after the first RTT sample count, and only a run of consecutive packet
  // numbers all lost: an acknowledged packet inside the run shows the path delivered meanwhile.
  if (first_rtt_sample_time_ == 0 || lost.size() < 2) return false;
  const Duration duration = PersistentCongestionDuration();
  PacketNumber prev = -2;
  Time run_start = 0;  // send time of the run's first ack-eliciting packet
  for (const SentPacket& p : lost) {
    if (p.number != prev + 1) run_start = 0;
    prev = p.number;
    if (!p.ack_eliciting || p.time <= first_rtt_sample_time_) {
      if (p.time <= first_rtt_sample_time_) run_start = 0;
      continue;
    }
    if (run_start == 0) {
      run_start = p.time;
      continue;
    }
    if (p.time - run_start >= duration) return true;
  }
  return false;
}

bool Recovery::AnyAckElicitingInFlight() const {
  for (const SpaceState& st : spaces_) {
    if (st.ack_eliciting_in_flight > 0) return true;
  }
  return false;
}

Duration Recovery::BasePto() const {
  return Saturate(__int128(rtt_.Smoothed()) +
                  std::max<__int128>(__int128(rtt_.Variance()) * 4, kGranularity));
}

std::pair<Time, Space> Recovery::PtoTimeAndSpace(Time now) const {
  const Duration backoff = Duration(1) << std::min(pto_count_, 30);
  Duration duration = Saturate(__int128(BasePto()) * backoff);
  if (!AnyAckElicitingInFlight()) {
    // A client without anything in flight still probes so the server can escape its
    // amplification limit (the anti-deadlock probe).
    return {Saturate(__int128(now) + duration),
            has_handshake_keys_ ? Space::kHandshake : Space::kInitial};
  }
  Time best = 0;
  Space best_space = Space::kInitial;
  for (size_t i = 0; i < spaces_.size(); ++i) {
    const SpaceState& st = spaces_[i];
    if (st.ack_eliciting_in_flight == 0) continue;
    Duration d = duration;
    if (Space(i) == Space::kApp) {
      // Application data is not probed before the handshake is confirmed.
      if (!handshake_confirmed_) return {best, best_space};
      d = Saturate(__int128(d) + __int128(config_.peer_max_ack_delay) * backoff);
    }
    Time t = Saturate(__int128(st.last_ack_eliciting) + d);
    if (best == 0 || t < best) {
      best = t;
      best_space = Space(i);
    }
  }
  return {best, best_space};
}

void Recovery::ArmTimer(Time now) {
  Time earliest_loss = 0;
  for (const SpaceState& st : spaces_) {
    if (st.loss_time != 0 && (earliest_loss == 0 || st.loss_time < earliest_loss)) {
      earliest_loss = st.loss_time;
    }
  }
  if (earliest_loss != 0) {
    timer_ = earliest_loss;
    return;
  }
  if (amplification_blocked_ || (!AnyAckElicitingInFlight() && peer_validated_address_)) {
    timer_ = 0;
    return;
  }
  timer_ = PtoTimeAndSpace(now).first;
}

TimeoutOutcome Recovery::OnLossDetectionTimeout(Time now) {
  TimeoutOutcome out;
  // The time threshold of some space ran out.
  Space loss_space = Space::kInitial;
  Time earliest_loss = 0;
  for (size_t i = 0; i < spaces_.size(); ++i) {
    Time t = spaces_[i].loss_time;
    if (t != 0 && (earliest_loss == 0 || t < earliest_loss)) {
      earliest_loss = t;
      loss_space = Space(i);
    }
  }
  if (earliest_loss != 0) {
    const ByteCount prior_in_flight = bytes_in_flight_;
    out.space = loss_space;
    out.lost = DetectLost(loss_space, now);
    out.persistent_congestion = PersistentCongestion(out.lost);
    ReportToController(prior_in_flight, now, {}, out.lost, out.persistent_congestion);
    ArmTimer(now);
    return out;
  }
  if (timer_ == 0) return out;
  if (!AnyAckElicitingInFlight()) {
    out.space = has_handshake_keys_ ? Space::kHandshake : Space::kInitial;
    out.probes = 1;
  } else {
    out.space = PtoTimeAndSpace(now).second;
    out.probes = 2;
  }
  ++pto_count_;
  ArmTimer(now);
  return out;
}

void Recovery::ForgetSent(Space space, Time now) {
  SpaceState& st = At(space);
  for (auto& [pn, p] : st.sent) {
    if (p.in_flight) bytes_in_flight_ -= p.bytes;
  }
  st.sent.clear();
  st.ack_eliciting_in_flight = 0;
  st.last_ack_eliciting = 0;
  st.loss_time = 0;
  pto_count_ = 0;
  ArmTimer(now);
}

void Recovery::DiscardSpace(Space space, Time now) {
  SpaceState& st = At(space);
  for (auto& [pn, p] : st.sent) {
    if (p.in_flight) bytes_in_flight_ -= p.bytes;
  }
  st.sent.clear();
  st.ack_eliciting_in_flight = 0;
  st.last_ack_eliciting = 0;
  st.loss_time = 0;
  st.discarded = true;
  pto_count_ = 0;
  ArmTimer(now);
}

void Recovery::SetHandshakeConfirmed(Time now) {
  handshake_confirmed_ = true;
  peer_validated_address_ = true;
  ArmTimer(now);
}

void Recovery::SetPeerCompletedAddressValidation(Time now) {
  peer_validated_address_ = true;
  ArmTimer(now);
}

void Recovery::SetHasHandshakeKeys(Time now) {
  has_handshake_keys_ = true;
  ArmTimer(now);
}

void Recovery::SetAmplificationBlocked(bool blocked, Time now) {
  amplification_blocked_ = blocked;
  ArmTimer(now);
}

}  // namespace quarl::quic::recovery
