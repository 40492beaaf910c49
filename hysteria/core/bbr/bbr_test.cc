#include "hysteria/core/bbr/bbr.h"

#include <gtest/gtest.h>

#include <deque>
#include <random>
#include <string>
#include <vector>

#include "transport/congestion/testing/fake_rtt.h"

namespace quarl::bbr {
namespace {

using congestion::AckedPacket;
using congestion::kMillisecond;
using congestion::kSecond;
using congestion::LostPacket;

constexpr ByteCount kSize = 1280;

std::unique_ptr<BbrSender> Make(const std::string& profile,
                                std::vector<std::string>* lines = nullptr,
                                std::function<uint32_t()> random = {}) {
  Options o;
  o.debug = lines != nullptr;
  if (lines) o.debug_sink = [lines](std::string_view l) { lines->emplace_back(l); };
  o.random = std::move(random);
  return std::make_unique<BbrSender>(kSize, 32 * kSize, 20000 * kSize, profile, std::move(o));
}

// A bottleneck link: packets leave the sender when its window and pacer allow, cross a queue
// served at `rate` bytes per second, and are acknowledged one propagation delay later. The sender
// always has data, so only the controller limits it.
class Link {
 public:
  Link(BbrSender& s, congestion::testing::FakeRttStats& rtt, int64_t rate,
       congestion::Duration rtt0)
      : s_(s), rtt_(rtt), rate_(rate), prop_(rtt0) {}

  // Sends what the window and the pacer allow up to the next acknowledgement, then takes it; a
  // packet marked by `LoseNext` is reported lost instead.
  void Step() {
    for (;;) {
      while (s_.CanSend(in_flight_) && s_.TimeUntilSend(in_flight_) <= now_) Send();
      congestion::Time next_send =
          s_.CanSend(in_flight_) ? s_.TimeUntilSend(in_flight_) : INT64_MAX;
      congestion::Time next_ack = queue_.empty() ? INT64_MAX : queue_.front().ack_time;
      ASSERT_TRUE(next_send != INT64_MAX || next_ack != INT64_MAX);
      if (next_send < next_ack) {
        now_ = next_send;
        continue;
      }
      break;
    }
    Pending p = queue_.front();
    queue_.pop_front();
    now_ = std::max(now_, p.ack_time);
    congestion::Duration sample = now_ - p.sent;
    rtt_.min = rtt_.min == 0 ? sample : std::min(rtt_.min, sample);
    rtt_.smoothed = sample;
    ByteCount prior = in_flight_;
    in_flight_ -= p.bytes;
    if (p.lost) {
      LostPacket l[] = {{p.number, p.bytes}};
      s_.OnCongestionEventEx(prior, now_, {}, l);
    } else {
      AckedPacket a[] = {{p.number, p.bytes, 0}};
      s_.OnCongestionEventEx(prior, now_, a, {});
    }
  }
  void LoseNext() { lose_next_ = true; }
  congestion::Time Now() const { return now_; }
  ByteCount InFlight() const { return in_flight_; }
  void Advance(congestion::Duration d) { now_ += d; }
  // Packet numbers a test sends by hand after the link's own.
  PacketNumber Reserve(int count) {
    PacketNumber first = next_;
    next_ += count;
    return first;
  }

 private:
  struct Pending {
    PacketNumber number;
    ByteCount bytes;
    congestion::Time sent;
    congestion::Time ack_time;
    bool lost;
  };
  void Send() {
    PacketNumber n = next_++;
    s_.OnPacketSent(now_, in_flight_, n, kSize, true);
    in_flight_ += kSize;
    congestion::Time arrive = std::max(now_ + prop_ / 2, last_delivery_) + kSize * kSecond / rate_;
    last_delivery_ = arrive;
    queue_.push_back({n, kSize, now_, arrive + prop_ / 2, lose_next_});
    lose_next_ = false;
  }

