#pragma once

// The one holder of every live figure of the dashboard: upload and download speed, open
// connections, the core's memory, and the nodes carrying traffic now. It reads the core's
// statistics stream only while the core is connected and a statistics card is on screen, keeps
// the last 100 samples of four series for the charts and turns the core's node tags into display
// records. The sampling period lives here for the run (3 s at start, never stored).
//
// Loop thread only. Samples are handled as they arrive; one that looks up new nodes may finish
// after a later one, and the node list that finishes last is shown. A disconnect empties every
// figure, and a sample still waiting for the database then adds nothing.

#include "ui/app/home/chart_helpers.h"
#include "ui/app/home/stats_core.h"
#include "ui/common/circular_buffer.h"
#include "ui/data/outbound_types/outbound_types.h"
#include "ui/runtime/holders.h"

#include <sigc++/connection.h>

#include <cstdint>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <vector>

namespace corvane::home {

using Series = common::CircularBuffer<SeriesPoint>;

class RealtimeSpeedNotifier final : public runtime::Notifier {
 public:
  static constexpr size_t kSeriesCapacity = 100;
  static constexpr int kDefaultInterval = 3;

  RealtimeSpeedNotifier(runtime::Loop& loop, StatsCore& core);
  ~RealtimeSpeedNotifier() override;

  // Clamped to 1..60. A new period restarts an open stream (when it is still wanted).
  runtime::Task<void> setSampleIntervalSeconds(int seconds);
  // Whether any statistics card is on screen; the stream is open only while one is.
  void setStatsWidgetsVisible(bool visible);
  // Ten sample figures one second apart, as the demonstration mode shows them.
  void demo();
  void dispose();

  const std::optional<int64_t>& uploadSpeed() const { return upload_speed_; }
  const std::optional<int64_t>& downloadSpeed() const { return download_speed_; }
  const std::optional<int64_t>& memory() const { return memory_; }
  const std::optional<int64_t>& connections() const { return connections_; }
  const Series& uploadSeries() const { return upload_series_; }
  const Series& downloadSeries() const { return download_series_; }
  const Series& memorySeries() const { return memory_series_; }
  const Series& connectionsSeries() const { return connections_series_; }
  const std::vector<outbound::NodeInfo>& activeNodes() const { return active_nodes_; }
  int sampleIntervalSeconds() const { return interval_; }
  bool statsWidgetsVisible() const { return visible_; }
  const std::map<std::string, std::set<std::string>>& selectedHandlers() const {
    return selected_handlers_;
  }
  const std::set<std::string>& outboundTags() const { return outbound_tags_; }
  bool StreamOpen() const { return stream_ != nullptr; }

  // One sample of the core (public for the demonstration data and for tests).
  runtime::Task<void> process(kivo::grpcservice::StatsResponse sample);

 private:
  void OnStatus(tm::QuarlStatus status);
  runtime::Task<void> OnConnected();
  runtime::Task<void> StartStream();
  void CancelStream();
  void OnStreamEnd(uint64_t generation);
  runtime::Task<void> FetchOutboundTags();
  runtime::Task<void> FetchSelectedHandlers();
  runtime::Task<void> Demo();
  bool IsActive(const std::string& tag) const;

  StatsCore& core_;
  std::optional<int64_t> upload_speed_;
  std::optional<int64_t> download_speed_;
  std::optional<int64_t> memory_;
  std::optional<int64_t> connections_;
  Series upload_series_{kSeriesCapacity};
  Series download_series_{kSeriesCapacity};
  Series memory_series_{kSeriesCapacity};
  Series connections_series_{kSeriesCapacity};
  std::vector<outbound::NodeInfo> active_nodes_;
  int interval_ = kDefaultInterval;
  bool visible_ = true;
  std::map<std::string, std::set<std::string>> selected_handlers_;
  std::set<std::string> outbound_tags_;
  StatsStream stream_;
  bool opening_ = false;
  uint64_t generation_ = 0;
  // Moves on at each disconnect: a sample that was waiting then adds nothing.
  uint64_t epoch_ = 0;
  bool disposed_ = false;
  sigc::connection status_conn_;
  sigc::connection in_use_conn_;
  sigc::connection stream_values_;
  sigc::connection stream_done_;
  sigc::connection stream_error_;
};

}  // namespace corvane::home
