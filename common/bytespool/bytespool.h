#pragma once

// Pools of byte blocks in four size classes. Blocks are kept per thread with a shared overflow, so
// a block may be freed on another thread than the one that took it. A pooled block may still hold
// the bytes of its earlier use.

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>

namespace quarl::bytespool {

inline constexpr std::array<size_t, 4> kClasses = {2048, 8192, 32768, 131072};

// A block of the smallest class that holds n, at the full class length; above the largest class a
// plain block of exactly n bytes. Alloc(0) gives a block of the smallest class.
std::span<std::byte> Alloc(size_t n);

// Gives a block back: to the largest class not larger than its length (blocks smaller than every
// class are simply freed). The span must be the one Alloc returned, or a block of at least its
// class length taken from Alloc.
void Free(std::span<std::byte> block) noexcept;

// A block taken for one scope and given back on every way out of it.
class Block {
 public:
  explicit Block(size_t n) : block_(Alloc(n)) {}
  ~Block() { Free(block_); }
  Block(const Block&) = delete;
  Block& operator=(const Block&) = delete;
  // The whole block, at least the n bytes asked for.
  std::span<std::byte> Bytes() const { return block_; }

 private:
  std::span<std::byte> block_;
};

// Accounting for tests and benchmarks.
struct Stats {
  int64_t live = 0;     // blocks handed out and not yet freed
  uint64_t allocs = 0;  // blocks taken from the heap
  uint64_t reuses = 0;  // blocks served from a pool
  int64_t pooled_bytes = 0;  // bytes of the blocks the pools keep for reuse
};
Stats GetStats() noexcept;

}  // namespace quarl::bytespool
