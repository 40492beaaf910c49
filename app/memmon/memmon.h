#pragma once

// The memory figures of the process, logged once per interval while the instance runs at DEBUG
// level, a loopback page that shows them with the live tasks by name, and snapshot files written
// once per excursion above a memory threshold.
//
// The figures are the ones the process has of its own: the C allocator's heap (mallinfo2), the
// resident set (/proc/self/status) and the number of running tasks. A heap snapshot is the
// allocator's own report (malloc_info, XML); a task snapshot is the list of live tasks by name.

#include "common/clock/clock.h"
#include "common/errors/errors.h"
#include "common/log/log.h"
#include "common/task/task.h"

#include <cstdint>
#include <memory>
#include <string>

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

// The report of the C allocator (malloc_info): an XML document of its arenas.
std::string HeapReport();
// The live tasks: a first line "tasks: N", then one line per name with its count, largest first
// ("(unnamed)" for tasks started without a name).
std::string TaskReport();

// Write the reports into the folder `dir` as "heap-YYYYMMDD-HHMMSS.xml" and
// "goroutine-YYYYMMDD-HHMMSS.txt" (local time of the clock), created or truncated with mode 0666
// (less the umask), and log INFO "Heap snapshot saved" / "Goroutine snapshot saved" with the
// field "file". The full file name, or the open or write error. Blocking: file work.
Result<std::string> TakeHeapSnapshot(const std::string& dir);
Result<std::string> TakeGoroutineSnapshot(const std::string& dir);

// Usage below this (22 MiB) ends an excursion: the next one writes snapshots again.
inline constexpr uint64_t kRearmBelow = 23068672;

// What one sample does about the threshold, and the state it keeps between samples.
struct Excursion {
  bool snapshot_written = false;
};
enum class ThresholdAction { kNone, kTrim, kTrimAndSnapshot };
// With `threshold` 0 or no folder nothing happens; above the threshold free heap goes back to the
// system (the runtime's "forced collection"), and the first sample of each excursion also writes
// the snapshots.
ThresholdAction OnSample(Excursion& e, uint64_t usage, uint64_t threshold, bool have_folder);

struct MonitorConfig {
  clock::Duration interval = std::chrono::seconds(1);
  // Where snapshot files go; empty: none are written.
  std::string path;
  // The profiling page's listener, an IP address and a port.
  std::string listen_address = "127.0.0.1:6060";
  // Heap bytes above which an excursion starts; 0: off.
  uint64_t threshold = 0;
};

class PprofServer;

// Ownership: the sampler and the listener run on `ex`; snapshot files are written on the blocking
// pool. Close stops the sampler only: the page keeps serving while the monitor exists (a second
// monitor in the process finds the address taken and serves none), and stops when the monitor is
// destroyed.
class Monitor {
 public:
  Monitor(MonitorConfig config, task::Executor ex);
  ~Monitor();
  Monitor(const Monitor&) = delete;
  Monitor& operator=(const Monitor&) = delete;

  // Starts sampling: one INFO "Memory stats" line per interval. When DEBUG is on, also the page
  // (DEBUG "starting pprof server" with "listen_address"), under "/debug/pprof/": the figures and
  // links, "heap" (HeapReport) and "goroutine" (TaskReport). A listener that cannot start ends
  // without a word. Always succeeds.
  Error Start();
  // Stops sampling. Always succeeds.
  Error Close();
  // A heap snapshot into the configured folder.
  Error TakeHeapSnapshot();

 private:
  // What the sampler reads and keeps, shared with its callback.
  struct SamplerState {
    std::string path;
    uint64_t threshold = 0;
    Excursion excursion;
    task::Executor blocking;  // where heap snapshots are written
  };
  static void Sample(SamplerState& st);

  MonitorConfig config_;
  task::Executor ex_;
  std::shared_ptr<SamplerState> state_;
  std::unique_ptr<task::PeriodicTask> sampler_;
  std::shared_ptr<PprofServer> pprof_;
};

}  // namespace quarl::memmon
