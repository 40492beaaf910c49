// The live tasks by name. Each thread counts into a shard of its own, so that starting and ending
// tasks on different loops never wait on one lock; a task that starts on one thread and ends on
// another leaves +1 in one shard and -1 in the other, which the sum settles. Shards outlive their
// threads for that reason, and there are only as many as threads ever started a task.
//
// Only its own thread writes a shard's counts, so a count is a plain load and store; the lock
// guards the table's shape (a new name) against a reader walking it. A thread keeps the counts of
// the names it used last at hand, so that the few names every connection starts and ends do not
// hash their text and take the lock twice each.

#include <algorithm>
#include <array>
#include <atomic>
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
  // Nodes stay where they are as the table grows, so the recent list may point into them.
  std::unordered_map<std::string, std::atomic<int64_t>, NameHash, std::equal_to<>> counts;
};

// A name's count in this thread's shard.
struct Recent {
  const std::string* name = nullptr;
  std::atomic<int64_t>* count = nullptr;
};
constexpr size_t kRecentSlots = 16;

// A slot from the length and the two ends of the name: no pass over its text.
size_t RecentSlot(std::string_view name) noexcept {
  size_t h = name.size();
  if (!name.empty()) {
    h = h * 31 + static_cast<unsigned char>(name.front());
    h = h * 31 + static_cast<unsigned char>(name.back());
  }
  return h % kRecentSlots;
}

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
  thread_local std::array<Recent, kRecentSlots> recent;
  Recent& r = recent[RecentSlot(name)];
  std::atomic<int64_t>* count = r.name && *r.name == name ? r.count : nullptr;
  if (!count) {
    try {
      Shard& s = ThisThreadShard();
      std::lock_guard lock(s.mu);
      auto it = s.counts.find(name);
      if (it == s.counts.end()) it = s.counts.try_emplace(std::string(name), 0).first;
      r = Recent{&it->first, &it->second};
      count = &it->second;
    } catch (...) {
      // Out of memory for a name: the census misses one task, the task itself runs on.
      return;
    }
  }
  count->store(count->load(std::memory_order_relaxed) + delta, std::memory_order_relaxed);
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
    for (const auto& [name, n] : s->counts) sum[name] += n.load(std::memory_order_relaxed);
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
