/*
 * Serves blocks from per-thread lists that need no lock, then from a shared overflow under a
 * mutex, then from the heap. Alloc rounds a request up to a class and Free rounds a length down,
 * so a block in list i is at least kClasses[i] bytes long. Blocks move between a thread and the
 * overflow in batches of about half a local list, which keeps the mutex off most calls. When a
 * thread ends, its cache passes its blocks on, and later calls on that thread go straight to the
 * heap.
 */
#include "common/bytespool/bytespool.h"

#include "common/bytespool/counters.h"

#include <atomic>
#include <mutex>
#include <new>
#include <vector>

#if defined(__SANITIZE_ADDRESS__)
#include <sanitizer/asan_interface.h>
// Under AddressSanitizer a pooled block is poisoned, so touching it after Free is reported. It
// must be unpoisoned over the same class length before it is handed out again.
#define KIVO_POISON(p, n) ASAN_POISON_MEMORY_REGION(p, n)
#define KIVO_UNPOISON(p, n) ASAN_UNPOISON_MEMORY_REGION(p, n)
#else
#define KIVO_POISON(p, n) ((void)(p), (void)(n))
#define KIVO_UNPOISON(p, n) ((void)(p), (void)(n))
#endif

namespace quarl::bytespool {

namespace {

constexpr size_t kNumClasses = kClasses.size();
// Idle blocks kept per thread and in the shared overflow, per class: about 1 MiB per thread and
// 8 MiB shared for the large classes, so an idle process gives memory back to the heap.
constexpr std::array<size_t, kNumClasses> kLocalMax = {256, 128, 32, 8};
// For the largest class this is 64 * 131072 = 8 MiB shared, against 8 * 131072 = 1 MiB per thread.
// The smallest class comes to half of each.
constexpr std::array<size_t, kNumClasses> kGlobalMax = {2048, 1024, 256, 64};

struct Global {
  std::mutex mu;
  std::array<std::vector<std::byte*>, kNumClasses> lists;
};

Global& TheGlobal() {
  // Never destroyed: threads may hand blocks back while the process exits.
  static Global* g = new Global;
  return *g;
}

// Takes no size, because the lists keep only pointers: a block of 200000 bytes sits in the 131072
// list with its real length forgotten.
void Delete(std::byte* p) noexcept { ::operator delete(p); }

thread_local bool t_cache_gone = false;  // trivially destructible, readable during thread exit

struct Cache {
  std::array<std::vector<std::byte*>, kNumClasses> lists;
  // Reserves the full limit. Free halves a full list before it adds to it, so a local list never
  // outgrows this and its push_back does not allocate.
  Cache() {
    for (size_t i = 0; i < kNumClasses; ++i) lists[i].reserve(kLocalMax[i]);
  }
  // Sets the flag first, so that blocks freed by thread-local destructors that run later bypass
  // these lists. Blocks moved to the overflow stay counted as pooled; only deleted ones are
  // subtracted.
  ~Cache() {
    t_cache_gone = true;
    Global& g = TheGlobal();
    std::lock_guard lock(g.mu);
    for (size_t i = 0; i < kNumClasses; ++i) {
      for (std::byte* p : lists[i]) {
        if (g.lists[i].size() < kGlobalMax[i]) {
          g.lists[i].push_back(p);
        } else {
          KIVO_UNPOISON(p, kClasses[i]);
          Delete(p);
          detail::Add(detail::kBytesPooled, -int64_t(kClasses[i]));
        }
      }
    }
  }
};

Cache& MyCache() {
  thread_local Cache c;
  return c;
}

// Rounds up: 2049 gives class 1 (8192), and 131073 gives -1, meaning no class.
int ClassFor(size_t n) {
  for (size_t i = 0; i < kNumClasses; ++i) {
    if (n <= kClasses[i]) return int(i);
  }
  return -1;
}

// Rounds down: 200000 gives class 3 (131072), and 2047 gives -1.
int ClassNotLargerThan(size_t n) {
  for (int i = int(kNumClasses) - 1; i >= 0; --i) {
    if (kClasses[i] <= n) return i;
  }
  return -1;
}

}  // namespace

std::span<std::byte> Alloc(size_t n) {
  detail::Add(detail::kBlocksLive, 1);
  int c = ClassFor(n);
  if (c < 0) {
    detail::Add(detail::kBlocksAllocated, 1);
    return {static_cast<std::byte*>(::operator new(n)), n};
  }
  const size_t size = kClasses[c];
  if (t_cache_gone) {
    detail::Add(detail::kBlocksAllocated, 1);
    return {static_cast<std::byte*>(::operator new(size)), size};
  }
  auto& local = MyCache().lists[c];
  if (local.empty()) {
    Global& g = TheGlobal();
    std::lock_guard lock(g.mu);
    auto& shared = g.lists[c];
    // Takes at most half the local limit, for example 4 blocks of the largest class, so the frees
    // that follow still have room before the lock is needed again.
    size_t take = std::min(shared.size(), kLocalMax[c] / 2);
    local.insert(local.end(), shared.end() - take, shared.end());
    shared.resize(shared.size() - take);
  }
  if (!local.empty()) {
    std::byte* p = local.back();
    local.pop_back();
    KIVO_UNPOISON(p, size);
    detail::Add(detail::kBlocksReused, 1);
    detail::Add(detail::kBytesPooled, -int64_t(size));
    return {p, size};
  }
  detail::Add(detail::kBlocksAllocated, 1);
  return {static_cast<std::byte*>(::operator new(size)), size};
}

void Free(std::span<std::byte> block) noexcept {
  if (block.data() == nullptr) return;
  detail::Add(detail::kBlocksLive, -1);
  int c = ClassNotLargerThan(block.size());
  if (c < 0) {
    Delete(block.data());
    return;
  }
  if (t_cache_gone) {
    Delete(block.data());
    return;
  }
  KIVO_POISON(block.data(), kClasses[c]);
  auto& local = MyCache().lists[c];
  if (local.size() >= kLocalMax[c]) {
    // Hand half of the local list to the shared overflow; what does not fit there is freed.
    Global& g = TheGlobal();
    std::lock_guard lock(g.mu);
    auto& shared = g.lists[c];
    // For the largest class, 8 held blocks become 4 here and 4 moved; the block being freed then
    // makes 5.
    size_t move = local.size() / 2;
    for (size_t i = local.size() - move; i < local.size(); ++i) {
      if (shared.size() < kGlobalMax[c]) {
        shared.push_back(local[i]);
      } else {
        KIVO_UNPOISON(local[i], kClasses[c]);
        Delete(local[i]);
        detail::Add(detail::kBytesPooled, -int64_t(kClasses[c]));
      }
    }
    local.resize(local.size() - move);
  }
  local.push_back(block.data());
  // Adds the class length, not the block's own, to match what Alloc subtracts when it reuses the
  // block.
  detail::Add(detail::kBytesPooled, int64_t(kClasses[c]));
}

// Each sum takes the registry lock separately, so while other threads run the four figures may
// belong to slightly different moments.
Stats GetStats() noexcept {
  Stats s;
  s.live = detail::Sum(detail::kBlocksLive);
  s.allocs = uint64_t(detail::Sum(detail::kBlocksAllocated));
  s.reuses = uint64_t(detail::Sum(detail::kBlocksReused));
  s.pooled_bytes = detail::Sum(detail::kBytesPooled);
  return s;
}

}  // namespace quarl::bytespool
