#pragma once

// Small helpers of the statistic charts: how long ago a point was taken, and the thinning of a
// long series into half as many points.

#include <chrono>
#include <cstdint>
#include <string>
#include <vector>

namespace corvane::home {

using WallTime = std::chrono::system_clock::time_point;

// One point of a chart: a value and the local time it was sampled.
struct SeriesPoint {
  int64_t value = 0;
  WallTime time;
  friend bool operator==(const SeriesPoint&, const SeriesPoint&) = default;
};

// "12s ago", "5m ago", "3h ago" within a day, else the time's "HH:mm" in local time. A time in the
// future (a clock set back) reads as "0s ago".
std::string formatTime(WallTime time, WallTime now);
// The same without " ago": "12s", "5m", "3h", "HH:mm".
std::string formatTimeNoAgo(WallTime time, WallTime now);
// Fewer than three points unchanged; otherwise each consecutive pair becomes one point with the
// pair's mean (rounded half away from zero) at the later point's time, and an odd last point
// stays as it is.
std::vector<SeriesPoint> averageData(const std::vector<SeriesPoint>& points);

}  // namespace corvane::home
