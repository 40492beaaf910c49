#include "transport/quic/recovery/recovery.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include <fmt/format.h>

#include "transport/congestion/newreno.h"

namespace quarl::quic::recovery {
namespace {

constexpr Duration kMs = kMillisecond;
constexpr Time kT0 = 10 * congestion::kSecond;

// Writes every call it gets, in order, so a test can compare the whole conversation.
class RecordingController final : public congestion::Controller {
 public:
  explicit RecordingController(std::vector<std::string>* log, std::string name = "")
      : log_(log), name_(std::move(name)) {}
  Time TimeUntilSend(ByteCount) const override { return 0; }
  bool HasPacingBudget(Time) const override { return true; }
  void OnPacketSent(Time, ByteCount in_flight, PacketNumber n, ByteCount bytes, bool) override {
    Log(fmt::format("sent {} inflight={} bytes={}", n, in_flight, bytes));
  }
  bool CanSend(ByteCount) const override { return true; }
  void MaybeExitSlowStart() override { Log("maybe-exit-slow-start"); }
  void OnPacketAcked(PacketNumber n, ByteCount bytes, ByteCount prior, Time) override {
    Log(fmt::format("acked {} bytes={} prior={}", n, bytes, prior));
  }
  void OnCongestionEvent(PacketNumber n, ByteCount bytes, ByteCount prior) override {
    Log(fmt::format("lost {} bytes={} prior={}", n, bytes, prior));
  }
  void OnRetransmissionTimeout(bool r) override { Log(fmt::format("rto {}", r)); }
  void SetMaxDatagramSize(ByteCount s) override { Log(fmt::format("mds {}", s)); }
  bool InSlowStart() const override { return false; }
  bool InRecovery() const override { return false; }
  ByteCount GetCongestionWindow() const override { return 1 << 20; }
  void SetRTTStatsProvider(const congestion::RttStats* s) override {
    stats = s;
    Log("rtt-stats");
  }
  void OnCongestionEventEx(ByteCount prior, Time, std::span<const congestion::AckedPacket> acked,
                           std::span<const congestion::LostPacket> lost) override {
    std::string a, l;
    for (const auto& p : acked) a += fmt::format(" {}", p.number);
    for (const auto& p : lost) l += fmt::format(" {}", p.number);
    Log(fmt::format("ex prior={} acked=[{}] lost=[{}]", prior, a, l));
  }
  const congestion::RttStats* stats = nullptr;

