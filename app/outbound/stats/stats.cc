#include "app/outbound/stats/stats.h"

#include "common/log/log.h"
#include "common/task/periodic.h"

namespace quarl::stats {
namespace {

int64_t NowMillis() { return clock::UnixMillis(); }

void AddSample(std::atomic<uint64_t>& field, uint64_t sample) {
  uint64_t old = field.load(std::memory_order_relaxed);
  uint64_t next = old == 0 ? sample
                           : static_cast<uint64_t>(0.125 * static_cast<double>(sample) +
                                                   0.875 * static_cast<double>(old));
  field.exchange(next, std::memory_order_relaxed);
}

int64_t Millis(clock::Duration d) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(d).count();
}

}  // namespace

OutboundHandlerStats::OutboundHandlerStats(uint64_t throughput, uint64_t ping)
    : UpCounter(std::make_shared<std::atomic<uint64_t>>(0)),
      DownCounter(std::make_shared<std::atomic<uint64_t>>(0)),
      Interval(NowMillis()),
      Throughput(throughput),
      Ping(ping),
      Time(NowMillis()),
      ActiveTime(std::make_shared<variants::ActiveTime>(NowMillis())) {}

void OutboundHandlerStats::AddThroughput(uint64_t sample) { AddSample(Throughput, sample); }
void OutboundHandlerStats::AddPing(uint64_t sample) { AddSample(Ping, sample); }

std::shared_ptr<OutboundHandlerStats> NewHandlerStats(uint64_t throughput, uint64_t ping) {
  return std::make_shared<OutboundHandlerStats>(throughput, ping);
}

OutStats::OutStats(task::Executor ex) : ex_(std::move(ex)) {}

OutStats::~OutStats() { Close(); }

Error OutStats::Start() {
  if (!task_) {
    // The cleaner uses this object; Close, which the destructor runs too, stops it first.
    task_ = task::NewPeriodicTask(ex_, kCleanInterval, [this] { CleanOldStats(); });
  }
  task_->Start();
  return {};
}

Error OutStats::Close() {
  if (task_) task_->Close();
  return {};
}

std::shared_ptr<OutboundHandlerStats> OutStats::Get(const std::string& tag) {
  std::lock_guard lock(mu_);
  auto& entry = map_[tag];
  if (!entry) entry = NewHandlerStats(0, 0);
  entry->Time.store(NowMillis(), std::memory_order_relaxed);
  return entry;
}

bool OutStats::IsHandlerActive(const std::string& tag) {
  std::lock_guard lock(mu_);
  auto it = map_.find(tag);
  if (it == map_.end()) return false;
  int64_t active = it->second->ActiveTime->load(std::memory_order_relaxed);
  int64_t d = NowMillis() - active;
  if (d >= Millis(kActiveWindow)) {
    log::Debug("handler is not active", log::F("tag", tag), log::F("last_activeTime", active));
    return false;
  }
  return true;
}

std::map<std::string, std::shared_ptr<OutboundHandlerStats>> OutStats::All() const {
  std::lock_guard lock(mu_);
  return map_;
}

void OutStats::CleanOldStats() {
  std::lock_guard lock(mu_);
  const int64_t now = NowMillis();
  const int64_t max_idle = Millis(kMaxIdle);
  for (auto it = map_.begin(); it != map_.end();) {
    bool idle = now - it->second->Time.load(std::memory_order_relaxed) > max_idle &&
                now - it->second->ActiveTime->load(std::memory_order_relaxed) > max_idle;
    it = idle ? map_.erase(it) : std::next(it);
  }
}

}  // namespace quarl::stats
