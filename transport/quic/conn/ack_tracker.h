#pragma once

// What one packet-number space received, for its ACK frames (RFC 9000 sections 13.2 and 19.3):
// the packet numbers as ranges, the largest and when it came, and whether an acknowledgement is
// owed and by when. Initial and Handshake packets are acknowledged at once; application packets
// after two ack-eliciting ones or `max_ack_delay` after the first, whichever comes first.
//
// A duplicate packet number is reported so the packet is dropped (a replay). The ranges are
// bounded: only the newest `kMaxRanges` are kept and reported; those below an ACK the peer
// acknowledged are no longer reported at all.

#include <cstddef>
#include <cstdint>
#include <vector>

#include "common/clock/clock.h"
#include "transport/quic/conn/range_set.h"

namespace quarl::quic::conn {

class AckTracker {
 public:
  static constexpr size_t kMaxRanges = 32;

  // `immediate`: every ack-eliciting packet is acknowledged at once (Initial, Handshake).
  explicit AckTracker(bool immediate) : immediate_(immediate) {}

  // Whether the packet number was seen before; such a packet must be dropped unprocessed.
  bool IsDuplicate(uint64_t pn) const { return pn < floor_ || received_.Contains(pn); }
  // A packet that was decrypted and processed.
  void OnReceived(uint64_t pn, bool ack_eliciting, clock::TimePoint now,
                  clock::Duration max_ack_delay);
  // Whether an ACK is due at `now` (also when one is owed and something else is sent anyway).
  bool AckDue(clock::TimePoint now) const { return owed_ && now >= deadline_; }
  // Whether any packet is unacknowledged since the last ACK (an ACK can ride along).
  bool AckOwed() const { return owed_ || unreported_; }
  // When an owed ACK falls due (TimePoint::max() when none is owed).
  clock::TimePoint AckDeadline() const { return owed_ ? deadline_ : clock::TimePoint::max(); }
  // The ranges, highest first, as [smallest, largest] pairs.
  struct Range {
    uint64_t smallest, largest;
  };
  std::vector<Range> Ranges() const;
  // The delay since the largest arrived, in microseconds (to be scaled by the exponent).
  uint64_t AckDelayMicros(clock::TimePoint now) const;
  bool Empty() const { return received_.Empty(); }
  int64_t Largest() const { return largest_; }
  // The peer acknowledged a packet whose ACK frame reached `largest`: the numbers below it are
  // not reported again, and one of them arriving late counts as seen (RFC 9000 section 13.2.4).
  void ForgetBelow(uint64_t largest) {
    if (largest <= floor_) return;
    received_.RemoveBelow(largest);
    floor_ = largest;
  }
  void OnAckSent() {
    owed_ = false;
    unreported_ = false;
    eliciting_since_ack_ = 0;
  }

 private:
  bool immediate_;
  RangeSet received_;
  // Numbers below were dropped from the ranges to bound them; they count as seen.
  uint64_t floor_ = 0;
  int64_t largest_ = -1;
  clock::TimePoint largest_time_{};
  bool owed_ = false;        // an ack-eliciting packet waits for its ACK
  bool unreported_ = false;  // a packet (maybe not ack-eliciting) not in any ACK yet
  int eliciting_since_ack_ = 0;
  clock::TimePoint deadline_{};
};

}  // namespace quarl::quic::conn
