#pragma once

// Loss detection and congestion control of one QUIC connection (RFC 9002), without I/O.
//
// The connection reports every packet it sends and every ACK frame it reads; this object keeps
// the packets in flight per packet-number space, estimates the RTT, declares packets lost by
// packet and time thresholds, runs the probe time-out with its back-off and recognises persistent
// congestion. It answers with the packets acknowledged and lost (the connection keeps their
// frames by packet number and queues what must be sent again), and with the one deadline at which
// `OnLossDetectionTimeout` must run. Times are the connection's monotonic nanoseconds, taken from
// the injectable clock by the caller (`ToTime`).
//
// The congestion controller is driven in one fixed order per ACK: `MaybeExitSlowStart` after a
// new RTT sample, `OnCongestionEvent` for each lost packet, `OnPacketAcked` for each
// acknowledged packet that counted in flight, then `OnCongestionEventEx` with both lists in
// ascending packet-number order, every call given the bytes in flight before the ACK. Losses
// found by the timer get the same calls with no acknowledged packets. Persistent congestion is
// reported as `OnRetransmissionTimeout(true)`, as a retransmission time-out is the TCP event it
// stands for. The controller may be replaced at any time; the new one is given the RTT
// statistics before anything else.
//
// Ownership: the object owns its controller; the controller keeps a pointer to the statistics
// held here, which therefore outlive it.

#include <array>
#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <span>
#include <vector>

#include "common/clock/clock.h"
#include "common/errors/errors.h"
#include "transport/congestion/controller.h"
#include "transport/quic/recovery/rtt.h"
#include "transport/quic/wire/frame.h"

namespace quarl::quic::recovery {

using congestion::ByteCount;
using congestion::PacketNumber;
using congestion::Time;

inline Time ToTime(clock::TimePoint t) {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(t.time_since_epoch()).count();
}

enum class Space : uint8_t { kInitial = 0, kHandshake = 1, kApp = 2 };

inline constexpr int kPacketThreshold = 3;
// The most the packet threshold grows to on a path that reorders (RFC 9002 section 6.1.1 lets
// it adapt).
inline constexpr int kMaxPacketThreshold = 20;
// The time threshold in eighths of max(latest RTT, smoothed RTT): 9/8 (RFC 9002 section 6.1.2),
// raised up to twice the RTT on a path whose reordering outlasts it (the RFC lets it adapt).
inline constexpr int kTimeThresholdEighths = 9;
inline constexpr int kMaxTimeThresholdEighths = 16;
inline constexpr int kPersistentCongestionThreshold = 3;

struct SentPacket {
  PacketNumber number = -1;
  Time time = 0;
  ByteCount bytes = 0;
  bool ack_eliciting = false;
  // Counts towards bytes in flight (anything but ACK, PADDING and CONNECTION_CLOSE only).
  bool in_flight = false;
};

struct AckOutcome {
  // Newly acknowledged and newly lost packets of the space, ascending.
  std::vector<SentPacket> acked;
  std::vector<SentPacket> lost;
  bool rtt_updated = false;
  bool persistent_congestion = false;
};

struct TimeoutOutcome {
  std::vector<SentPacket> lost;  // by the time threshold
  Space space = Space::kInitial;
  // Ack-eliciting packets to send now in `space` (0, or 1..2 after a probe time-out).
  int probes = 0;
  bool persistent_congestion = false;
};

// "quic: acknowledgement of an unsent packet"; the connection closes with PROTOCOL_VIOLATION.
const Error& ErrAckOfUnsentPacket();

class Recovery {
 public:
  struct Config {
    bool is_server = false;
    // The peer's max_ack_delay transport parameter (until it is known: the default, 25 ms).
    Duration peer_max_ack_delay = 25 * kMillisecond;
    ByteCount max_datagram_size = 1200;
  };

  // Without a controller the connection runs NewReno.
  explicit Recovery(Config config, std::unique_ptr<congestion::Controller> controller = nullptr);
  Recovery(const Recovery&) = delete;
  Recovery& operator=(const Recovery&) = delete;

  void OnPacketSent(Space space, const SentPacket& packet);
  // An ACK frame of `space`, its ranges descending as decoded; `ack_delay` already scaled by the
  // peer's exponent (0 for Initial and Handshake ACKs). A range above anything sent is an error.
  Result<AckOutcome> OnAckReceived(Space space, std::span<const wire::AckRange> ranges,
                                   Duration ack_delay, Time now);
  // When `OnLossDetectionTimeout` must run; 0 when no timer is armed.
  Time LossDetectionDeadline() const { return timer_; }
  TimeoutOutcome OnLossDetectionTimeout(Time now);
  // Keys of the space were discarded: its packets leave flight without any controller call.
  // Forgets the packets sent in `space` without closing it (a client's Initials that a Retry
  // answered: they were not lost, and the space goes on).
  void ForgetSent(Space space, Time now);
  void DiscardSpace(Space space, Time now);

