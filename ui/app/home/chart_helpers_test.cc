/*
 * Checks the age texts at their unit boundaries and the thinning of short, odd and negative series
 * against fixed tables.
 */
#include "ui/app/home/chart_helpers.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <ctime>
#include <vector>

namespace corvane::home {
namespace {

TEST(ChartHelpersTest, FormatTime) {
  // The clock times in the table are in UTC, and tzset makes the C library take up the changed
  // variable. With `now` at 22:13:20, 25 hours earlier is 21:13 on the day before.
  setenv("TZ", "UTC", 1);
  tzset();
  using namespace std::chrono;
  // 2023-11-14 22:13:20 UTC
  const WallTime now = WallTime(seconds(1700000000));
  struct Case {
    system_clock::duration ago;
    std::string with_ago, without;
  };
  const std::vector<Case> cases = {
      {seconds(0), "0s ago", "0s"},
      {seconds(59), "59s ago", "59s"},
      {seconds(60), "1m ago", "1m"},
      {minutes(61), "1h ago", "1h"},
      {hours(23) + minutes(59), "23h ago", "23h"},
      {hours(25), "21:13", "21:13"},
      {hours(25) + minutes(8), "21:05", "21:05"},
      {-seconds(5), "0s ago", "0s"},  // a clock set back
  };
  for (const Case& c : cases) {
    EXPECT_EQ(formatTime(now - c.ago, now), c.with_ago);
    EXPECT_EQ(formatTimeNoAgo(now - c.ago, now), c.without);
  }
}

TEST(ChartHelpersTest, AverageDataThinsPairs) {
  const WallTime t0{};
  // Point k lies k seconds after `t0`, so an expected time shows which input point it came from:
  // {1, 2, 3} gives 1.5, rounded to 2, at the time of point 1, then point 2 alone.
  auto at = [&](int k) { return t0 + std::chrono::seconds(k); };
  auto points = [&](std::vector<int64_t> values) {
    std::vector<SeriesPoint> out;
    for (size_t k = 0; k < values.size(); ++k) out.push_back({values[k], at(static_cast<int>(k))});
    return out;
  };
  struct Case {
    std::vector<int64_t> in;
    std::vector<SeriesPoint> want;
  };
  const std::vector<Case> cases = {
      {{}, {}},
      {{4, 9}, {{4, at(0)}, {9, at(1)}}},
      {{1, 2, 3}, {{2, at(1)}, {3, at(2)}}},
      {{1, 2, 3, 4, 5}, {{2, at(1)}, {4, at(3)}, {5, at(4)}}},
      {{-1, -2, 10, 10}, {{-2, at(1)}, {10, at(3)}}},  // -1.5 rounds away from zero
  };
  for (const Case& c : cases) EXPECT_EQ(averageData(points(c.in)), c.want);
}

}  // namespace
}  // namespace corvane::home
