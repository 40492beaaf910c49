#include "cmake/asio_frames.h"

#include <cstdint>
#include <cstdlib>
#include <new>

namespace quarl::frames {

namespace {

// The C library's heap rounds a request plus its 8-byte header up to 16 bytes; a class holds the
// requests that end in one such chunk, and its blocks are as large as the largest of them.
constexpr std::size_t kChunkHeader = 8;
#ifdef KIVO_FRAMES_FROM_HEAP
constexpr bool kRecycle = false;
#else
constexpr bool kRecycle = true;
#endif
constexpr std::size_t kClasses = (kMaxRecycledFrame + kChunkHeader) / kClassBytes + 2;

std::size_t ClassOf(std::size_t size) {
  return (size + kChunkHeader + kClassBytes - 1) / kClassBytes;
}
std::size_t CapacityOf(std::size_t cls) { return cls * kClassBytes - kChunkHeader; }

void* FromHeap(std::size_t size, std::size_t align) {
  void* p = nullptr;
  if (align <= alignof(std::max_align_t)) {
    p = std::malloc(size == 0 ? 1 : size);
  } else {
    p = std::aligned_alloc(align, (size + align - 1) / align * align);
  }
  if (p == nullptr) throw std::bad_alloc();
  return p;
}

struct FreeBlock {
  FreeBlock* next;
};

struct Lists {
  FreeBlock* head[kClasses] = {};
  std::uint16_t count[kClasses] = {};
  std::size_t blocks = 0;
  std::size_t bytes = 0;
  // Set once the thread's lists are gone: frames that end later, in other thread-exit work, go
  // straight back to the heap.
  bool gone = false;

  void Release() {
    for (std::size_t c = 0; c < kClasses; ++c) {
      while (FreeBlock* b = head[c]) {
        head[c] = b->next;
        std::free(b);
      }
      count[c] = 0;
    }
    blocks = 0;
    bytes = 0;
  }
  ~Lists() {
    Release();
    gone = true;
  }
};

thread_local Lists lists;

}  // namespace

void* Allocate(std::size_t size, std::size_t align) {
  if (!kRecycle || size > kMaxRecycledFrame) return FromHeap(size, align);
  const std::size_t c = ClassOf(size);
  Lists& t = lists;
  if (!t.gone && align <= alignof(std::max_align_t)) {
    if (FreeBlock* b = t.head[c]) {
      t.head[c] = b->next;
      --t.count[c];
      --t.blocks;
      t.bytes -= CapacityOf(c);
      return b;
    }
  }
  // A fresh block is as large as any frame of its class, so that it can serve them all later.
  return FromHeap(CapacityOf(c), align);
}

void Deallocate(void* block, std::size_t size) noexcept {
  if (block == nullptr) return;
  if (!kRecycle || size > kMaxRecycledFrame) {
    std::free(block);
    return;
  }
  const std::size_t c = ClassOf(size);
  const std::size_t capacity = CapacityOf(c);
  Lists& t = lists;
  if (t.gone || t.count[c] >= kMaxBlocksPerClass || t.bytes + capacity > kMaxBytesPerThread) {
    std::free(block);
    return;
  }
  auto* b = static_cast<FreeBlock*>(block);
  b->next = t.head[c];
  t.head[c] = b;
  ++t.count[c];
  ++t.blocks;
  t.bytes += capacity;
}

Kept KeptOnThisThread() {
  const Lists& t = lists;
  return {t.blocks, t.bytes};
}

std::size_t KeptForSize(std::size_t size) {
  if (size > kMaxRecycledFrame) return 0;
  return lists.count[ClassOf(size)];
}

bool SameClass(std::size_t a, std::size_t b) {
  if (a > kMaxRecycledFrame || b > kMaxRecycledFrame) return false;
  return ClassOf(a) == ClassOf(b);
}

void ReleaseThisThread() { lists.Release(); }

}  // namespace quarl::frames