  BbrSender& s_;
  congestion::testing::FakeRttStats& rtt_;
  int64_t rate_;
  congestion::Duration prop_;
  congestion::Time now_ = 1 * kSecond;
  congestion::Time last_delivery_ = 0;
  PacketNumber next_ = 1;
  ByteCount in_flight_ = 0;
  bool lose_next_ = false;
  std::deque<Pending> queue_;
};

TEST(BbrTest, NewSenderWindowsAndRates) {
  auto s = Make("standard");
  EXPECT_EQ(s->InitialCongestionWindow(), 40960);
  EXPECT_EQ(s->MaxCongestionWindow(), 25'600'000);
  EXPECT_EQ(s->MinCongestionWindow(), 5120);
  EXPECT_EQ(s->GetCongestionWindow(), 40960);
  EXPECT_TRUE(s->InSlowStart());
  EXPECT_FALSE(s->InRecovery());
  // 40960 bytes per assumed 100 ms, at the startup gain.
  EXPECT_EQ(s->PacingRate(), 9'453'568u);
  EXPECT_EQ(s->PacerRate(), 1'181'696);
  EXPECT_DOUBLE_EQ(s->PacingGain(), 2.885);
  EXPECT_DOUBLE_EQ(s->CongestionWindowGain(), 2.0);
  // The pacer runs at that rate: its burst is ten packets (4 ms is only 4726 bytes), and the next
  // packet waits for 1280 bytes at 1,181,696 bytes per second.
  constexpr congestion::Time t = 3 * kSecond;
  for (PacketNumber n = 0; n < 10; ++n) {
    ASSERT_TRUE(s->HasPacingBudget(t)) << n;
    s->OnPacketSent(t, n * kSize, n, kSize, true);
  }
  EXPECT_FALSE(s->HasPacingBudget(t));
  EXPECT_EQ(s->TimeUntilSend(10 * kSize), t + 1'083'189);
}

TEST(BbrTest, Profiles) {
  struct Case {
    std::string profile, name;
    int startup_rtts;
    double high_gain;
    bool overshoot;
  } cases[] = {
      {"", "standard", 3, 2.885, false},           {"standard", "standard", 3, 2.885, false},
      {"aggressive", "aggressive", 4, 3.0, false}, {"conservative", "conservative", 2, 2.25, true},
      {"unknown", "unknown", 3, 2.885, false},
  };
  for (const Case& c : cases) {
    std::vector<std::string> lines;
    auto s = Make(c.profile, &lines);
    EXPECT_EQ(s->Profile(), c.name);
    EXPECT_EQ(s->NumStartupRtts(), c.startup_rtts) << c.profile;
    EXPECT_DOUBLE_EQ(s->PacingGain(), c.high_gain) << c.profile;
    EXPECT_EQ(s->DetectOvershooting(), c.overshoot) << c.profile;
    ASSERT_EQ(lines.size(), 2u);
    EXPECT_EQ(lines[0], "Profile: " + c.name);
    EXPECT_EQ(lines[1], "Phase: STARTUP");
  }
}

TEST(BbrTest, FirstProbeBwPhaseIsNeverTheDrainingOne) {
  for (uint32_t draw = 0; draw < 10000; ++draw) {
    int phase = BbrSender::FirstProbeBwPhase(draw);
    ASSERT_NE(phase, 1) << draw;
    ASSERT_GE(phase, 0);
    ASSERT_LT(phase, 8);
  }
  std::mt19937 seeded(42);
  int seen[8] = {};
  for (int i = 0; i < 10000; ++i) {
    ++seen[BbrSender::FirstProbeBwPhase(std::uniform_int_distribution<uint32_t>(0, 9999)(seeded))];
  }
  EXPECT_EQ(seen[1], 0);
  for (int p : {0, 2, 3, 4, 5, 6, 7}) EXPECT_GT(seen[p], 1000) << p;
}

// Runs the path until startup ends; returns the estimate seen at each round start.
std::vector<Bandwidth> RunStartup(BbrSender& s, Link& link) {
  std::vector<Bandwidth> at_round;
  for (int i = 0; i < 20000 && s.GetMode() == Mode::kStartup; ++i) {
    RoundTripCount before = s.RoundTrips();
    link.Step();
    if (s.RoundTrips() != before) at_round.push_back(s.BandwidthEstimate());
  }
  return at_round;
}

TEST(BbrTest, StartupEndsOnFlatRoundsAndDrainsIntoProbeBw) {
  struct Case {
    const char* profile;
    int flat_rounds;
    double probe_bw_cwnd_gain;
  } cases[] = {{"conservative", 2, 1.75}, {"standard", 3, 2.0}, {"aggressive", 4, 2.5}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.profile);
    congestion::testing::FakeRttStats rtt;
    auto s = Make(c.profile, nullptr, [] { return 3u; });
    s->SetRTTStatsProvider(&rtt);
    Link link(*s, rtt, 1'250'000, 100 * kMillisecond);
    std::vector<Bandwidth> at_round = RunStartup(*s, link);
    ASSERT_NE(s->GetMode(), Mode::kStartup);
    EXPECT_TRUE(s->IsAtFullBandwidth());
    // The estimate is the bottleneck's 10 Mbit/s.
    EXPECT_NEAR(static_cast<double>(s->BandwidthEstimate()), 10e6, 1e6);
    // The last rounds of startup grew by less than a quarter over the round before them.
    ASSERT_GT(at_round.size(), static_cast<size_t>(c.flat_rounds));
    Bandwidth growth_point = at_round[at_round.size() - 1 - c.flat_rounds];
    for (size_t k = at_round.size() - c.flat_rounds; k < at_round.size(); ++k) {
      EXPECT_LT(static_cast<double>(at_round[k]), 1.25 * static_cast<double>(growth_point)) << k;
    }
    EXPECT_EQ(s->RoundsWithoutBandwidthGain(), c.flat_rounds);
    // Draining ends once what is in flight fits one bandwidth-delay product.
    for (int k = 0; k < 20000 && s->GetMode() == Mode::kDrain; ++k) link.Step();
    EXPECT_EQ(s->GetMode(), Mode::kProbeBw);
    EXPECT_LE(link.InFlight(), s->TargetCongestionWindow(1) + kSize);
    EXPECT_EQ(s->CycleOffset(), 4);  // the draw of 3, past the draining phase
    EXPECT_DOUBLE_EQ(s->CongestionWindowGain(), c.probe_bw_cwnd_gain);
  }
}

TEST(BbrTest, LossDuringStartupNeverEntersRecovery) {
  congestion::testing::FakeRttStats rtt;
  auto s = Make("standard");
  s->SetRTTStatsProvider(&rtt);
  Link link(*s, rtt, 1'250'000, 100 * kMillisecond);
  for (int i = 0; i < 50; ++i) {
    if (i % 5 == 0) link.LoseNext();
    link.Step();
  }
  EXPECT_EQ(s->GetMode(), Mode::kStartup);
  EXPECT_FALSE(s->InRecovery());
}

TEST(BbrTest, LossAfterFullBandwidthEntersConservationThenLeaves) {
  congestion::testing::FakeRttStats rtt;
  auto s = Make("standard", nullptr, [] { return 0u; });
  s->SetRTTStatsProvider(&rtt);
  Link link(*s, rtt, 1'250'000, 100 * kMillisecond);
  RunStartup(*s, link);
  for (int k = 0; k < 20000 && s->GetMode() != Mode::kProbeBw; ++k) link.Step();
  ASSERT_EQ(s->GetMode(), Mode::kProbeBw);
  // An event with one packet acknowledged and one lost.
  PacketNumber base = link.Reserve(3);
  s->OnPacketSent(link.Now(), 0, base, kSize, true);
  s->OnPacketSent(link.Now(), kSize, base + 1, kSize, true);
  AckedPacket a[] = {{base, kSize, 0}};
  LostPacket l[] = {{base + 1, kSize}};
  s->OnCongestionEventEx(2 * kSize, link.Now() + 100 * kMillisecond, a, l);
  EXPECT_EQ(s->GetRecoveryState(), RecoveryState::kConservation);
  EXPECT_TRUE(s->InRecovery());
  // Nothing is left in flight: the recovery window is the minimum window.
  EXPECT_EQ(s->RecoveryWindow(), s->MinCongestionWindow());
  EXPECT_EQ(s->GetCongestionWindow(), std::min(s->CongestionWindowField(), s->RecoveryWindow()));
  // A later acknowledgement without losses beyond the recovery point ends it.
  s->OnPacketSent(link.Now() + 100 * kMillisecond, 0, base + 2, kSize, true);
  AckedPacket later[] = {{base + 2, kSize, 0}};
  s->OnCongestionEventEx(kSize, link.Now() + 200 * kMillisecond, later, {});
  EXPECT_FALSE(s->InRecovery());
}

TEST(BbrTest, RecoveryWindowStartsFromWhatStaysInFlight) {
  congestion::testing::FakeRttStats rtt;
  auto s = Make("standard", nullptr, [] { return 0u; });
  s->SetRTTStatsProvider(&rtt);
  Link link(*s, rtt, 1'250'000, 100 * kMillisecond);
  RunStartup(*s, link);
  for (int k = 0; k < 20000 && s->GetMode() != Mode::kProbeBw; ++k) link.Step();
  ASSERT_EQ(s->GetMode(), Mode::kProbeBw);
  ASSERT_FALSE(s->InRecovery());
  // Twenty packets out; the first is acknowledged and the second lost: 18 stay in flight.
  PacketNumber base = link.Reserve(22);
  congestion::Time t = link.Now();
  for (int i = 0; i < 20; ++i) s->OnPacketSent(t, i * kSize, base + i, kSize, true);
  AckedPacket a[] = {{base, kSize, 0}};
  LostPacket l[] = {{base + 1, kSize}};
  s->OnCongestionEventEx(20 * kSize, t + 100 * kMillisecond, a, l);
  ASSERT_EQ(s->GetRecoveryState(), RecoveryState::kConservation);
  EXPECT_EQ(s->RecoveryWindow(), 18 * kSize + kSize);
  // The loss extended the round to the last packet sent, so an older packet's acknowledgement
  // keeps conservation; one sent later starts the next round, which turns it into growth: a loss
  // then keeps recovery going, and the window loses what was lost and gains what was
  // acknowledged.
  AckedPacket a2[] = {{base + 2, kSize, 0}};
  s->OnCongestionEventEx(18 * kSize, t + 110 * kMillisecond, a2, {});
  EXPECT_EQ(s->GetRecoveryState(), RecoveryState::kConservation);
  EXPECT_EQ(s->RecoveryWindow(), 19 * kSize);
  s->OnPacketSent(t + 110 * kMillisecond, 17 * kSize, base + 20, kSize, true);
  AckedPacket a3[] = {{base + 20, kSize, 0}};
  LostPacket l3[] = {{base + 3, kSize}};
  s->OnCongestionEventEx(18 * kSize, t + 120 * kMillisecond, a3, l3);
  EXPECT_EQ(s->GetRecoveryState(), RecoveryState::kGrowth);
  EXPECT_EQ(s->RecoveryWindow(), 19 * kSize - kSize + kSize);
  EXPECT_EQ(s->GetCongestionWindow(), std::min(s->CongestionWindowField(), s->RecoveryWindow()));
  // An acknowledgement without loss beyond the last packet sent at the loss ends recovery.
  s->OnPacketSent(t + 120 * kMillisecond, 16 * kSize, base + 21, kSize, true);
  AckedPacket a4[] = {{base + 21, kSize, 0}};
  s->OnCongestionEventEx(17 * kSize, t + 130 * kMillisecond, a4, {});
  EXPECT_FALSE(s->InRecovery());
}

// Forty packets acknowledged in one burst during startup: every one of them arrives beyond what
// the estimate explains. Once as many bytes as the initial window were acknowledged, "standard"
// grows only below its target, while "aggressive" also counts the burst's extra bytes.
TEST(BbrTest, AggressiveStartupCountsAggregatedAcknowledgements) {
  auto run = [](const std::string& profile) {
    congestion::testing::FakeRttStats rtt;
    auto s = Make(profile);
    s->SetRTTStatsProvider(&rtt);
    rtt.min = 100 * kMillisecond;
    rtt.smoothed = 100 * kMillisecond;
    s->OnPacketSent(1000 * kMillisecond, 0, 0, kSize, true);
    AckedPacket first[] = {{0, kSize, 0}};
    s->OnCongestionEventEx(kSize, 1100 * kMillisecond, first, {});
    for (PacketNumber n = 1; n <= 40; ++n) {
      s->OnPacketSent(1256 * kMillisecond, (n - 1) * kSize, n, kSize, true);
    }
    for (PacketNumber n = 1; n <= 40; ++n) {
      AckedPacket a[] = {{n, kSize, 0}};
      s->OnCongestionEventEx((41 - n) * kSize, 1512 * kMillisecond + n * 1000, a, {});
    }
    EXPECT_EQ(s->GetMode(), Mode::kStartup) << profile;
    return s->CongestionWindowField();
  };
  // 31 acknowledgements add to the window before the total reaches 40960 bytes.
  EXPECT_EQ(run("standard"), 40960 + 31 * kSize);
  EXPECT_GT(run("aggressive"), 40960 + 31 * kSize);
}

// On a 1 Mbit/s path the startup rate that the initial window gives (40960 bytes per RTT) is
// above the startup gain times what is measured: a loss then ends the overshoot detection of
// "conservative", which keeps that rate as the floor.
TEST(BbrTest, ConservativeStartupStopsDetectingOvershootAtALoss) {
  for (bool conservative : {true, false}) {
    SCOPED_TRACE(conservative);
    congestion::testing::FakeRttStats rtt;
    auto s = Make(conservative ? "conservative" : "standard");
    s->SetRTTStatsProvider(&rtt);
    Link link(*s, rtt, 125'000, 100 * kMillisecond);
    for (int i = 0; i < 40; ++i) link.Step();
    ASSERT_EQ(s->GetMode(), Mode::kStartup);
    EXPECT_EQ(s->DetectOvershooting(), conservative);
    Bandwidth floor = BandwidthFromDelta(40960, rtt.min);
    EXPECT_EQ(s->PacingRate(), floor);
    EXPECT_GT(s->PacingRate(), s->BandwidthEstimate() * 2.25);
    link.LoseNext();
    for (int i = 0; i < 200 && s->Sampler().TotalBytesLost() == 0; ++i) link.Step();
    ASSERT_GT(s->Sampler().TotalBytesLost(), 0);
    EXPECT_FALSE(s->DetectOvershooting());
    EXPECT_EQ(s->PacingRate(), floor);
    EXPECT_EQ(s->GetMode(), Mode::kStartup);
  }
}

TEST(BbrTest, LossOnlyEventChangesNoRoundOrEstimate) {
  congestion::testing::FakeRttStats rtt;
  auto s = Make("standard");
  s->SetRTTStatsProvider(&rtt);
  Link link(*s, rtt, 1'250'000, 100 * kMillisecond);
  for (int i = 0; i < 200; ++i) link.Step();
  RoundTripCount rounds = s->RoundTrips();
  Bandwidth estimate = s->BandwidthEstimate();
  RecoveryState state = s->GetRecoveryState();
  PacketNumber n = link.Reserve(1);
  s->OnPacketSent(link.Now(), link.InFlight(), n, kSize, true);
  LostPacket l[] = {{n, kSize}};
  s->OnCongestionEventEx(link.InFlight() + kSize, link.Now() + kMillisecond, {}, l);
  EXPECT_EQ(s->RoundTrips(), rounds);
  EXPECT_EQ(s->BandwidthEstimate(), estimate);
  EXPECT_EQ(s->GetRecoveryState(), state);
  // An event with neither list, which the connection never sends, changes nothing at all.
  ByteCount window = s->GetCongestionWindow();
  Bandwidth pacing = s->PacingRate();
  s->OnCongestionEventEx(link.InFlight(), link.Now() + 2 * kMillisecond, {}, {});
  EXPECT_EQ(s->RoundTrips(), rounds);
  EXPECT_EQ(s->GetCongestionWindow(), window);
  EXPECT_EQ(s->PacingRate(), pacing);
}

TEST(BbrTest, ProbeRttAfterTenSecondsWithoutALowerRtt) {
  congestion::testing::FakeRttStats rtt;
  std::vector<std::string> lines;
  auto s = Make("standard", &lines, [] { return 0u; });
  s->SetRTTStatsProvider(&rtt);
  Link link(*s, rtt, 1'250'000, 100 * kMillisecond);
  bool entered = false;
  for (int i = 0; i < 200000 && !entered; ++i) {
    link.Step();
    entered = s->GetMode() == Mode::kProbeRtt;
  }
  ASSERT_TRUE(entered);
  EXPECT_GT(link.Now(), 10 * kSecond);
  EXPECT_EQ(s->GetCongestionWindow(), s->MinCongestionWindow());
  EXPECT_TRUE(s->CanSend(s->MinCongestionWindow() - 1));
  EXPECT_FALSE(s->CanSend(s->MinCongestionWindow()));
  EXPECT_DOUBLE_EQ(s->PacingGain(), 1.0);
  // It ends once a round and 200 ms have passed at the small window.
  for (int i = 0; i < 20000 && s->GetMode() == Mode::kProbeRtt; ++i) link.Step();
  EXPECT_EQ(s->GetMode(), Mode::kProbeBw);
  // Every mode change is announced; entering PROBE_RTT also gives the model's figures, leaving it
  // the minimum RTT that was measured meanwhile.
  std::vector<std::string> want = {
      "Profile: standard",
      "Phase: STARTUP",
      "Phase: DRAIN",
      "Phase: PROBE_BW",
      "BandwidthEstimate: 10.00 Mbps, CongestionWindowGain: 2.00, PacingGain: 1.00, PacingRate: "
      "10.00 Mbps",
      "Phase: PROBE_RTT",
      "MinRTT: 101.024ms",
      "Phase: PROBE_BW",
  };
  EXPECT_EQ(lines, want);
}

TEST(BbrTest, MaxDatagramSizeRescalesTheWindows) {
  std::vector<std::string> lines;
  auto s = Make("standard", &lines);
  s->SetMaxDatagramSize(1452);
  EXPECT_EQ(s->CongestionWindowField(), 46464);  // 1452 × 40960 / 1280
  EXPECT_EQ(s->MinCongestionWindow(), 5808);
  EXPECT_EQ(s->InitialCongestionWindow(), 46464);
  EXPECT_EQ(s->MaxCongestionWindow(), 29'040'000);
  EXPECT_EQ(lines.back(), "Max Datagram Size: 1452");
  // A smaller size is a caller's fault and changes nothing.
  s->SetMaxDatagramSize(1200);
  EXPECT_EQ(s->MinCongestionWindow(), 5808);
  EXPECT_EQ(s->CongestionWindowField(), 46464);
}

TEST(BbrTest, ExtremeRatesAndRttsSaturate) {
  congestion::testing::FakeRttStats rtt;
  rtt.min = 10 * kSecond;
  rtt.smoothed = 10 * kSecond;
  auto s = Make("conservative");
  s->SetRTTStatsProvider(&rtt);
  s->OnPacketSent(1, 0, 1, INT64_MAX / 4, true);
  AckedPacket a[] = {{1, INT64_MAX / 4, 0}};
  s->OnCongestionEventEx(INT64_MAX / 4, 2, a, {});
  EXPECT_GT(s->GetCongestionWindow(), 0);
  EXPECT_GT(s->TargetCongestionWindow(2.885), 0);
  EXPECT_GE(s->PacerRate(), 65536);
  EXPECT_GE(s->TimeUntilSend(0), 0);
}

// Two packets of 2^61 bytes acknowledged 10 s after they left: the estimate is near 3.7 × 10^18
// bit/s, whose bandwidth-delay product at 10 s needs more than 64 bits in the product and whose
// startup windows exceed the largest byte count. Run under UBSan, nothing may wrap.
TEST(BbrTest, RatesAndRttsAtTheLimitsSaturate) {
  constexpr ByteCount kHuge = ByteCount{1} << 61;
  constexpr Bandwidth kEstimate = 3'689'348'814'372'975'440u;  // 2^62 bytes in 10 s + 1 ns
  struct Case {
    const char* profile;
    Bandwidth pacing_rate;  // the startup gain × the estimate
    int64_t pacer_rate;
  } cases[] = {
      {"standard", 10'643'771'329'466'034'176u, 1'330'471'416'183'254'272},
      {"aggressive", 11'068'046'443'118'927'872u, 1'383'505'805'389'865'984},
      {"conservative", 8'301'034'832'339'194'880u, 1'037'629'354'042'399'360},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.profile);
    congestion::testing::FakeRttStats rtt;
    rtt.min = 10 * kSecond;
    rtt.smoothed = 10 * kSecond;
    auto s = Make(c.profile);
    s->SetRTTStatsProvider(&rtt);
    s->OnPacketSent(1 * kSecond, 0, 1, kHuge, true);
    s->OnPacketSent(1 * kSecond + 1, kHuge, 2, kHuge, true);
    AckedPacket first[] = {{1, kHuge, 0}}, second[] = {{2, kHuge, 0}};
    s->OnCongestionEventEx(2 * kHuge, 11 * kSecond, first, {});
    // The aggregation allowance of the second event is nearly 2^62 bytes on top of a startup
    // target that is already the largest count.
    s->OnCongestionEventEx(kHuge, 11 * kSecond + 1, second, {});
    EXPECT_EQ(s->BandwidthEstimate(), kEstimate);
    EXPECT_EQ(s->Sampler().MaxAckHeight(), 2 * kHuge - 461'168'601);
    EXPECT_EQ(BytesFromBandwidthAndTime(kEstimate, 10 * kSecond), 4'611'686'017'966'219'300);
    // The gain is applied in floating point.
    EXPECT_EQ(s->TargetCongestionWindow(1), 4'611'686'017'966'219'264);
    EXPECT_EQ(s->TargetCongestionWindow(2.885), INT64_MAX);
    EXPECT_EQ(s->GetCongestionWindow(), s->MaxCongestionWindow());
    EXPECT_EQ(s->PacingRate(), c.pacing_rate);
    EXPECT_EQ(s->PacerRate(), c.pacer_rate);
    EXPECT_TRUE(s->HasPacingBudget(12 * kSecond));
    EXPECT_TRUE(s->InSlowStart());
  }
}

}  // namespace
}  // namespace quarl::bbr
