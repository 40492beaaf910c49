#include "transport/congestion/pacer.h"

#include <gtest/gtest.h>

#include "transport/congestion/debug.h"

namespace quarl::congestion {
namespace {

constexpr Time kStart = 5 * kSecond;

TEST(PacerTest, FreshPacerHoldsTenPacketsAndWaitsForTheNext) {
  Pacer p([] { return int64_t{1'000'000}; });
  // 10 × 1280 exceeds the 4000 bytes of 4 ms at this rate.
  EXPECT_EQ(p.Budget(kStart), 12800);
  EXPECT_EQ(p.TimeUntilSend(), 0);
  p.SentPacket(kStart, 12800);
  EXPECT_EQ(p.Budget(kStart), 0);
  EXPECT_EQ(p.TimeUntilSend(), kStart + 1'280'000);
}

TEST(PacerTest, ShortWaitIsRaisedToOneMillisecond) {
  Pacer p([] { return int64_t{1'000'000'000}; });
  ASSERT_EQ(p.MaxBurstSize(), 4'000'000);
  p.SentPacket(kStart, 4'000'000 - 1279);
  EXPECT_EQ(p.Budget(kStart), 1279);
  EXPECT_EQ(p.TimeUntilSend(), kStart + kMillisecond);
}

TEST(PacerTest, RefillNeverExceedsTheBurst) {
  Pacer p([] { return int64_t{1'000'000}; });
  p.SentPacket(kStart, 12800);
  EXPECT_EQ(p.Budget(kStart + kMillisecond), 1000);
  EXPECT_EQ(p.Budget(kStart + 3600 * kSecond), p.MaxBurstSize());
  p.SetMaxDatagramSize(1452);
  EXPECT_EQ(p.MaxBurstSize(), 14520);
}

TEST(PacerTest, HugeRatesAndGapsSaturateInsteadOfWrapping) {
  Pacer p([] { return INT64_MAX; });
  p.SentPacket(1, 1280);
  // The refill of a day at the largest rate does not fit 64 bits: it stands for a full burst.
  EXPECT_EQ(p.Budget(86400 * kSecond), p.MaxBurstSize());
  EXPECT_GT(p.MaxBurstSize(), 0);
  EXPECT_EQ(ClampToInt64(static_cast<__int128>(INT64_MAX) * 4), INT64_MAX);
  EXPECT_EQ(ClampToInt64(-static_cast<__int128>(INT64_MAX) * 4), INT64_MIN);
}

TEST(PacerTest, LimitsGiveSaturatedValues) {
  Pacer fastest([] { return INT64_MAX; });
  // (2^63 - 1) × 4 ms needs more than 64 bits before the division.
  EXPECT_EQ(fastest.MaxBurstSize(), 36'893'488'147'419'103);
  EXPECT_EQ(fastest.Budget(kStart), 36'893'488'147'419'103);
  fastest.SentPacket(kStart, 36'893'488'147'419'103);
  EXPECT_EQ(fastest.Budget(kStart), 0);
  EXPECT_EQ(fastest.TimeUntilSend(), kStart + kMillisecond);
  EXPECT_EQ(fastest.Budget(INT64_MAX), fastest.MaxBurstSize());

  // A datagram that takes longer than the clock runs: never, not a time in the past.
  Pacer slowest([] { return int64_t{1}; });
  slowest.SetMaxDatagramSize(INT64_MAX / 10);
  slowest.SentPacket(kStart, INT64_MAX);
  EXPECT_EQ(slowest.Budget(kStart), 0);
  EXPECT_EQ(slowest.TimeUntilSend(), INT64_MAX);
}

TEST(DebugTextTest, Rates) {
  struct Case {
    uint64_t bps;
    const char* text;
  } rates[] = {{0, "0.00 bps"},
               {999, "999.00 bps"},
               {1000, "1000.00 bps"},
               {1001, "1.00 Kbps"},
               {9453568, "9.45 Mbps"},
               {12'000'000'000, "12.00 Gbps"},
               {5'000'000'000'000'000, "5000000.00 Gbps"}};
  for (const Case& c : rates) EXPECT_EQ(FormatBitRate(c.bps), c.text) << c.bps;
}

TEST(DebugTextTest, EnvironmentFlagForms) {
  const char* var = "QUARL_TEST_CONGESTION_DEBUG_FLAG";
  for (const char* on : {"1", "t", "T", "TRUE", "true", "True"}) {
    setenv(var, on, 1);
    EXPECT_TRUE(EnvDebugFlag(var)) << on;
  }
  for (const char* off : {"0", "yes", "", "tRuE"}) {
    setenv(var, off, 1);
    EXPECT_FALSE(EnvDebugFlag(var)) << off;
  }
  unsetenv(var);
  EXPECT_FALSE(EnvDebugFlag(var));
}

}  // namespace
}  // namespace quarl::congestion
