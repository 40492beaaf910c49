/*
 * Keeps a list of the live threads' slots and a set of totals for what ended threads counted. A
 * thread's first Add registers its slot; when the thread ends, the slot's values move to the
 * totals, and later counts go there directly.
 */
#include "common/bytespool/counters.h"

#include <mutex>

namespace quarl::bytespool::detail {

thread_local Slot* t_slot = nullptr;

namespace {

struct Registry {
  std::mutex mu;
  Slot* head = nullptr;
  std::atomic<int64_t> retired[kNumCounters] = {};
};

Registry& TheRegistry() {
  // Never destroyed: threads may count while the process exits.
  static Registry* r = new Registry;
  return *r;
}

// Trivially destructible, so it can still be read after the thread's Owner is gone and stops
// RegisterSlot from using it again.
thread_local bool t_exiting = false;

struct Owner {
  Slot slot;
  Owner() {
    Registry& r = TheRegistry();
    std::lock_guard lock(r.mu);
    slot.next = r.head;
    r.head = &slot;
  }
  // Adds the values to the totals and unlinks the slot under one lock, so Sum neither misses them
  // nor counts them twice.
  ~Owner() {
    t_exiting = true;
    t_slot = nullptr;
    Registry& r = TheRegistry();
    std::lock_guard lock(r.mu);
    for (int i = 0; i < kNumCounters; ++i) {
      r.retired[i].fetch_add(slot.v[i].load(std::memory_order_relaxed), std::memory_order_relaxed);
    }
    for (Slot** p = &r.head; *p; p = &(*p)->next) {
      if (*p == &slot) {
        *p = slot.next;
        break;
      }
    }
  }
};

}  // namespace

Slot* RegisterSlot() noexcept {
  if (t_exiting) return nullptr;
  thread_local Owner owner;
  t_slot = &owner.slot;
  return t_slot;
}

void AddOrphan(Counter c, int64_t d) noexcept {
  TheRegistry().retired[c].fetch_add(d, std::memory_order_relaxed);
}

int64_t Sum(Counter c) noexcept {
  Registry& r = TheRegistry();
  std::lock_guard lock(r.mu);
  int64_t n = r.retired[c].load(std::memory_order_relaxed);
  for (Slot* s = r.head; s; s = s->next) n += s->v[c].load(std::memory_order_relaxed);
  return n;
}

}  // namespace quarl::bytespool::detail
