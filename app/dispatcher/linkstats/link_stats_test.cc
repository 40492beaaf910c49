#include "app/dispatcher/linkstats/link_stats.h"

#include <gtest/gtest.h>

#include <vector>

#include "common/log/log.h"

namespace quarl::linkstats {
namespace {

using namespace std::chrono_literals;

struct Samples : Receiver {
  void AddPing(uint64_t ms) override { pings.push_back(ms); }
  void AddThroughput(uint64_t bps) override { rates.push_back(bps); }
  std::vector<uint64_t> pings, rates;
};

struct LinkStatsFixture : ::testing::Test {
  clock::ManualTime mt;
  std::shared_ptr<Samples> samples = std::make_shared<Samples>();
  LinkStats stats{Context(), samples, 10240};
};

TEST_F(LinkStatsFixture, PingOncePerLinkFromFirstUplink) {
  stats.UpTraffic(100);
  mt.Advance(120ms);
  stats.UpTraffic(100);  // only the first uplink data counts
  stats.DownTraffic(10);
  mt.Advance(50ms);
  stats.DownTraffic(10);
  ASSERT_EQ(samples->pings.size(), 1u);
  EXPECT_GE(samples->pings[0], 120u);
  EXPECT_LT(samples->pings[0], 130u);
}

TEST_F(LinkStatsFixture, DownlinkFirstRecordsNoPing) {
  stats.DownTraffic(10);
  stats.UpTraffic(10);
  mt.Advance(10ms);
  stats.DownTraffic(10);
  EXPECT_TRUE(samples->pings.empty());
}

TEST_F(LinkStatsFixture, WindowNeedsSizeAndTenMilliseconds) {
  stats.DownTraffic(100000);  // opens the window, not counted
  mt.Advance(5ms);
  stats.DownTraffic(100000);  // enough bytes, too early
  EXPECT_TRUE(samples->rates.empty());
  mt.Advance(5ms);
  stats.DownTraffic(100000);  // 200000 bytes in ~10 ms
  ASSERT_EQ(samples->rates.size(), 1u);
  EXPECT_NEAR(double(samples->rates[0]), 200000 / 0.010, 200000 / 0.010 * 0.05);
  mt.Advance(20ms);
  stats.DownTraffic(5000);  // below size: no sample
  EXPECT_EQ(samples->rates.size(), 1u);
  mt.Advance(20ms);
  stats.DownTraffic(6000);  // 11000 bytes in ~40 ms
  ASSERT_EQ(samples->rates.size(), 2u);
  EXPECT_NEAR(double(samples->rates[1]), 11000 / 0.040, 11000 / 0.040 * 0.05);
}

TEST_F(LinkStatsFixture, PauseAfterSecondChunkEndsMeasurement) {
  stats.DownTraffic(100);
  mt.Advance(1500ms);  // between the first and the second chunk: no effect
  stats.DownTraffic(100);
  mt.Advance(1500ms);  // between the second and the third: the end
  stats.DownTraffic(100000);
  mt.Advance(100ms);
  stats.DownTraffic(100000);
  EXPECT_TRUE(samples->rates.empty());
}

TEST_F(LinkStatsFixture, ImplausibleRateDiscarded) {
  log::Capture capture;
  stats.DownTraffic(1);
  mt.Advance(10ms);
  stats.DownTraffic(uint64_t(2) << 30 << 0);  // ~2 GiB in 10 ms: 200 GiB/s
  EXPECT_TRUE(samples->rates.empty());
  bool logged = false;
  for (auto& l : capture.Lines()) logged |= l.find("throughput sample discarded") != l.npos;
  EXPECT_TRUE(logged);
}

}  // namespace
}  // namespace quarl::linkstats
