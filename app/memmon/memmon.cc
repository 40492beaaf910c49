/*
 * Samples the process's memory use, logs it, and reacts when heap use passes a threshold. Each
 * tick of the periodic task runs Monitor::Sample, which logs the figures, asks OnSample what to
 * do, gives free heap back to the system and may post snapshot writing to the blocking executor.
 * The state kept between samples lives in a shared object that the callback holds, apart from the
 * Monitor itself.
 */
#include "app/memmon/memmon.h"

#include <fcntl.h>
#include <malloc.h>
#include <unistd.h>

#include <boost/asio/post.hpp>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>

#include <fmt/format.h>

#include "app/memmon/pprof.h"
#include "common/log/log.h"
#include "common/task/periodic.h"
#include "common/task/task.h"

namespace quarl::memmon {

namespace {

constexpr uint64_t kMiB = 1048576;

// VmRSS of /proc/self/status, in bytes; 0 when it cannot be read.
uint64_t ResidentBytes() {
  std::FILE* f = std::fopen("/proc/self/status", "re");
  if (!f) return 0;
  char line[256];
  uint64_t kib = 0;
  while (std::fgets(line, sizeof line, f)) {
    unsigned long long v = 0;
    // Only the VmRSS line yields a converted number; the others return 0 and are passed over. The
    // value is in KiB, hence the factor 1024 at the end.
    if (std::sscanf(line, "VmRSS: %llu kB", &v) == 1) {
      kib = v;
      break;
    }
  }
  std::fclose(f);
  return kib * 1024;
}

// The clock's local time as YYYYMMDD-HHMMSS.
std::string Stamp() {
  const std::time_t t = std::chrono::system_clock::to_time_t(clock::WallNow());
  std::tm tm{};
  localtime_r(&t, &tm);
  char out[32];
  std::strftime(out, sizeof out, "%Y%m%d-%H%M%S", &tm);
  return out;
}

Result<std::string> WriteSnapshot(const std::string& dir, const char* prefix, const char* suffix,
                                  const std::string& body) {
  // For example "/tmp/heap-20060102-150405.xml". The stamp counts whole seconds, so a second
  // snapshot of the same kind within one second reuses the name and replaces the first.
  std::string name = fmt::format("{}/{}{}{}", dir, prefix, Stamp(), suffix);
  int fd = ::open(name.c_str(), O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
  if (fd < 0) return Err(errors::New(fmt::format("open {}: {}", name, std::strerror(errno))));
  size_t done = 0;
  while (done < body.size()) {
    // A write may take only part of the data, so `done` moves on by what was accepted; an
    // interrupted call is simply repeated.
    ssize_t n = ::write(fd, body.data() + done, body.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      // Built before the close, which may change errno.
      Error err = errors::New(fmt::format("write {}: {}", name, std::strerror(errno)));
      ::close(fd);
      return Err(err);
    }
    done += size_t(n);
  }
  // Some file systems report a failed write only at close, so its result counts too.
  if (::close(fd) != 0) {
    return Err(errors::New(fmt::format("close {}: {}", name, std::strerror(errno))));
  }
  return name;
}

}  // namespace

std::string HeapReport() {
  char* data = nullptr;
  size_t size = 0;
  std::FILE* f = open_memstream(&data, &size);
  if (!f) return {};
  malloc_info(0, f);
  // `data` and `size` are final only once the stream is closed. The buffer then belongs to the
  // caller, hence the free below.
  std::fclose(f);
  std::string out(data, size);
  std::free(data);
  return out;
}

std::string TaskReport() {
  auto live = task::LiveTasks();
  int64_t total = 0;
  // Summed from the same list that is printed, so the first line agrees with the lines under it.
  for (const auto& t : live) total += t.live;
  std::string out = fmt::format("tasks: {}\n", total);
  for (const auto& t : live) {
    out += fmt::format("{} {}\n", t.live, t.name.empty() ? "(unnamed)" : t.name);
  }
  return out;
}

Result<std::string> TakeHeapSnapshot(const std::string& dir) {
  auto name = WriteSnapshot(dir, "heap-", ".xml", HeapReport());
  if (name) log::Info("Heap snapshot saved", log::F("file", *name));
  return name;
}

Result<std::string> TakeGoroutineSnapshot(const std::string& dir) {
  auto name = WriteSnapshot(dir, "goroutine-", ".txt", TaskReport());
  if (name) log::Info("Goroutine snapshot saved", log::F("file", *name));
  return name;
}

// With a threshold of 50 MiB, samples of 60, 60, 30, 60, 20 and 60 MiB give snapshot, trim,
// nothing, trim, nothing, snapshot: 30 is not low enough to rearm, 20 is. The threshold is tested
// first, so with one of 10 MiB a usage of 15 MiB does not rearm.
ThresholdAction OnSample(Excursion& e, uint64_t usage, uint64_t threshold, bool have_folder) {
  if (threshold != 0 && have_folder && usage > threshold) {
    if (e.snapshot_written) return ThresholdAction::kTrim;
    e.snapshot_written = true;
    return ThresholdAction::kTrimAndSnapshot;
  }
  if (usage < kRearmBelow) e.snapshot_written = false;
  return ThresholdAction::kNone;
}

Figures Read() {
  struct mallinfo2 mi = mallinfo2();
  Figures f;
  // `uordblks` leaves out blocks that were mapped on their own; `hblkhd` adds them.
  f.heap_alloc = mi.uordblks + mi.hblkhd;
  f.heap_idle = mi.fordblks;
  f.resident = ResidentBytes();
  f.tasks = task::Running();
  return f;
}

void Log(log::Level level) {
  if (!log::Enabled(level)) return;
  Figures f = Read();
  log::Default().Log(level, "Memory stats", log::F("HeapAlloc", f.heap_alloc / kMiB),
                     log::F("HeapIdle", f.heap_idle / kMiB), log::F("Sys", f.resident / kMiB),
                     log::F("NumGoroutine", f.tasks));
}

// `state_` is built from the members, not the parameters, because `ex` has been moved from by
// then. This relies on `config_` and `ex_` being declared before it.
Monitor::Monitor(MonitorConfig config, task::Executor ex)
    : config_(config),
      ex_(std::move(ex)),
      state_(std::make_shared<SamplerState>(
          SamplerState{config_.path, config_.threshold, Excursion{}, task::BlockingOf(ex_)})) {}

Monitor::~Monitor() {
  Close();
  if (pprof_) pprof_->Stop();
}

Error Monitor::Start() {
  // `sampler_` stays set after Close, so a later Start does nothing either.
  if (sampler_) return {};
  log::Debug("start monitor memory");
  // The callback captures the shared state and not `this`, so it does not depend on the Monitor's
  // lifetime.
  sampler_ = task::NewPeriodicTask(ex_, config_.interval, [state = state_] { Sample(*state); });
  sampler_->Start();
  if (log::Enabled(log::Level::kDebug)) {
    pprof_ = std::make_shared<PprofServer>(ex_);
    pprof_->Start(config_.listen_address);
  }
  return {};
}

void Monitor::Sample(SamplerState& st) {
  Log(log::Level::kInfo);
  // Read separately from the log line, since the threshold must be checked even when INFO is off.
  const uint64_t usage = Read().heap_alloc;
  ThresholdAction a = OnSample(st.excursion, usage, st.threshold, !st.path.empty());
  if (a == ThresholdAction::kNone) return;
  log::Debug("Memory threshold exceeded, forcing GC");
  malloc_trim(0);
  if (a != ThresholdAction::kTrimAndSnapshot) return;
  // The folder is copied because the work runs later. The excursion is already marked as written,
  // so a failure is logged and not retried before usage falls below kRearmBelow.
  boost::asio::post(st.blocking, [dir = st.path] {
    if (auto heap = memmon::TakeHeapSnapshot(dir); !heap) {
      log::Warn("failed to write heap snapshot", log::Err(heap.error()));
    }
    if (auto tasks = memmon::TakeGoroutineSnapshot(dir); !tasks) {
      log::Warn("failed to write goroutine snapshot", log::Err(tasks.error()));
    }
  });
}

Error Monitor::TakeHeapSnapshot() {
  // The qualification is needed: the bare name would find this member function. The file is
  // written on the calling thread.
  auto name = memmon::TakeHeapSnapshot(config_.path);
  return name ? Error() : name.error();
}

Error Monitor::Close() {
  if (sampler_) sampler_->Close();
  return {};
}

}  // namespace quarl::memmon
