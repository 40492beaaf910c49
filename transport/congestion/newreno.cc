#include "transport/congestion/newreno.h"

#include <algorithm>

namespace quarl::congestion {

namespace {
ByteCount InitialWindow(ByteCount mds) {
  return std::min(10 * mds, std::max<ByteCount>(14720, 2 * mds));
}
}  // namespace

NewReno::NewReno(ByteCount max_datagram_size)
    : max_datagram_size_(max_datagram_size),
      window_(InitialWindow(max_datagram_size)),
      pacer_([this] { return PacingRate(); }) {}

int64_t NewReno::PacingRate() const {
  Duration srtt = rtt_ != nullptr ? rtt_->SmoothedRtt() : 0;
  if (srtt <= 0) srtt = kInitialRtt;
  // 5/4 of the window per RTT, so that pacing never holds the window back.
  __int128 rate = __int128(window_) * 5 * kSecond / (__int128(srtt) * 4);
  return std::max<int64_t>(ClampToInt64(rate), 1);
}

Time NewReno::TimeUntilSend(ByteCount) const { return pacer_.TimeUntilSend(); }

bool NewReno::HasPacingBudget(Time now) const { return pacer_.Budget(now) >= max_datagram_size_; }

void NewReno::OnPacketSent(Time sent_time, ByteCount, PacketNumber number, ByteCount bytes, bool) {
  pacer_.SentPacket(sent_time, bytes);
  largest_sent_ = std::max(largest_sent_, number);
}

bool NewReno::CanSend(ByteCount bytes_in_flight) const { return bytes_in_flight < window_; }

bool NewReno::InRecovery() const {
  return largest_sent_at_cutback_ >= 0 && largest_acked_ <= largest_sent_at_cutback_;
}

void NewReno::OnPacketAcked(PacketNumber number, ByteCount acked_bytes, ByteCount prior_in_flight,
                            Time) {
  largest_acked_ = std::max(largest_acked_, number);
  // Packets sent before the last cut carry no news about the reduced window.
  if (number <= largest_sent_at_cutback_) return;
  // A sender that does not fill its window learns nothing from acknowledgements.
  if (prior_in_flight * 2 < window_) return;
  if (InSlowStart()) {
    window_ += acked_bytes;
    return;
  }
  acked_in_avoidance_ += acked_bytes;
  if (acked_in_avoidance_ >= window_) {
    acked_in_avoidance_ -= window_;
    window_ += max_datagram_size_;
  }
}

void NewReno::OnCongestionEvent(PacketNumber number, ByteCount, ByteCount) {
  // One reduction per round trip: later losses of packets sent before it are the same event.
  if (number <= largest_sent_at_cutback_) return;
  largest_sent_at_cutback_ = largest_sent_;
  window_ = std::max(window_ / 2, MinimumWindow());
  slow_start_threshold_ = window_;
  acked_in_avoidance_ = 0;
}

void NewReno::OnRetransmissionTimeout(bool packets_retransmitted) {
  if (!packets_retransmitted) return;
  window_ = MinimumWindow();
  largest_sent_at_cutback_ = -1;
  acked_in_avoidance_ = 0;
}

void NewReno::SetMaxDatagramSize(ByteCount size) {
  if (size <= max_datagram_size_) return;
  bool at_initial = window_ == InitialWindow(max_datagram_size_);
  max_datagram_size_ = size;
  if (at_initial) window_ = InitialWindow(size);
  window_ = std::max(window_, MinimumWindow());
  pacer_.SetMaxDatagramSize(size);
}

}  // namespace quarl::congestion
