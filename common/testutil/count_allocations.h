#pragma once

// Counts the heap allocations of a test binary while `counting` is on. The file replaces the
// global operator new and delete, so exactly one source file of a test binary includes it.

#include <atomic>
#include <cstddef>
#include <cstdlib>
#include <new>

namespace quarl::testutil::alloc {
inline std::atomic<bool> counting{false};
inline std::atomic<size_t> allocations{0};
}  // namespace quarl::testutil::alloc

void* operator new(std::size_t n) {
  if (quarl::testutil::alloc::counting.load(std::memory_order_relaxed)) {
    quarl::testutil::alloc::allocations.fetch_add(1, std::memory_order_relaxed);
  }
  if (void* p = std::malloc(n ? n : 1)) return p;
  throw std::bad_alloc();
}
void operator delete(void* p) noexcept { std::free(p); }
void operator delete(void* p, std::size_t) noexcept { std::free(p); }