 private:
  void Log(std::string s) { log_->push_back(name_.empty() ? s : name_ + ": " + s); }
  std::vector<std::string>* log_;
  std::string name_;
};

SentPacket Pkt(PacketNumber n, Time t, ByteCount bytes = 1000, bool eliciting = true) {
  return SentPacket{n, t, bytes, eliciting, true};
}

std::vector<wire::AckRange> Acks(std::initializer_list<std::pair<uint64_t, uint64_t>> r) {
  std::vector<wire::AckRange> out;
  for (auto [lo, hi] : r) out.push_back({lo, hi});
  return out;
}

std::vector<PacketNumber> Numbers(const std::vector<SentPacket>& ps) {
  std::vector<PacketNumber> out;
  for (const auto& p : ps) out.push_back(p.number);
  return out;
}

// RFC 9002 section 5.3, sample after sample.
TEST(RttEstimatorTest, FollowsTheEstimatorStepByStep) {
  struct Step {
    Duration latest, ack_delay;
    bool confirmed;
    Duration want_smoothed, want_var, want_min;
  };
  const Step steps[] = {
      // First sample: smoothed = latest, var = latest / 2, the delay ignored.
      {100 * kMs, 50 * kMs, false, 100 * kMs, 50 * kMs, 100 * kMs},
      // 120 - 10 = 110 is above min + delay: adjusted 110.
      // var = 3/4 50 + 1/4 10 = 40; smoothed = 7/8 100 + 1/8 110 = 101.25.
      {120 * kMs, 10 * kMs, false, 101'250'000, 40 * kMs, 100 * kMs},
      // The delay would take the sample below the minimum: not subtracted.
      // var = 3/4 40 + 1/4 |101.25-105| = 30.9375; smoothed = 101.71875.
      {105 * kMs, 10 * kMs, false, 101'718'750, 30'937'500, 100 * kMs},
      // A new minimum.
      {80 * kMs, 0, false, 99'003'906, 28'632'812, 80 * kMs},
      // After confirmation the delay is capped at max_ack_delay (25 ms): 200 - 25 = 175.
      {200 * kMs, 100 * kMs, true, 108'503'417, 40'473'632, 80 * kMs},
  };
  RttEstimator rtt;
  EXPECT_EQ(rtt.SmoothedRtt(), 0);
  EXPECT_EQ(rtt.MinRtt(), 0);
  EXPECT_EQ(rtt.Smoothed(), kInitialRtt);
  EXPECT_EQ(rtt.Variance(), kInitialRtt / 2);
  int i = 0;
  for (const Step& s : steps) {
    SCOPED_TRACE(i++);
    rtt.Update(s.latest, s.ack_delay, s.confirmed, 25 * kMs);
    EXPECT_EQ(rtt.Latest(), s.latest);
    EXPECT_NEAR(double(rtt.SmoothedRtt()), double(s.want_smoothed), 2);
    EXPECT_NEAR(double(rtt.Variance()), double(s.want_var), 2);
    EXPECT_EQ(rtt.MinRtt(), s.want_min);
  }
}

class RecoveryTest : public ::testing::Test {
 protected:
  Recovery MakeRecovery(bool server = true) {
    return Recovery(Recovery::Config{.is_server = server},
                    std::make_unique<RecordingController>(&log));
  }
  std::vector<std::string> log;
};

TEST_F(RecoveryTest, AckSamplesRttFromTheLargestOnly) {
  Recovery r = MakeRecovery();
  r.SetHandshakeConfirmed(kT0);
  r.OnPacketSent(Space::kApp, Pkt(0, kT0));
  r.OnPacketSent(Space::kApp, Pkt(1, kT0 + 10 * kMs));
  // Only packet 0 acknowledged: sample 50 ms.
  auto a = r.OnAckReceived(Space::kApp, Acks({{0, 0}}), 0, kT0 + 50 * kMs);
  ASSERT_TRUE(a);
  EXPECT_TRUE(a->rtt_updated);
  EXPECT_EQ(r.Rtt().Latest(), 50 * kMs);
  // A repeated ACK of the same packet acknowledges nothing new and takes no sample.
  a = r.OnAckReceived(Space::kApp, Acks({{0, 0}}), 0, kT0 + 90 * kMs);
  ASSERT_TRUE(a);
  EXPECT_TRUE(a->acked.empty());
  EXPECT_FALSE(a->rtt_updated);
  EXPECT_EQ(r.Rtt().Latest(), 50 * kMs);
}

TEST_F(RecoveryTest, AckOnlyPacketsTakeNoSample) {
  Recovery r = MakeRecovery();
  r.OnPacketSent(Space::kApp, SentPacket{0, kT0, 50, false, false});
  auto a = r.OnAckReceived(Space::kApp, Acks({{0, 0}}), 0, kT0 + 30 * kMs);
  ASSERT_TRUE(a);
  EXPECT_EQ(Numbers(a->acked), std::vector<PacketNumber>{0});
  EXPECT_FALSE(a->rtt_updated);
  EXPECT_FALSE(r.Rtt().HasSample());
}

TEST_F(RecoveryTest, AckOfUnsentPacketIsAnError) {
  Recovery r = MakeRecovery();
  r.OnPacketSent(Space::kApp, Pkt(0, kT0));
  auto a = r.OnAckReceived(Space::kApp, Acks({{0, 1}}), 0, kT0 + kMs);
  ASSERT_FALSE(a);
  EXPECT_TRUE(errors::Is(a.error(), ErrAckOfUnsentPacket()));
  // In a space where nothing was sent at all.
  a = r.OnAckReceived(Space::kHandshake, Acks({{0, 0}}), 0, kT0 + kMs);
  ASSERT_FALSE(a);
}

// Packet threshold (3) and time threshold (9/8 of max(latest, smoothed)), section 6.1.
TEST_F(RecoveryTest, LossDetectionThresholds) {
  struct Case {
    std::string name;
    int sent;                                        // packets 0..sent-1, 10 ms apart
    std::vector<std::pair<uint64_t, uint64_t>> ack;  // descending, as on the wire
    Duration ack_at;                                 // after kT0
    std::vector<PacketNumber> want_lost;
    Time want_loss_timer;  // 0: the timer is a probe time-out or nothing
  };
  const Case cases[] = {
      // Largest 3 acked: 0 is 3 below it, 1 and 2 are not; 1 and 2 were sent at 10, 20 ms,
      // latest RTT 100 - 30 = 70 ms, loss delay 78.75 ms: 1 is lost by time? 100-78.75 = 21.25:
      // sent 10 and 20 are at or before it.
      {"packet threshold and time", 4, {{3, 3}}, 100 * kMs, {0, 1, 2}, 0},
      // RTT 40 - 30 = 10 ms; loss delay 11.25 ms; 0 lost by threshold, 1 (sent 10) by time
      // (40 - 11.25 = 28.75), 2 (sent 20) too.
      {"short rtt", 4, {{3, 3}}, 40 * kMs, {0, 1, 2}, 0},
      // Largest 2 acked at 120 ms: RTT 100 ms, delay 112.5 ms, cut-off 7.5 ms; 0 is lost,
      // 1 (sent 10) is not and waits for its timer at 10 + 112.5 ms.
      {"time threshold pending", 3, {{2, 2}}, 120 * kMs, {0}, kT0 + 122'500'000},
      // 5 acked at 55 ms (RTT 5 ms): 0..4 are lost, 6 and 7 above the largest never are.
      {"above largest never lost", 8, {{5, 5}}, 55 * kMs, {0, 1, 2, 3, 4}, 0},
      // Gaps inside the ACK: 1 and 3 missing, largest 4 acked at 41 ms, RTT 1 ms, delay
      // max(1.125, 1) ms: everything before 39.875 is lost.
      {"gaps", 5, {{4, 4}, {2, 2}, {0, 0}}, 41 * kMs, {1, 3}, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Recovery r = MakeRecovery();
    r.SetHandshakeConfirmed(kT0);
    for (int i = 0; i < c.sent; ++i) r.OnPacketSent(Space::kApp, Pkt(i, kT0 + i * 10 * kMs));
    std::vector<wire::AckRange> ranges;
    for (auto [lo, hi] : c.ack) ranges.push_back({lo, hi});
    auto a = r.OnAckReceived(Space::kApp, ranges, 0, kT0 + c.ack_at);
    ASSERT_TRUE(a);
    EXPECT_EQ(Numbers(a->lost), c.want_lost);
    if (c.want_loss_timer != 0) {
      EXPECT_EQ(r.LossDetectionDeadline(), c.want_loss_timer);
    }
  }
}

// A packet declared lost by its number that is acknowledged after all shows the path reorders:
// the packet threshold grows past the distance it was declared at, once, and never past its cap.
TEST_F(RecoveryTest, PacketThresholdAdaptsToReordering) {
  Recovery r = MakeRecovery();
  r.SetHandshakeConfirmed(kT0);
  // Packets 1 ms apart; an RTT of 100 ms keeps the time threshold out of the way.
  for (int i = 0; i < 40; ++i) r.OnPacketSent(Space::kApp, Pkt(i, kT0 + i * kMs));
  auto a = r.OnAckReceived(Space::kApp, Acks({{1, 5}}), 0, kT0 + 105 * kMs);
  ASSERT_TRUE(a);
  EXPECT_EQ(Numbers(a->lost), (std::vector<PacketNumber>{0}));
  EXPECT_EQ(r.PacketThreshold(), kPacketThreshold);
  // Packet 0 arrives late: it was declared lost with 5 acknowledged, 6 packets apart.
  a = r.OnAckReceived(Space::kApp, Acks({{0, 6}}), 0, kT0 + 106 * kMs);
  ASSERT_TRUE(a);
  EXPECT_EQ(r.PacketThreshold(), 6);
  // Later ACKs still name packet 0; the threshold stays.
  a = r.OnAckReceived(Space::kApp, Acks({{0, 12}}), 0, kT0 + 112 * kMs);
  ASSERT_TRUE(a);
  EXPECT_EQ(r.PacketThreshold(), 6);
  // 13 is now 5 below 18: not lost any more; 12 below it is.
  a = r.OnAckReceived(Space::kApp, Acks({{19, 19}, {0, 12}}), 0, kT0 + 119 * kMs);
  ASSERT_TRUE(a);
  EXPECT_EQ(Numbers(a->lost), (std::vector<PacketNumber>{13}));
  // 13 comes back late as well: the distance it was declared lost at counts (19 - 13 + 1), not
  // how far the largest acknowledged has moved since.
  a = r.OnAckReceived(Space::kApp, Acks({{19, 39}, {0, 13}}), 0, kT0 + 140 * kMs);
  ASSERT_TRUE(a);
  EXPECT_EQ(r.PacketThreshold(), 7);
  EXPECT_LE(r.PacketThreshold(), kMaxPacketThreshold);
}

// A packet declared lost by the time threshold alone that is acknowledged after all was delayed,
// not lost: the time threshold grows to cover the delay it showed, within its cap, and the next
// loss timer waits that much longer. The packet threshold is not touched.
TEST_F(RecoveryTest, TimeThresholdAdaptsToLateArrivals) {
  struct Case {
    std::string name;
    Duration late_ack_at;  // after kT0, when packet 0 is acknowledged after all
    int want_eighths;
  };
  const Case cases[] = {
      // 130 ms after it was sent, by an RTT of 100 ms: 10.4 eighths, rounded up, plus one.
      {"within the cap", 130 * kMs, 12},
      {"capped at twice the rtt", 900 * kMs, kMaxTimeThresholdEighths},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Recovery r = MakeRecovery();
    r.SetHandshakeConfirmed(kT0);
    r.OnPacketSent(Space::kApp, Pkt(0, kT0));
    r.OnPacketSent(Space::kApp, Pkt(1, kT0 + 10 * kMs));
    r.OnPacketSent(Space::kApp, Pkt(2, kT0 + 20 * kMs));
    // RTT 100 ms, loss delay 112.5 ms: 0 is lost by time, 2 below the largest is not by number.
    auto a = r.OnAckReceived(Space::kApp, Acks({{2, 2}}), 0, kT0 + 120 * kMs);
    ASSERT_TRUE(a);
    ASSERT_EQ(Numbers(a->lost), std::vector<PacketNumber>{0});
    EXPECT_EQ(r.TimeThresholdEighths(), kTimeThresholdEighths);
    a = r.OnAckReceived(Space::kApp, Acks({{0, 2}}), 0, kT0 + c.late_ack_at);
    ASSERT_TRUE(a);
    EXPECT_EQ(r.TimeThresholdEighths(), c.want_eighths);
    EXPECT_EQ(r.PacketThreshold(), kPacketThreshold);
    // Later ACKs naming it again change nothing.
    a = r.OnAckReceived(Space::kApp, Acks({{0, 2}}), 0, kT0 + c.late_ack_at + kMs);
    ASSERT_TRUE(a);
    EXPECT_EQ(r.TimeThresholdEighths(), c.want_eighths);
    // The next gap waits the grown delay: 3 sent at 1000 ms, 4 acknowledged at 1100 ms (RTT
    // still 100 ms), so 3 is due at 1000 + 100 * eighths / 8 ms.
    const Time base = kT0 + 1000 * kMs;
    r.OnPacketSent(Space::kApp, Pkt(3, base));
    r.OnPacketSent(Space::kApp, Pkt(4, base + kMs));
    a = r.OnAckReceived(Space::kApp, Acks({{4, 4}}), 0, base + 101 * kMs);
    ASSERT_TRUE(a);
    EXPECT_TRUE(a->lost.empty());
    EXPECT_EQ(r.LossDetectionDeadline(), base + 100 * kMs * c.want_eighths / 8);
  }
}

TEST_F(RecoveryTest, TimeThresholdTimerDeclaresTheLoss) {
  Recovery r = MakeRecovery();
  r.SetHandshakeConfirmed(kT0);
  r.OnPacketSent(Space::kApp, Pkt(0, kT0));
  r.OnPacketSent(Space::kApp, Pkt(1, kT0 + 10 * kMs));
  r.OnPacketSent(Space::kApp, Pkt(2, kT0 + 20 * kMs));
  ASSERT_TRUE(r.OnAckReceived(Space::kApp, Acks({{2, 2}}), 0, kT0 + 120 * kMs));
  const Time due = r.LossDetectionDeadline();
  ASSERT_EQ(due, kT0 + 122'500'000);
  log.clear();
  TimeoutOutcome t = r.OnLossDetectionTimeout(due);
  EXPECT_EQ(Numbers(t.lost), std::vector<PacketNumber>{1});
  EXPECT_EQ(t.probes, 0);
  EXPECT_EQ(r.BytesInFlight(), 0);
  EXPECT_EQ(log, (std::vector<std::string>{"lost 1 bytes=1000 prior=1000",
                                           "ex prior=1000 acked=[] lost=[ 1]"}));
  // Nothing ack-eliciting left, and a server: no timer.
  EXPECT_EQ(r.LossDetectionDeadline(), 0);
}

TEST_F(RecoveryTest, ProbeTimeoutBacksOffAndResetsOnAck) {
  Recovery r = MakeRecovery();
  r.SetHandshakeConfirmed(kT0);
  r.OnPacketSent(Space::kApp, Pkt(0, kT0));
  ASSERT_TRUE(r.OnAckReceived(Space::kApp, Acks({{0, 0}}), 0, kT0 + 100 * kMs));
  // smoothed 100, var 50: PTO = 100 + 200 + 25 (max_ack_delay) = 325 ms.
  ASSERT_EQ(r.BasePto(), 300 * kMs);
  Time sent = kT0 + 200 * kMs;
  r.OnPacketSent(Space::kApp, Pkt(1, sent));
  const Duration want[] = {325 * kMs, 650 * kMs, 1300 * kMs, 2600 * kMs};
  for (int i = 0; i < 4; ++i) {
    SCOPED_TRACE(i);
    ASSERT_EQ(r.LossDetectionDeadline(), sent + want[i]);
    TimeoutOutcome t = r.OnLossDetectionTimeout(r.LossDetectionDeadline());
    EXPECT_EQ(t.space, Space::kApp);
    EXPECT_EQ(t.probes, 2);
    EXPECT_TRUE(t.lost.empty());
    EXPECT_EQ(r.PtoCount(), i + 1);
  }
  // The probes go out; an ACK of one of them resets the back-off.
  Time probe_time = sent + 4875 * kMs;
  r.OnPacketSent(Space::kApp, Pkt(2, probe_time));
  r.OnPacketSent(Space::kApp, Pkt(3, probe_time));
  ASSERT_TRUE(r.OnAckReceived(Space::kApp, Acks({{3, 3}}), 0, probe_time + 100 * kMs));
  EXPECT_EQ(r.PtoCount(), 0);
}

TEST_F(RecoveryTest, LongBackOffAndHugeSamplesSaturate) {
  Recovery r = MakeRecovery();
  r.SetHandshakeConfirmed(kT0);
  r.OnPacketSent(Space::kApp, Pkt(0, kT0));
  // An ACK held back for ten hours, then one claiming an absurd delay.
  const Duration hours = 36'000 * congestion::kSecond;
  ASSERT_TRUE(r.OnAckReceived(Space::kApp, Acks({{0, 0}}), 0, kT0 + hours));
  r.OnPacketSent(Space::kApp, Pkt(1, kT0 + hours));
  ASSERT_TRUE(r.OnAckReceived(Space::kApp, Acks({{1, 1}}), INT64_MAX / 2, kT0 + 2 * hours));
  EXPECT_GT(r.Rtt().SmoothedRtt(), 0);
  r.OnPacketSent(Space::kApp, Pkt(2, kT0 + 2 * hours));
  // Sixty probe time-outs later the deadline still lies ahead and never wraps.
  Time last = 0;
  for (int i = 0; i < 60; ++i) {
    Time due = r.LossDetectionDeadline();
    ASSERT_GE(due, last);
    ASSERT_GT(due, kT0);
    last = due;
    r.OnLossDetectionTimeout(due);
  }
  EXPECT_GT(r.PersistentCongestionDuration(), 0);
}

TEST_F(RecoveryTest, ApplicationSpaceIsNotProbedBeforeConfirmation) {
  Recovery r = MakeRecovery(/*server=*/false);
  r.SetHasHandshakeKeys(kT0);
  r.OnPacketSent(Space::kHandshake, Pkt(0, kT0 + 5 * kMs));
  r.OnPacketSent(Space::kApp, Pkt(0, kT0));
  // No sample: PTO = 333 + 4 * 166.5 = 999 ms, from the Handshake packet only.
  EXPECT_EQ(r.LossDetectionDeadline(), kT0 + 5 * kMs + 999 * kMs);
  TimeoutOutcome t = r.OnLossDetectionTimeout(r.LossDetectionDeadline());
  EXPECT_EQ(t.space, Space::kHandshake);
}

TEST_F(RecoveryTest, ClientProbesWithNothingInFlightUntilAddressValidated) {
  Recovery r = MakeRecovery(/*server=*/false);
  r.OnPacketSent(Space::kInitial, Pkt(0, kT0));
  ASSERT_TRUE(r.OnAckReceived(Space::kInitial, Acks({{0, 0}}), 0, kT0 + 20 * kMs));
  // Nothing in flight, but the server may be stuck at its amplification limit.
  ASSERT_NE(r.LossDetectionDeadline(), 0);
  TimeoutOutcome t = r.OnLossDetectionTimeout(r.LossDetectionDeadline());
  EXPECT_EQ(t.space, Space::kInitial);
  EXPECT_EQ(t.probes, 1);
  r.SetHasHandshakeKeys(kT0 + 100 * kMs);
  t = r.OnLossDetectionTimeout(r.LossDetectionDeadline());
  EXPECT_EQ(t.space, Space::kHandshake);
  r.SetPeerCompletedAddressValidation(kT0 + 200 * kMs);
  EXPECT_EQ(r.LossDetectionDeadline(), 0);
}

TEST_F(RecoveryTest, AmplificationBlockedServerArmsNoProbe) {
  Recovery r = MakeRecovery();
  r.OnPacketSent(Space::kInitial, Pkt(0, kT0));
  ASSERT_NE(r.LossDetectionDeadline(), 0);
  r.SetAmplificationBlocked(true, kT0);
  EXPECT_EQ(r.LossDetectionDeadline(), 0);
  r.SetAmplificationBlocked(false, kT0);
  EXPECT_NE(r.LossDetectionDeadline(), 0);
}

TEST_F(RecoveryTest, DiscardedSpaceLeavesFlightSilently) {
  Recovery r = MakeRecovery();
  r.OnPacketSent(Space::kInitial, Pkt(0, kT0, 1200));
  r.OnPacketSent(Space::kHandshake, Pkt(0, kT0, 800));
  ASSERT_EQ(r.BytesInFlight(), 2000);
  log.clear();
  r.DiscardSpace(Space::kInitial, kT0);
  EXPECT_EQ(r.BytesInFlight(), 800);
  EXPECT_TRUE(log.empty());
  EXPECT_EQ(r.Outstanding(Space::kInitial), 0u);
  // Late ACKs and sends of that space are ignored.
  EXPECT_TRUE(r.OnAckReceived(Space::kInitial, Acks({{0, 0}}), 0, kT0 + kMs));
  r.OnPacketSent(Space::kInitial, Pkt(1, kT0));
  EXPECT_EQ(r.BytesInFlight(), 800);
}

// Section 7.6: lost ack-eliciting packets spanning more than the persistent-congestion duration,
// all sent after the first RTT sample, with nothing acknowledged between them.
TEST_F(RecoveryTest, PersistentCongestion) {
  struct Case {
    std::string name;
    std::vector<Duration> send_offsets;  // packets 1..n after the sample; a negative one is
                                         // sent before the sample
    std::vector<std::pair<uint64_t, uint64_t>> ack;  // descending
    bool want;
  };
  // The closing ACK at 1600 ms takes a second sample of 99 ms from the last packet: smoothed
  // 99.9, variance 37.8, duration (99.9 + 151.1 + 25) * 3 = 828 ms; packets sent before
  // 1487.5 ms are lost.
  const Case cases[] = {
      {"span above duration", {0, 600 * kMs, 1200 * kMs, 1500 * kMs}, {{4, 4}}, true},
      {"span below duration", {0, 300 * kMs, 600 * kMs, 1500 * kMs}, {{4, 4}}, false},
      // 2 acknowledged breaks the run 1..4 into 1 and 3..4.
      {"acked inside", {0, 600 * kMs, 1200 * kMs, 1300 * kMs, 1500 * kMs}, {{5, 5}, {2, 2}}, false},
      // The first lost packet predates the sample: the run starts at 2 only.
      {"before sample", {-50 * kMs, 600 * kMs, 1200 * kMs, 1500 * kMs}, {{4, 4}}, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    log.clear();
    Recovery r = MakeRecovery();
    r.SetHandshakeConfirmed(kT0);
    r.OnPacketSent(Space::kApp, Pkt(0, kT0));
    const Time sample = kT0 + 100 * kMs;
    PacketNumber n = 1;
    bool sampled = false;
    for (Duration off : c.send_offsets) {
      if (off >= 0 && !sampled) {
        ASSERT_TRUE(r.OnAckReceived(Space::kApp, Acks({{0, 0}}), 0, sample));
        sampled = true;
      }
      r.OnPacketSent(Space::kApp, Pkt(n++, off >= 0 ? sample + kMs + off : sample + off));
    }
    // With the first sample alone (100 ms, variance 50): (100 + 200 + 25) * 3.
    ASSERT_EQ(r.PersistentCongestionDuration(), 975 * kMs);
    std::vector<wire::AckRange> ranges;
    for (auto [lo, hi] : c.ack) ranges.push_back({lo, hi});
    auto a = r.OnAckReceived(Space::kApp, ranges, 0, sample + 1600 * kMs);
    ASSERT_TRUE(a);
    EXPECT_EQ(a->persistent_congestion, c.want);
    EXPECT_EQ(std::count(log.begin(), log.end(), "rto true"), c.want ? 1 : 0);
  }
}

TEST_F(RecoveryTest, PersistentCongestionCollapsesNewRenoToMinimum) {
  Recovery r(Recovery::Config{.is_server = true});
  r.SetHandshakeConfirmed(kT0);
  r.OnPacketSent(Space::kApp, Pkt(0, kT0));
  ASSERT_TRUE(r.OnAckReceived(Space::kApp, Acks({{0, 0}}), 0, kT0 + 100 * kMs));
  const Duration offsets[] = {0, 600 * kMs, 1200 * kMs, 1500 * kMs};
  for (int i = 1; i <= 4; ++i)
    r.OnPacketSent(Space::kApp, Pkt(i, kT0 + 101 * kMs + offsets[i - 1]));
  auto a = r.OnAckReceived(Space::kApp, Acks({{4, 4}}), 0, kT0 + 1700 * kMs);
  ASSERT_TRUE(a);
  ASSERT_TRUE(a->persistent_congestion);
  EXPECT_EQ(r.Controller().GetCongestionWindow(), 2 * 1200);
}

// One scripted trace: what the controller hears, call by call.
TEST_F(RecoveryTest, ControllerCallOrder) {
  Recovery r = MakeRecovery();
  r.SetHandshakeConfirmed(kT0);
  ASSERT_EQ(log, std::vector<std::string>{"rtt-stats"});
  log.clear();
  for (int i = 0; i < 6; ++i) r.OnPacketSent(Space::kApp, Pkt(i, kT0 + i * kMs, 1000 + i));
  // An ACK-only packet is tracked but never reaches the controller.
  r.OnPacketSent(Space::kApp, SentPacket{6, kT0 + 6 * kMs, 40, false, false});
  r.OnPacketSent(Space::kApp, Pkt(7, kT0 + 7 * kMs, 1007));
  // ACK 4..5 and 7: 0 and 1 lost by the packet threshold, 2 and 3 wait on the time threshold.
  ASSERT_TRUE(r.OnAckReceived(Space::kApp, Acks({{7, 7}, {4, 5}}), 0, kT0 + 50 * kMs));
  r.SetMaxDatagramSize(1100);  // a decrease never reaches the controller
  r.SetMaxDatagramSize(1400);
  const std::vector<std::string> want = {
      "sent 0 inflight=0 bytes=1000",
      "sent 1 inflight=1000 bytes=1001",
      "sent 2 inflight=2001 bytes=1002",
      "sent 3 inflight=3003 bytes=1003",
      "sent 4 inflight=4006 bytes=1004",
      "sent 5 inflight=5010 bytes=1005",
      "sent 7 inflight=6015 bytes=1007",
      "maybe-exit-slow-start",
      "lost 0 bytes=1000 prior=7022",
      "lost 1 bytes=1001 prior=7022",
      "lost 2 bytes=1002 prior=7022",
      "lost 3 bytes=1003 prior=7022",
      "acked 4 bytes=1004 prior=7022",
      "acked 5 bytes=1005 prior=7022",
      "acked 7 bytes=1007 prior=7022",
      "ex prior=7022 acked=[ 4 5 7] lost=[ 0 1 2 3]",
      "mds 1400",
  };
  EXPECT_EQ(log, want);
  EXPECT_EQ(r.BytesInFlight(), 0);
}

TEST_F(RecoveryTest, ControllerReplacedMidTrace) {
  Recovery r = MakeRecovery();
  r.SetHandshakeConfirmed(kT0);
  for (int i = 0; i < 4; ++i) r.OnPacketSent(Space::kApp, Pkt(i, kT0 + i * kMs));
  ASSERT_TRUE(r.OnAckReceived(Space::kApp, Acks({{0, 1}}), 0, kT0 + 40 * kMs));
  std::vector<std::string> second;
  auto next = std::make_unique<RecordingController>(&second);
  RecordingController* raw = next.get();
  r.SetController(std::move(next));
  EXPECT_EQ(raw->stats, &r.Rtt());
  EXPECT_EQ(raw->stats->SmoothedRtt(), r.Rtt().SmoothedRtt());
  r.OnPacketSent(Space::kApp, Pkt(4, kT0 + 50 * kMs));
  ASSERT_TRUE(r.OnAckReceived(Space::kApp, Acks({{2, 4}}), 0, kT0 + 90 * kMs));
  const std::vector<std::string> want = {
      "rtt-stats",
      "sent 4 inflight=2000 bytes=1000",
      "maybe-exit-slow-start",
      "acked 2 bytes=1000 prior=3000",
      "acked 3 bytes=1000 prior=3000",
      "acked 4 bytes=1000 prior=3000",
      "ex prior=3000 acked=[ 2 3 4] lost=[]",
  };
  EXPECT_EQ(second, want);
}

}  // namespace
}  // namespace quarl::quic::recovery
