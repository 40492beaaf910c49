#pragma once

// The congestion controller a QUIC connection drives, and the round-trip statistics it reads.
//
// Ownership: a connection owns its controller and may replace it while it runs; the controller
// keeps a plain pointer to the connection's statistics (`SetRTTStatsProvider`), which outlive it.
// All calls on one controller come serialised from the connection's packet-handling task, so a
// controller takes no lock. The operations are listed in the order the connection's interface
// declares them.

#include <cstdint>
#include <span>

namespace quarl::congestion {

// Monotonic nanoseconds; 0 means "no time".
using Time = int64_t;
// Nanoseconds.
using Duration = int64_t;
using ByteCount = int64_t;
// -1 means "no packet".
using PacketNumber = int64_t;

inline constexpr Duration kMillisecond = 1'000'000;
inline constexpr Duration kSecond = 1'000'000'000;

// The connection's RTT estimate. Both values are 0 (the smoothed one also below 0) while no
// sample exists.
class RttStats {
 public:
  virtual ~RttStats() = default;
  virtual Duration SmoothedRtt() const = 0;
  virtual Duration MinRtt() const = 0;
};

struct AckedPacket {
  PacketNumber number = -1;
  ByteCount bytes = 0;
  Time receive_time = 0;  // left 0 by the connection
};

struct LostPacket {
  PacketNumber number = -1;
  ByteCount bytes = 0;
};

class Controller {
 public:
  virtual ~Controller() = default;

  virtual Time TimeUntilSend(ByteCount bytes_in_flight) const = 0;
  virtual bool HasPacingBudget(Time now) const = 0;
  virtual void OnPacketSent(Time sent_time, ByteCount bytes_in_flight, PacketNumber number,
                            ByteCount bytes, bool retransmittable) = 0;
  virtual bool CanSend(ByteCount bytes_in_flight) const = 0;
  virtual void MaybeExitSlowStart() = 0;
  virtual void OnPacketAcked(PacketNumber number, ByteCount acked_bytes, ByteCount prior_in_flight,
                             Time event_time) = 0;
  virtual void OnCongestionEvent(PacketNumber number, ByteCount lost_bytes,
                                 ByteCount prior_in_flight) = 0;
  virtual void OnRetransmissionTimeout(bool packets_retransmitted) = 0;
  virtual void SetMaxDatagramSize(ByteCount size) = 0;
  virtual bool InSlowStart() const = 0;
  virtual bool InRecovery() const = 0;
  virtual ByteCount GetCongestionWindow() const = 0;
  virtual void SetRTTStatsProvider(const RttStats* stats) = 0;
  // The whole reaction to one processed acknowledgement: the packets it newly acknowledged and
  // those it declared lost, each in ascending packet-number order, after the per-packet calls.
  virtual void OnCongestionEventEx(ByteCount prior_in_flight, Time event_time,
                                   std::span<const AckedPacket> acked,
                                   std::span<const LostPacket> lost) = 0;
};

}  // namespace quarl::congestion
