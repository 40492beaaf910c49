#pragma once

// The statistics of every outbound handler by tag: byte counters, moving averages of throughput
// and ping, and the times of the last lookup and the last traffic. Selectors ask whether a handler
// carried traffic just now; the control service reads and resets the counters.
//
// An entry's fields are atomic and are updated without the map's lock by the counting wrappers
// and link statistics of every flow. An entry removed while flows still count into it keeps
// counting; the next lookup makes a fresh one under the tag.

#include <atomic>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>

#include "app/dispatcher/linkstats/link_stats.h"
#include "app/dispatcher/variants/variants.h"
#include "common/clock/clock.h"
#include "common/errors/errors.h"
#include "common/lifecycle.h"
#include "common/task/task.h"

namespace quarl::task {
class PeriodicTask;
}  // namespace quarl::task

namespace quarl::stats {

// Times are Unix milliseconds of the injectable clock, the unit the counting wrappers stamp.
class OutboundHandlerStats final : public linkstats::Receiver {
 public:
  OutboundHandlerStats(uint64_t throughput, uint64_t ping);

  // Bytes since `Interval`.
  const std::shared_ptr<std::atomic<uint64_t>> UpCounter;
  const std::shared_ptr<std::atomic<uint64_t>> DownCounter;
  // The start of the current counting interval.
  std::atomic<int64_t> Interval;
  // Moving averages: bytes per second, milliseconds.
  std::atomic<uint64_t> Throughput;
  std::atomic<uint64_t> Ping;
  // The last lookup.
  std::atomic<int64_t> Time;
  // The last traffic.
  const std::shared_ptr<variants::ActiveTime> ActiveTime;

  // The first sample is taken as it is, each later one weighs an eighth. Two samples added at the
  // same moment may lose one: the value is swapped, not compared and swapped.
  void AddThroughput(uint64_t sample) override;
  void AddPing(uint64_t sample) override;
};

std::shared_ptr<OutboundHandlerStats> NewHandlerStats(uint64_t throughput, uint64_t ping);

class OutStats final : public common::Runnable {
 public:
  static constexpr clock::Duration kCleanInterval = std::chrono::seconds(60);
  // Entries neither looked up nor active for longer than this are dropped.
  static constexpr clock::Duration kMaxIdle = std::chrono::seconds(60);
  // A handler is active when it carried traffic less than this ago.
  static constexpr clock::Duration kActiveWindow = std::chrono::seconds(4);

  // The cleaner runs on `ex`.
  explicit OutStats(task::Executor ex);
  ~OutStats() override;

  // Starts the cleaner (every 60 s). Never fails.
  Error Start() override;
  // Stops the cleaner. Never fails.
  Error Close() override;

  // The tag's entry, made when absent; its lookup time is set to now.
  std::shared_ptr<OutboundHandlerStats> Get(const std::string& tag);
  // Whether the tag's handler carried traffic within the last 4 s.
  bool IsHandlerActive(const std::string& tag);
  // A copy of the whole map, for reading every entry.
  std::map<std::string, std::shared_ptr<OutboundHandlerStats>> All() const;

  // Drops the entries neither looked up nor active for more than 60 s.
  void CleanOldStats();

 private:
  const task::Executor ex_;
  mutable std::mutex mu_;
  std::map<std::string, std::shared_ptr<OutboundHandlerStats>> map_;
  std::unique_ptr<task::PeriodicTask> task_;
};

}  // namespace quarl::stats
