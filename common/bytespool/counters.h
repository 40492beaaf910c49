#pragma once

// Counters of the pools, kept per thread: a thread adds to a slot that only it writes (a plain
// relaxed load and store, no locked instruction on the hot path); a reader sums every slot and
// what finished threads left behind.

#include <atomic>
#include <cstdint>

namespace quarl::bytespool::detail {

enum Counter {
  kBlocksLive,
  kBlocksAllocated,
  kBlocksReused,
  kBuffersLive,
  kBytesPooled,
  kNumCounters
};

struct Slot {
  std::atomic<int64_t> v[kNumCounters] = {};
  Slot* next = nullptr;
};

extern thread_local Slot* t_slot;
// Registers this thread's slot; null once the thread is exiting.
Slot* RegisterSlot() noexcept;
// The path for threads without a slot (exiting ones).
void AddOrphan(Counter c, int64_t d) noexcept;

inline void Add(Counter c, int64_t d) noexcept {
  Slot* s = t_slot;
  if (s == nullptr) s = RegisterSlot();
  if (s == nullptr) {
    AddOrphan(c, d);
    return;
  }
  s->v[c].store(s->v[c].load(std::memory_order_relaxed) + d, std::memory_order_relaxed);
}

int64_t Sum(Counter c) noexcept;

}  // namespace quarl::bytespool::detail