  void SetPeerMaxAckDelay(Duration d) { config_.peer_max_ack_delay = d; }
  void SetHandshakeConfirmed(Time now);
  // The client learns that the server validated its address (a Handshake ACK or HANDSHAKE_DONE).
  void SetPeerCompletedAddressValidation(Time now);
  void SetHasHandshakeKeys(Time now);
  // A server held back by the anti-amplification limit arms no probe.
  void SetAmplificationBlocked(bool blocked, Time now);

  // Raises the datagram size; a smaller value is ignored, so the controller only ever sees rises.
  void SetMaxDatagramSize(ByteCount size);
  ByteCount MaxDatagramSize() const { return config_.max_datagram_size; }

  // Replaces the controller of the live connection (none: NewReno again).
  void SetController(std::unique_ptr<congestion::Controller> controller);
  congestion::Controller& Controller() { return *controller_; }

  // Whether the window lets one more packet go, and the pacer's view.
  bool CanSend() const { return controller_->CanSend(bytes_in_flight_); }
  bool HasPacingBudget(Time now) const { return controller_->HasPacingBudget(now); }
  Time TimeUntilSend() const { return controller_->TimeUntilSend(bytes_in_flight_); }

  const RttEstimator& Rtt() const { return rtt_; }
  ByteCount BytesInFlight() const { return bytes_in_flight_; }
  int PtoCount() const { return pto_count_; }
  // The reordering a packet may meet before it counts as lost: 3, raised each time a packet
  // declared lost by it is acknowledged after all.
  int PacketThreshold() const { return packet_threshold_; }
  // The time threshold in eighths of the RTT: 9, raised each time a packet declared lost by it
  // is acknowledged after all.
  int TimeThresholdEighths() const { return time_threshold_eighths_; }
  // The probe time-out without back-off and without the ack delay (section 6.2.1).
  Duration BasePto() const;
  // The persistent-congestion duration (section 7.6.1).
  Duration PersistentCongestionDuration() const;
  size_t Outstanding(Space space) const { return spaces_[size_t(space)].sent.size(); }
  PacketNumber LargestAcked(Space space) const { return spaces_[size_t(space)].largest_acked; }

 private:
  struct SpaceState {
    std::map<PacketNumber, SentPacket> sent;
    PacketNumber largest_sent = -1;
    PacketNumber largest_acked = -1;
    Time last_ack_eliciting = 0;
    Time loss_time = 0;
    size_t ack_eliciting_in_flight = 0;
    bool discarded = false;
    // Packets lately declared lost by one threshold alone, oldest first (bounded): an
    // acknowledgement of one of them shows that threshold was too tight for the path.
    struct DeclaredLost {
      PacketNumber number;
      bool by_number;
      PacketNumber largest_acked;  // when declared, for the packet threshold
      Time sent;                   // for the time threshold
      Duration rtt;                // max(latest, smoothed) when declared
    };
    std::deque<DeclaredLost> declared_lost;
  };

  SpaceState& At(Space s) { return spaces_[size_t(s)]; }
  void Remove(SpaceState& st, std::map<PacketNumber, SentPacket>::iterator it);
  std::vector<SentPacket> DetectLost(Space space, Time now);
  bool PersistentCongestion(const std::vector<SentPacket>& lost) const;
  void ReportToController(ByteCount prior_in_flight, Time now, const std::vector<SentPacket>& acked,
                          const std::vector<SentPacket>& lost, bool persistent);
  bool AnyAckElicitingInFlight() const;
  // The earliest probe deadline and its space; 0 when none applies.
  std::pair<Time, Space> PtoTimeAndSpace(Time now) const;
  void ArmTimer(Time now);

  Config config_;
  RttEstimator rtt_;
  std::unique_ptr<congestion::Controller> controller_;
  std::array<SpaceState, 3> spaces_;
  ByteCount bytes_in_flight_ = 0;
  int pto_count_ = 0;
  int packet_threshold_ = kPacketThreshold;
  int time_threshold_eighths_ = kTimeThresholdEighths;
  Time first_rtt_sample_time_ = 0;
  Time timer_ = 0;
  bool handshake_confirmed_ = false;
  bool peer_validated_address_ = false;
  bool has_handshake_keys_ = false;
  bool amplification_blocked_ = false;
};

}  // namespace quarl::quic::recovery
