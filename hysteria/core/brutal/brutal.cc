/*
 * Sends at a fixed byte rate divided by the measured share of packets that arrive. Congestion
 * events add acknowledged and lost counts to per-second slots, and UpdateAckRate turns these into
 * ack_rate_. The pacing rate and the congestion window are computed from it on demand, so both
 * follow a new value without further bookkeeping. Sent bytes are charged to the pacer, which asks
 * for the rate through a callback. Until an RTT provider is set and reports a positive value, the
 * window is a fixed size.
 */
#include "hysteria/core/brutal/brutal.h"

#include <fmt/format.h>

#include <algorithm>
#include <cmath>

namespace quarl::brutal {
namespace {

// Must equal the length of slots_, which the header writes as a literal 5, since slot indexes are
// taken modulo this value.
constexpr int kSlots = 5;
constexpr uint64_t kMinSamples = 50;
constexpr double kMinAckRate = 0.8;
constexpr double kWindowMultiplier = 2;
constexpr ByteCount kWindowWithoutRtt = 10240;
constexpr int64_t kPrintInterval = 2;                 // seconds
constexpr double kMaxExactRate = 9007199254740992.0;  // 2^53

double ClampRate(uint64_t bps) { return std::clamp(static_cast<double>(bps), 1.0, kMaxExactRate); }

// A floating-point count truncated to bytes, saturated at the largest signed 64-bit value.
ByteCount TruncateBytes(double v) {
  // The literal rounds to 2^63, the first value the signed type cannot hold; converting such a
  // double would be undefined. The negated test also catches NaN.
  if (!(v < 9223372036854775807.0)) return INT64_MAX;
  return v <= 0 ? 0 : static_cast<ByteCount>(v);
}

}  // namespace

// The pacer's callback captures this, so the sender has to stay at one address for as long as the
// pacer may call it.
BrutalSender::BrutalSender(uint64_t bps, bool disable_loss_compensation, Options options)
    : bps_(ClampRate(bps)),
      pacer_([this] { return PacingRate(); }),
      disable_loss_compensation_(disable_loss_compensation),
      debug_(options.debug),
      debug_sink_(options.debug_sink ? std::move(options.debug_sink)
                                     : congestion::StdoutDebugSink("BrutalSender")) {}

int64_t BrutalSender::PacingRate() const { return TruncateBytes(bps_ / ack_rate_); }

Duration BrutalSender::SmoothedRtt() const {
  return rtt_stats_ != nullptr ? rtt_stats_->SmoothedRtt() : 0;
}

Time BrutalSender::TimeUntilSend(ByteCount) const { return pacer_.TimeUntilSend(); }

// Sending waits until the pacer can afford a whole datagram of the current maximum size, even if
// the next packet is smaller.
bool BrutalSender::HasPacingBudget(Time now) const {
  return pacer_.Budget(now) >= max_datagram_size_;
}

void BrutalSender::OnPacketSent(Time sent_time, ByteCount, PacketNumber, ByteCount bytes, bool) {
  pacer_.SentPacket(sent_time, bytes);
}

bool BrutalSender::CanSend(ByteCount bytes_in_flight) const {
  return bytes_in_flight <= GetCongestionWindow();
}

ByteCount BrutalSender::GetCongestionWindow() const {
  Duration rtt = SmoothedRtt();
  if (rtt <= 0) return kWindowWithoutRtt;
  // Whole seconds and the remainder are converted separately: 1500 ms becomes 1 + 0.5, which at
  // 1,000,000 bytes per second and no loss gives a window of 3,000,000.
  double seconds = static_cast<double>(rtt / congestion::kSecond) +
                   static_cast<double>(rtt % congestion::kSecond) / 1e9;
  ByteCount window = TruncateBytes(bps_ * seconds * kWindowMultiplier / ack_rate_);
  // 1000 bytes per second over 10 ms gives only 20 bytes, so the window is raised to one datagram.
  return std::max(window, max_datagram_size_);
}

void BrutalSender::SetMaxDatagramSize(ByteCount size) {
  max_datagram_size_ = size;
  pacer_.SetMaxDatagramSize(size);
  if (debug_) Debug(fmt::format("SetMaxDatagramSize: {}", size));
}

void BrutalSender::OnCongestionEventEx(ByteCount, Time event_time,
                                       std::span<const congestion::AckedPacket> acked,
                                       std::span<const congestion::LostPacket> lost) {
  int64_t second = event_time / congestion::kSecond;
  // Times before the clock's epoch do not occur; the slot stays in range even so.
  PacketInfo& slot = slots_[static_cast<size_t>((second % kSlots + kSlots) % kSlots)];
  // Second 8 maps to slot 3; if that still holds second 3, the old counts are replaced rather than
  // added to.
  if (slot.timestamp == second) {
    slot.ack_count += acked.size();
    slot.loss_count += lost.size();
  } else {
    slot = {second, acked.size(), lost.size()};
  }
  UpdateAckRate(second);
}

void BrutalSender::UpdateAckRate(int64_t second) {
  if (disable_loss_compensation_) {
    ack_rate_ = 1.0;
    return;
  }
  uint64_t ack = 0;
  uint64_t loss = 0;
  for (const PacketInfo& slot : slots_) {
    // Second - 5 would pass this test, but it shares the current second's slot, which the caller
    // has already overwritten.
    if (slot.timestamp >= second - kSlots) {
      ack += slot.ack_count;
      loss += slot.loss_count;
    }
  }
  uint64_t total = ack + loss;
  // The line is formatted only when one is due: an event otherwise allocates nothing.
  bool due = debug_ && second - last_ack_print_timestamp_ >= kPrintInterval;
  if (due) last_ack_print_timestamp_ = second;
  int64_t rtt_ms = due ? SmoothedRtt() / congestion::kMillisecond : 0;
  // Also covers a total of zero, so the division below is always defined. With 30 acknowledged and
  // 19 lost, the total of 49 still counts as no loss.
  if (total < kMinSamples) {
    ack_rate_ = 1.0;
    if (due) {
      Debug(fmt::format("Not enough samples (total={}, ack={}, loss={}, rtt={})", total, ack, loss,
                        rtt_ms));
    }
    return;
  }
  double rate = static_cast<double>(ack) / static_cast<double>(total);
  // 60 of 100 gives 0.6, held at 0.8, so a rate of 1,000,000 is paced at 1,250,000 and no higher.
  if (rate < kMinAckRate) {
    ack_rate_ = kMinAckRate;
    if (due) {
      Debug(fmt::format(
          "ACK rate too low: {:.2f}, clamped to {:.2f} (total={}, ack={}, loss={}, rtt={})", rate,
          kMinAckRate, total, ack, loss, rtt_ms));
    }
    return;
  }
  ack_rate_ = rate;
  if (due) {
    Debug(fmt::format("ACK rate: {:.2f} (total={}, ack={}, loss={}, rtt={})", rate, total, ack,
                      loss, rtt_ms));
  }
}

void BrutalSender::Debug(std::string_view line) const { debug_sink_(line); }

std::unique_ptr<BrutalSender> NewBrutalSender(uint64_t bps, bool disable_loss_compensation) {
  // The sink stays empty here, which makes the constructor choose standard output.
  Options options;
  options.debug = congestion::EnvDebugFlag("HYSTERIA_BRUTAL_DEBUG");
  return std::make_unique<BrutalSender>(bps, disable_loss_compensation, std::move(options));
}

}  // namespace quarl::brutal
