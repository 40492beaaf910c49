#include "transport/congestion/newreno.h"

#include <gtest/gtest.h>

#include "transport/congestion/testing/fake_rtt.h"

namespace quarl::congestion {
namespace {

constexpr Time kStart = 5 * kSecond;

class NewRenoTest : public ::testing::Test {
 protected:
  void SetUp() override {
    rtt.smoothed = 100 * kMillisecond;
    rtt.min = 100 * kMillisecond;
    cc.SetRTTStatsProvider(&rtt);
  }
  // Sends packets [from, to) of 1200 bytes at kStart.
  void Send(PacketNumber from, PacketNumber to) {
    for (PacketNumber n = from; n < to; ++n) {
      cc.OnPacketSent(kStart, in_flight, n, 1200, true);
      in_flight += 1200;
    }
  }
  void Ack(PacketNumber n) {
    cc.OnPacketAcked(n, 1200, in_flight, kStart);
    in_flight -= 1200;
  }
  testing::FakeRttStats rtt;
  NewReno cc;
  ByteCount in_flight = 0;
};

TEST_F(NewRenoTest, StartsWithTheInitialWindowInSlowStart) {
  EXPECT_EQ(cc.GetCongestionWindow(), 12000);  // min(10 * 1200, max(14720, 2400))
  EXPECT_TRUE(cc.InSlowStart());
  EXPECT_FALSE(cc.InRecovery());
  EXPECT_TRUE(cc.CanSend(11999));
  EXPECT_FALSE(cc.CanSend(12000));
}

TEST_F(NewRenoTest, SlowStartGrowsByAckedBytes) {
  Send(0, 10);
  Ack(0);
  Ack(1);
  EXPECT_EQ(cc.GetCongestionWindow(), 12000 + 2400);
}

TEST_F(NewRenoTest, ApplicationLimitedSenderDoesNotGrow) {
  Send(0, 2);  // 2400 in flight, far below half the window
  Ack(0);
  EXPECT_EQ(cc.GetCongestionWindow(), 12000);
}

TEST_F(NewRenoTest, OneReductionPerRoundAndRecoveryEndsWithNewerAck) {
  Send(0, 10);
  cc.OnCongestionEvent(0, 1200, in_flight);
  EXPECT_EQ(cc.GetCongestionWindow(), 6000);
  EXPECT_EQ(cc.SlowStartThreshold(), 6000);
  EXPECT_TRUE(cc.InRecovery());
  EXPECT_FALSE(cc.InSlowStart());
  // A second loss of the same flight is the same event.
  cc.OnCongestionEvent(3, 1200, in_flight);
  EXPECT_EQ(cc.GetCongestionWindow(), 6000);
  // Acks of packets sent before the cut do not grow the window.
  Ack(5);
  EXPECT_EQ(cc.GetCongestionWindow(), 6000);
  // A packet sent after the cut, once acknowledged, ends recovery; the next loss halves again.
  Send(10, 11);
  Ack(10);
  EXPECT_FALSE(cc.InRecovery());
  cc.OnCongestionEvent(10, 1200, in_flight);
  EXPECT_EQ(cc.GetCongestionWindow(), 3000);
  // Never below two packets.
  Send(11, 12);
  Ack(11);
  cc.OnCongestionEvent(11, 1200, 0);
  EXPECT_EQ(cc.GetCongestionWindow(), 2400);
}

TEST_F(NewRenoTest, CongestionAvoidanceAddsOnePacketPerWindow) {
  Send(0, 10);
  cc.OnCongestionEvent(0, 1200, in_flight);  // window 6000
  Send(10, 15);
  // 6000 bytes of acks of new packets add one datagram.
  for (PacketNumber n = 10; n < 15; ++n) {
    cc.OnPacketAcked(n, 1200, 6000, kStart);
  }
  EXPECT_EQ(cc.GetCongestionWindow(), 7200);
}

TEST_F(NewRenoTest, PersistentCongestionCollapsesTheWindow) {
  Send(0, 10);
  cc.OnRetransmissionTimeout(false);
  EXPECT_EQ(cc.GetCongestionWindow(), 12000);
  cc.OnRetransmissionTimeout(true);
  EXPECT_EQ(cc.GetCongestionWindow(), 2400);
  EXPECT_FALSE(cc.InRecovery());
}

TEST_F(NewRenoTest, LargerDatagramsRaiseTheWindowsAndPacer) {
  cc.SetMaxDatagramSize(1000);  // a decrease is ignored
  EXPECT_EQ(cc.MinimumWindow(), 2400);
  cc.SetMaxDatagramSize(1472);
  EXPECT_EQ(cc.GetCongestionWindow(), 14720);
  EXPECT_EQ(cc.MinimumWindow(), 2944);
}

TEST_F(NewRenoTest, PacesAtFiveQuartersOfTheWindowPerRtt) {
  // 12000 bytes per 100 ms, times 5/4.
  EXPECT_EQ(cc.PacingRate(), 150'000);
  rtt.smoothed = 0;  // before a sample: the initial RTT
  EXPECT_EQ(cc.PacingRate(), int64_t(12000) * 5 * kSecond / (NewReno::kInitialRtt * 4));
  rtt.smoothed = 100 * kMillisecond;
  EXPECT_EQ(cc.TimeUntilSend(0), 0);
  EXPECT_TRUE(cc.HasPacingBudget(kStart));
  // The burst (10 packets of the pacer's 1280) goes at once, then the pacer waits.
  for (PacketNumber n = 0; n < 11; ++n) cc.OnPacketSent(kStart, 0, n, 1200, true);
  EXPECT_FALSE(cc.HasPacingBudget(kStart));
  EXPECT_GT(cc.TimeUntilSend(0), kStart);
}

}  // namespace
}  // namespace quarl::congestion
