#pragma once

// The memory figures of the process, logged once per interval while the instance runs at DEBUG
// level.
//
// The figures are the ones the process has of its own: the C allocator's heap (mallinfo2), the
// resident set (/proc/self/status) and the number of running tasks.

#include "common/clock/clock.h"
#include "common/errors/errors.h"
#include "common/log/log.h"
#include "common/task/task.h"

#include <cstdint>
#include <memory>

namespace quarl::task {
class PeriodicTask;
}  // namespace quarl::task

namespace quarl::memmon {

struct Figures {
  uint64_t heap_alloc = 0;  // bytes of heap blocks in use (small and mapped)
  uint64_t heap_idle = 0;   // free bytes the allocator keeps in its heap
  uint64_t resident = 0;    // resident set of the process, bytes
  int64_t tasks = 0;        // tasks started by task::Spawn that have not ended
};

Figures Read();

// One "Memory stats" line with the figures, in MiB where they are sizes: "HeapAlloc",
// "HeapIdle", "Sys" (the resident set) and "NumGoroutine". The one writer of that line, for the
// monitor and for whoever logs the figures around a costly step; nothing is read when the level
// is off.
void Log(log::Level level = log::Level::kDebug);

struct MonitorConfig {
  clock::Duration interval = std::chrono::seconds(1);
};

class Monitor {
 public:
  // Samples on `ex`.
  Monitor(MonitorConfig config, task::Executor ex);
  ~Monitor();
  Monitor(const Monitor&) = delete;
  Monitor& operator=(const Monitor&) = delete;

  // Starts sampling: one INFO "Memory stats" line per interval. Always succeeds.
  Error Start();
  // Stops sampling. Always succeeds.
  Error Close();

 private:
  MonitorConfig config_;
  task::Executor ex_;
  std::unique_ptr<task::PeriodicTask> sampler_;
};

}  // namespace quarl::memmon
