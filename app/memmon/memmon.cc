#include "app/memmon/memmon.h"

#include "common/log/log.h"
#include "common/task/periodic.h"
#include "common/task/task.h"

#include <malloc.h>

#include <cstdio>
#include <cstring>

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
    if (std::sscanf(line, "VmRSS: %llu kB", &v) == 1) {
      kib = v;
      break;
    }
  }
  std::fclose(f);
  return kib * 1024;
}

}  // namespace

Figures Read() {
  struct mallinfo2 mi = mallinfo2();
  Figures f;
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

Monitor::Monitor(MonitorConfig config, task::Executor ex) : config_(config), ex_(std::move(ex)) {}

Monitor::~Monitor() { Close(); }

Error Monitor::Start() {
  if (sampler_) return {};
  log::Debug("start monitor memory");
  sampler_ = task::NewPeriodicTask(ex_, config_.interval, [] { Log(log::Level::kInfo); });
  sampler_->Start();
  return {};
}

Error Monitor::Close() {
  if (sampler_) sampler_->Close();
  return {};
}

}  // namespace quarl::memmon
