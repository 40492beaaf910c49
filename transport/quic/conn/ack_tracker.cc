#include "transport/quic/conn/ack_tracker.h"

namespace quarl::quic::conn {

void AckTracker::OnReceived(uint64_t pn, bool ack_eliciting, clock::TimePoint now,
                            clock::Duration max_ack_delay) {
  received_.Add(pn, pn + 1);
  if (received_.Count() > kMaxRanges) {
    received_.KeepHighest(kMaxRanges);
    floor_ = received_.Ranges().begin()->first;
  }
  bool out_of_order = largest_ >= 0 && int64_t(pn) < largest_;
  bool gap = largest_ >= 0 && int64_t(pn) > largest_ + 1;
  if (int64_t(pn) > largest_) {
    largest_ = int64_t(pn);
    largest_time_ = now;
  }
  unreported_ = true;
  if (!ack_eliciting) return;
  ++eliciting_since_ack_;
  // At once: handshake spaces, a second ack-eliciting packet, and packets out of order or after
  // a gap (the peer may be recovering from loss; RFC 9000 section 13.2.1).
  clock::TimePoint due = now + max_ack_delay;
  if (immediate_ || eliciting_since_ack_ >= 2 || out_of_order || gap) due = now;
  if (!owed_ || due < deadline_) deadline_ = due;
  owed_ = true;
}

std::vector<AckTracker::Range> AckTracker::Ranges() const {
  std::vector<Range> out;
  const auto& r = received_.Ranges();
  for (auto it = r.rbegin(); it != r.rend(); ++it) out.push_back({it->first, it->second - 1});
  return out;
}

uint64_t AckTracker::AckDelayMicros(clock::TimePoint now) const {
  if (largest_ < 0 || now < largest_time_) return 0;
  return uint64_t(
      std::chrono::duration_cast<std::chrono::microseconds>(now - largest_time_).count());
}

}  // namespace quarl::quic::conn
