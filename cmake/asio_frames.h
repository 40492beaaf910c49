#pragma once

// Coroutine frames of boost::asio::awaitable, recycled per thread by size class.
//
// A short flow starts and ends some ninety coroutines, most of them a handful of sizes (a read
// of a header, a write, a dial step), so a thread keeps the blocks of ended frames on one free
// list per size class and hands them to the next frame of the same class. A class is as wide as
// one step of the C library's heap (16 bytes, counting its 8-byte chunk header), so a frame takes
// the same memory it would take from the heap: a thread never hands a small frame a large block.
// What a thread keeps is bounded per class and in all; beyond that, and for frames larger than
// kMaxRecycledFrame, blocks go back to the heap. A block freed on another thread than the one it
// was taken on joins that other thread's lists. A thread's lists are freed when it exits.
//
// Asio takes its frames through Allocate and Deallocate: the header in
// cmake/asio_override/boost/asio/detail/thread_info_base.hpp, found before Asio's own, puts them in
// place of Asio's frame allocation in every translation unit.

#include <cstddef>

namespace quarl::frames {

// The width of a size class.
inline constexpr std::size_t kClassBytes = 16;
// Frames larger than this are taken from and given back to the heap.
inline constexpr std::size_t kMaxRecycledFrame = 4096;
// The most blocks a thread keeps for one class.
inline constexpr std::size_t kMaxBlocksPerClass = 16;
// The most bytes of blocks a thread keeps in all.
inline constexpr std::size_t kMaxBytesPerThread = 64 * 1024;

// A block of at least `size` bytes aligned to `align`; throws std::bad_alloc when there is none.
void* Allocate(std::size_t size, std::size_t align);
// Gives back a block that Allocate returned for `size`.
void Deallocate(void* block, std::size_t size) noexcept;

// What the calling thread keeps: in all, and for frames of `size` (those of its class).
struct Kept {
  std::size_t blocks = 0;
  std::size_t bytes = 0;
};
Kept KeptOnThisThread();
std::size_t KeptForSize(std::size_t size);
// Whether two frame sizes share a class, and so each other's blocks.
bool SameClass(std::size_t a, std::size_t b);
// Frees every block the calling thread keeps.
void ReleaseThisThread();

}  // namespace quarl::frames
