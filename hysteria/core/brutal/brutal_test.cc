#include "hysteria/core/brutal/brutal.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "transport/congestion/testing/fake_rtt.h"

namespace quarl::brutal {
namespace {

using congestion::AckedPacket;
using congestion::kMillisecond;
using congestion::kSecond;
using congestion::LostPacket;

class BrutalTest : public ::testing::Test {
 protected:
  std::unique_ptr<BrutalSender> Make(uint64_t bps, bool disable = false, bool debug = false) {
    Options o;
    o.debug = debug;
    o.debug_sink = [this](std::string_view line) { lines_.emplace_back(line); };
    auto s = std::make_unique<BrutalSender>(bps, disable, std::move(o));
    s->SetRTTStatsProvider(&rtt_);
    return s;
  }
  // One congestion event at `t` with `acks` acknowledged and `losses` lost packets.
  static void Event(BrutalSender& s, congestion::Time t, int acks, int losses) {
    std::vector<AckedPacket> a(static_cast<size_t>(acks), AckedPacket{1, 1280, 0});
    std::vector<LostPacket> l(static_cast<size_t>(losses), LostPacket{1, 1280});
    s.OnCongestionEventEx(0, t, a, l);
  }

  congestion::testing::FakeRttStats rtt_;
  std::vector<std::string> lines_;
};

TEST_F(BrutalTest, AckRateFromTheLastFiveSeconds) {
  struct Case {
    const char* name;
    int acks, losses;
    bool disable;
    double ack_rate;
  } cases[] = {
      {"fewer than 50 packets", 30, 19, false, 1.0},
      {"60 of 100 raised to the floor", 60, 40, false, 0.8},
      {"90 of 100", 90, 10, false, 0.9},
      {"all arrive", 100, 0, false, 1.0},
      {"compensation off", 10, 90, true, 1.0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    rtt_.smoothed = 100 * kMillisecond;
    auto s = Make(1'000'000, c.disable);
    Event(*s, 7 * kSecond, c.acks, c.losses);
    EXPECT_DOUBLE_EQ(s->AckRate(), c.ack_rate);
    EXPECT_EQ(s->PacingRate(), static_cast<int64_t>(1'000'000 / c.ack_rate));
    // Twice the bandwidth-delay product at the raised rate: 2.5 × bps × RTT at the floor.
    EXPECT_EQ(s->GetCongestionWindow(), static_cast<int64_t>(1'000'000 * 0.1 * 2 / c.ack_rate));
  }
}

TEST_F(BrutalTest, WindowFromTheSmoothedRtt) {
  struct Case {
    uint64_t bps;
    congestion::Duration rtt;
    congestion::ByteCount window;
  } cases[] = {
      {1'250'000, 100 * kMillisecond, 250'000},
      {1000, 10 * kMillisecond, 1280},  // 20 bytes, raised to one datagram
      {1'250'000, 0, 10240},            // no sample yet
      {1'250'000, -5, 10240},
      {1'000'000, 1500 * kMillisecond, 3'000'000},
  };
  for (const Case& c : cases) {
    rtt_.smoothed = c.rtt;
    auto s = Make(c.bps);
    EXPECT_EQ(s->GetCongestionWindow(), c.window) << c.bps << " " << c.rtt;
    EXPECT_TRUE(s->CanSend(c.window));
    EXPECT_FALSE(s->CanSend(c.window + 1));
  }
}

TEST_F(BrutalTest, SlotsAddUpWithinASecondAndAreReusedFiveSecondsLater) {
  rtt_.smoothed = 50 * kMillisecond;
  auto s = Make(1'000'000);
  // Two events in second 3 share its slot: 30 + 30 acknowledged, 20 + 20 lost.
  Event(*s, 3 * kSecond + 100 * kMillisecond, 30, 20);
  EXPECT_DOUBLE_EQ(s->AckRate(), 0.8);  // 30/50 = 0.6, raised
  Event(*s, 3 * kSecond + 900 * kMillisecond, 30, 20);
  EXPECT_DOUBLE_EQ(s->AckRate(), 0.8);
  // Second 8 lands in the same slot and replaces its counts: 50 acknowledged alone.
  Event(*s, 8 * kSecond, 50, 0);
  EXPECT_DOUBLE_EQ(s->AckRate(), 1.0);
  // Seconds 4 to 8 count; second 3 has been overwritten.
  Event(*s, 8 * kSecond + 500 * kMillisecond, 40, 10);
  EXPECT_DOUBLE_EQ(s->AckRate(), 0.9);
}

TEST_F(BrutalTest, TimesBeforeTheEpochStayInTheirSlots) {
  rtt_.smoothed = 50 * kMillisecond;
  auto s = Make(1'000'000);
  Event(*s, -3 * kSecond - 1, 60, 40);
  EXPECT_DOUBLE_EQ(s->AckRate(), 0.8);
  Event(*s, -2 * kSecond, 100, 0);
  EXPECT_DOUBLE_EQ(s->AckRate(), 0.8);  // 160 of 200
}

TEST_F(BrutalTest, RateLinesAtMostEveryTwoSeconds) {
  rtt_.smoothed = 20 * kMillisecond;
  auto s = Make(1'000'000, false, true);
  for (int i = 0; i < 100; ++i) Event(*s, 10 * kSecond + i * 100 * kMillisecond, 10, 0);
  // Ten seconds of events: a line at seconds 10, 12, 14, 16 and 18.
  ASSERT_EQ(lines_.size(), 5u);
  EXPECT_EQ(lines_[0], "Not enough samples (total=10, ack=10, loss=0, rtt=20)");
  EXPECT_EQ(lines_[1], "ACK rate: 1.00 (total=210, ack=210, loss=0, rtt=20)");
  lines_.clear();
  s->SetMaxDatagramSize(1452);
  ASSERT_EQ(lines_.size(), 1u);
  EXPECT_EQ(lines_[0], "SetMaxDatagramSize: 1452");
  EXPECT_TRUE(s->HasPacingBudget(30 * kSecond));
}

TEST_F(BrutalTest, LowRateLineAndNoLinesWithoutCompensation) {
  rtt_.smoothed = 20 * kMillisecond;
  auto s = Make(1'000'000, false, true);
  Event(*s, 10 * kSecond, 60, 40);
  ASSERT_EQ(lines_.size(), 1u);
  EXPECT_EQ(lines_[0],
            "ACK rate too low: 0.60, clamped to 0.80 (total=100, ack=60, loss=40, rtt=20)");
  lines_.clear();
  auto off = Make(1'000'000, true, true);
  Event(*off, 10 * kSecond, 60, 40);
  EXPECT_TRUE(lines_.empty());
}

TEST_F(BrutalTest, RatesAtTheLimitsSaturate) {
  rtt_.smoothed = 10 * kSecond;
  auto s = Make(UINT64_MAX);
  EXPECT_GT(s->GetCongestionWindow(), 0);
  EXPECT_GT(s->PacingRate(), 0);
  Event(*s, 1, 10, 90);
  EXPECT_GT(s->GetCongestionWindow(), 0);
  auto zero = Make(0);  // raised to 1 byte per second
  EXPECT_EQ(zero->PacingRate(), 1);
  EXPECT_GT(zero->TimeUntilSend(0), -1);
}

// A client may announce any rate: it is taken as at most 2^53 bytes per second, so that the
// floating-point window and rate stay exact, and the window saturates at the largest count.
TEST_F(BrutalTest, RateAndRttLimitsGiveExactSaturatedValues) {
  constexpr int64_t k2p53 = int64_t{1} << 53;
  struct Case {
    const char* name;
    uint64_t bps;
    congestion::Duration rtt;
    int acks, losses;
    int64_t pacing;
    congestion::ByteCount window;
    int64_t burst;
  } cases[] = {
      {"2^63 - 1, 10 s", INT64_MAX, 10 * kSecond, 0, 0, k2p53, 180'143'985'094'819'840,
       36'028'797'018'963},
      {"2^64 - 1, 10 s, at the loss floor", UINT64_MAX, 10 * kSecond, 60, 40,
       11'258'999'068'426'240, 225'179'981'368'524'800, 45'035'996'273'704},
      {"2^53, longest RTT", uint64_t{1} << 53, INT64_MAX, 0, 0, k2p53, INT64_MAX,
       36'028'797'018'963},
      {"0 taken as 1", 0, 10 * kSecond, 0, 0, 1, 1280, 12800},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    rtt_.smoothed = c.rtt;
    auto s = Make(c.bps);
    if (c.acks + c.losses > 0) Event(*s, 3 * kSecond, c.acks, c.losses);
    EXPECT_EQ(s->PacingRate(), c.pacing);
    EXPECT_EQ(s->GetCongestionWindow(), c.window);
    EXPECT_TRUE(s->CanSend(c.window));
    // The pacer holds 4 ms at the raised rate, or ten packets.
    EXPECT_TRUE(s->HasPacingBudget(4 * kSecond));
    s->OnPacketSent(4 * kSecond, 0, 1, c.burst, true);
    EXPECT_FALSE(s->HasPacingBudget(4 * kSecond));
    EXPECT_GE(s->TimeUntilSend(0), 4 * kSecond + kMillisecond);
  }
}

}  // namespace
}  // namespace quarl::brutal
