// The live tasks by name. Each thread counts into a shard of its own, so that starting and ending
// tasks on different loops never wait on one lock; a task that starts on one thread and ends on
// another leaves +1 in one shard and -1 in the other, which the sum settles. Shards outlive their
// threads for that reason, and there are only as many as threads ever started a task.

#include <algorithm>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "common/task/task.h"

namespace quarl::task {

namespace {

struct NameHash {
  using is_transparent = void;
  size_t operator()(std::string_view s) const noexcept { return std::hash<std::string_view>{}(s); }
};

struct Shard {
  std::mutex mu;
  std::unordered_map<std::string, int64_t, NameHash, std::equal_to<>> counts;
};

std::mutex g_shards_mu;
std::vector<std::shared_ptr<Shard>>& Shards() {
  static auto* shards = new std::vector<std::shared_ptr<Shard>>();  // lives as long as any thread
  return *shards;
}

Shard& ThisThreadShard() {
  thread_local std::shared_ptr<Shard> shard = [] {
    auto s = std::make_shared<Shard>();
    std::lock_guard lock(g_shards_mu);
    Shards().push_back(s);
    return s;
  }();
  return *shard;
}

}  // namespace

namespace detail {

void CountTask(std::string_view name, int64_t delta) noexcept {
  try {
    Shard& s = ThisThreadShard();
    std::lock_guard lock(s.mu);
    auto it = s.counts.find(name);
    if (it == s.counts.end()) it = s.counts.emplace(std::string(name), 0).first;
    it->second += delta;
  } catch (...) {
    // Out of memory for a name: the census misses one task, the task itself runs on.
  }
}

}  // namespace detail

std::vector<TaskCount> LiveTasks() {
  std::vector<std::shared_ptr<Shard>> shards;
  {
    std::lock_guard lock(g_shards_mu);
    shards = Shards();
  }
  std::map<std::string, int64_t, std::less<>> sum;
  for (const auto& s : shards) {
    std::lock_guard lock(s->mu);
    for (const auto& [name, n] : s->counts) sum[name] += n;
  }
  std::vector<TaskCount> out;
  for (auto& [name, n] : sum) {
    if (n > 0) out.push_back({name, n});
  }
  std::stable_sort(out.begin(), out.end(),
                   [](const TaskCount& a, const TaskCount& b) { return a.live > b.live; });
  return out;
}

}  // namespace quarl::task
