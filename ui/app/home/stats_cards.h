#pragma once

// What each statistics card shows, computed from the notifier: the number view's text, the
// chart's points and range, and the header's "Max: ". The views draw these and decide nothing.

#include "ui/app/home/chart_helpers.h"
#include "ui/app/home/realtime_speed_notifier.h"
#include "ui/l10n/l10n.h"

#include <optional>
#include <string>
#include <vector>

namespace corvane::home {

enum class StatCard { upload, download, memory, connections };

struct StatCardModel {
  l10n::TextId label;
  // The colour's theme name, and its opacity (the connections card is drawn at 90 %).
  const char* colour;
  double opacity = 1.0;
  const char* icon;
  // "--" when absent; "/s" only after a speed that is there.
  std::string value;
  std::string suffix;
  // The chart: points oldest first, the top of the vertical range (at least 1), and the speed
  // header's "Max: " figure ("--" below 1). Empty points: "No data yet".
  std::vector<SeriesPoint> points;
  double top = 1;
  std::optional<std::string> max;
  // Below 600 a tap opens the expanded chart in a sheet; the memory card always flips.
  bool hasExpanded = true;
};

// `demo`: the fixed figures of the demonstration mode in the number view.
StatCardModel ModelOf(StatCard card, const RealtimeSpeedNotifier& stats, bool demo);
// The text of a point under the pointer: the value, a line break and how long ago.
std::string PointText(StatCard card, const SeriesPoint& p, WallTime now);

}  // namespace corvane::home
