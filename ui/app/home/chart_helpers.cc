/*
 * Turns a sample's age into a short text and halves a chart series by averaging neighbours. The
 * results depend only on the arguments, except that the clock time also follows the process's time
 * zone.
 */
#include "ui/app/home/chart_helpers.h"

#include <cmath>
#include <ctime>

#include <fmt/format.h>

namespace corvane::home {
namespace {

std::string Format(WallTime time, WallTime now, const char* suffix) {
  using namespace std::chrono;
  const auto d = std::max<system_clock::duration>(now - time, system_clock::duration::zero());
  // The casts cut off and do not round: 119 seconds read as "1m". A clock time from 24 hours on
  // gets no suffix.
  if (d < minutes(1)) return fmt::format("{}s{}", duration_cast<seconds>(d).count(), suffix);
  if (d < hours(1)) return fmt::format("{}m{}", duration_cast<minutes>(d).count(), suffix);
  if (d < hours(24)) return fmt::format("{}h{}", duration_cast<hours>(d).count(), suffix);
  const std::time_t t = system_clock::to_time_t(time);
  std::tm local{};
  localtime_r(&t, &local);
  return fmt::format("{:02}:{:02}", local.tm_hour, local.tm_min);
}

}  // namespace

std::string formatTime(WallTime time, WallTime now) { return Format(time, now, " ago"); }

std::string formatTimeNoAgo(WallTime time, WallTime now) { return Format(time, now, ""); }

std::vector<SeriesPoint> averageData(const std::vector<SeriesPoint>& points) {
  if (points.size() < 3) return points;
  std::vector<SeriesPoint> out;
  out.reserve((points.size() + 1) / 2);
  for (size_t i = 0; i < points.size(); i += 2) {
    // `n` is 2 for a pair and 1 for an odd last point, so `n / 2` below picks the later time of a
    // pair or the lone point's own time.
    const size_t n = std::min<size_t>(2, points.size() - i);
    double sum = 0;
    for (size_t k = 0; k < n; ++k) sum += static_cast<double>(points[i + k].value);
    // std::round rounds halves away from zero.
    const auto mean = static_cast<int64_t>(std::round(sum / static_cast<double>(n)));
    out.push_back({mean, points[i + n / 2].time});
  }
  return out;
}

}  // namespace corvane::home
