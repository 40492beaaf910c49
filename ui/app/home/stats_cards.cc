/*
 * Builds a card's display model from the notifier's current figures and series. ModelOf copies the
 * series into plain points, takes the vertical range from their largest value and formats the
 * number, while PointText formats a single point. Nothing is kept between calls, so a model shows
 * the moment it was made.
 */
#include "ui/app/home/stats_cards.h"

#include "ui/common/validators.h"

#include <algorithm>

namespace corvane::home {
namespace {

std::vector<SeriesPoint> Points(const Series& s) { return {s.begin(), s.end()}; }

int64_t Largest(const std::vector<SeriesPoint>& points) {
  // Starting at 0 gives an empty series a largest value of 0, which the callers raise to a range
  // of at least 1.
  int64_t top = 0;
  for (const SeriesPoint& p : points) top = std::max(top, p.value);
  return top;
}

}  // namespace

StatCardModel ModelOf(StatCard card, const RealtimeSpeedNotifier& stats, bool demo) {
  StatCardModel m{};
  std::optional<int64_t> current;
  switch (card) {
    case StatCard::upload:
    case StatCard::download: {
      const bool up = card == StatCard::upload;
      m.label = up ? l10n::TextId::kHomeUpload : l10n::TextId::kHomeDownload;
      m.colour = up ? "kivo_series_upload" : "kivo_series_download";
      m.icon = up ? "go-up-symbolic" : "go-down-symbolic";
      // The demonstration replaces just the number; the points and the maximum still come from the
      // series.
      current = demo ? std::optional<int64_t>(up ? 100000 : 10000000)
                     : (up ? stats.uploadSpeed() : stats.downloadSpeed());
      m.points = Points(up ? stats.uploadSeries() : stats.downloadSeries());
      const int64_t largest = Largest(m.points);
      m.top = std::max<double>(1, static_cast<double>(largest));
      m.max = largest < 1 ? std::string("--") : common::bytesToReadable(largest);
      m.value = current ? common::bytesToReadable(*current) : "--";
      if (current) m.suffix = "/s";
      return m;
    }
    case StatCard::memory: {
      m.label = l10n::TextId::kHomeMemory;
      m.colour = "kivo_series_memory";
      m.icon = "drive-harddisk-solidstate-symbolic";
      m.hasExpanded = false;
      current = demo ? std::optional<int64_t>(10000000) : stats.memory();
      m.value = current ? common::bytesToReadable(*current) : "--";
      m.points = averageData(Points(stats.memorySeries()));
      // The range follows the averaged points, not the raw ones, with a tenth of headroom: a
      // largest value of 1000 gives a top of 1100.
      m.top = std::max(1.0, 1.1 * static_cast<double>(Largest(m.points)));
      return m;
    }
    case StatCard::connections: {
      m.label = l10n::TextId::kHomeConnections;
      m.colour = "kivo_series_connections";
      m.opacity = 0.9;
      m.icon = "network-workgroup-symbolic";
      m.value = demo ? "37" : (stats.connections() ? std::to_string(*stats.connections()) : "--");
      m.points = Points(stats.connectionsSeries());
      m.top = std::max<double>(1, static_cast<double>(Largest(m.points)));
      return m;
    }
  }
  return m;
}

std::string PointText(StatCard card, const SeriesPoint& p, WallTime now) {
  // Connections are a plain count; the other cards' values are bytes, and a speed gets no "/s"
  // here.
  const std::string value =
      card == StatCard::connections ? std::to_string(p.value) : common::bytesToReadable(p.value);
  return value + "\n" + formatTime(p.time, now);
}

}  // namespace corvane::home
