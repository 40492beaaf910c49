#pragma once

// Brutal: the sender for a connection whose ends agreed on a rate. It does not probe: it sends at
// the agreed rate and, as packets are lost, raises its real rate so that what arrives stays at
// the agreed one, up to 1.25 times that rate. Its window is twice the bandwidth-delay product at
// the raised rate.
//
// Losses are counted in five one-second slots (slot = second mod 5); the share of packets that
// arrived over the current second and the four before it is the acknowledgement rate, at least
// 0.8 and taken as 1 below 50 packets.

#include <array>
#include <memory>

#include "transport/congestion/controller.h"
#include "transport/congestion/debug.h"
#include "transport/congestion/pacer.h"

namespace quarl::brutal {

using congestion::ByteCount;
using congestion::Duration;
using congestion::PacketNumber;
using congestion::Time;

struct Options {
  bool debug = false;
  congestion::DebugSink debug_sink;  // standard output when empty
};

class BrutalSender final : public congestion::Controller {
 public:
  // `bps`: bytes per second, positive.
  BrutalSender(uint64_t bps, bool disable_loss_compensation, Options options);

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
  bool InSlowStart() const override { return false; }
  bool InRecovery() const override { return false; }
  ByteCount GetCongestionWindow() const override;
  void SetRTTStatsProvider(const congestion::RttStats* stats) override { rtt_stats_ = stats; }
  void OnCongestionEventEx(ByteCount prior_in_flight, Time event_time,
                           std::span<const congestion::AckedPacket> acked,
                           std::span<const congestion::LostPacket> lost) override;

  double AckRate() const { return ack_rate_; }
  // Bytes per second handed to the pacer: bps / ackRate.
  int64_t PacingRate() const;

 private:
  struct PacketInfo {
    int64_t timestamp = 0;
    uint64_t ack_count = 0;
    uint64_t loss_count = 0;
  };

  void UpdateAckRate(int64_t second);
  Duration SmoothedRtt() const;
  void Debug(std::string_view line) const;

  const congestion::RttStats* rtt_stats_ = nullptr;
  // Clamped to [1, 2^53] so that the floating-point window and rate stay exact integers.
  double bps_;
  ByteCount max_datagram_size_ = 1280;
  congestion::Pacer pacer_;
  std::array<PacketInfo, 5> slots_{};
  double ack_rate_ = 1.0;
  bool disable_loss_compensation_;
  bool debug_;
  congestion::DebugSink debug_sink_;
  int64_t last_ack_print_timestamp_ = 0;
};

// With the debug switch read from HYSTERIA_BRUTAL_DEBUG.
std::unique_ptr<BrutalSender> NewBrutalSender(uint64_t bps, bool disable_loss_compensation);

}  // namespace quarl::brutal
