// The per-thread recycler of coroutine frames (cmake/asio_frames.h), through its own calls and
// through Asio's coroutines, whose frames it serves.

#include "cmake/asio_frames.h"

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <malloc.h>

#include <cstdint>
#include <cstring>
#include <thread>
#include <vector>

namespace quarl::frames {
namespace {

namespace asio = boost::asio;

class FramesTest : public ::testing::Test {
 protected:
  void SetUp() override {
#ifdef KIVO_FRAMES_FROM_HEAP
    GTEST_SKIP() << "sanitizer build: every frame comes from the heap";
#endif
    ReleaseThisThread();
  }
  void TearDown() override { ReleaseThisThread(); }
};

#ifdef KIVO_FRAMES_FROM_HEAP
TEST(FramesFromHeapTest, NothingIsKept) {
  for (std::size_t size : {16u, 100u, 1000u}) {
    void* p = Allocate(size, alignof(std::max_align_t));
    std::memset(p, 1, size);
    Deallocate(p, size);
  }
  EXPECT_EQ(KeptOnThisThread().blocks, 0u);
}
#endif

TEST_F(FramesTest, BlockOfAClassServesEveryFrameOfIt) {
  struct Case {
    std::size_t size;
    std::size_t same;       // a size of the same class
    std::size_t different;  // a size of the next class
  };
  const Case cases[] = {
      {1, 8, 9}, {24, 20, 25}, {100, 104, 105}, {1000, 1000, 1010}, {4096, 4090, 4070},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.size);
    ASSERT_TRUE(SameClass(c.size, c.same));
    ASSERT_FALSE(SameClass(c.size, c.different));
    void* a = Allocate(c.size, alignof(std::max_align_t));
    // The whole block is usable, up to the largest frame of its class.
    std::memset(a, 0xab, std::max(c.size, c.same));
    Deallocate(a, c.size);
    EXPECT_EQ(KeptForSize(c.size), 1u);
    EXPECT_EQ(KeptForSize(c.different), 0u);

    // Another class does not take it...
    void* other = Allocate(c.different, alignof(std::max_align_t));
    EXPECT_NE(other, a);
    EXPECT_EQ(KeptForSize(c.size), 1u);
    // ...a frame of the same class does.
    void* again = Allocate(c.same, alignof(std::max_align_t));
    EXPECT_EQ(again, a);
    EXPECT_EQ(KeptForSize(c.size), 0u);
    std::memset(again, 0xcd, std::max(c.size, c.same));
    Deallocate(again, c.same);
    Deallocate(other, c.different);
    ReleaseThisThread();
    EXPECT_EQ(KeptOnThisThread().blocks, 0u);
  }
}

// A small frame never gets a large block: idle flows hold their frames for long, so a block
// larger than needed would be memory lost for as long as the flow lasts.
TEST_F(FramesTest, SmallFrameNeverTakesALargerBlock) {
  void* large = Allocate(2000, alignof(std::max_align_t));
  Deallocate(large, 2000);
  for (std::size_t size : {16u, 200u, 1000u, 1990u}) {
    void* p = Allocate(size, alignof(std::max_align_t));
    EXPECT_NE(p, large) << size;
    Deallocate(p, size);
  }
  EXPECT_EQ(KeptForSize(2000), 1u);
}

TEST_F(FramesTest, FramesAboveTheLimitGoBackToTheHeap) {
  void* p = Allocate(kMaxRecycledFrame + 1, alignof(std::max_align_t));
  std::memset(p, 1, kMaxRecycledFrame + 1);
  Deallocate(p, kMaxRecycledFrame + 1);
  EXPECT_EQ(KeptOnThisThread().blocks, 0u);
  EXPECT_EQ(KeptForSize(kMaxRecycledFrame + 1), 0u);
}

TEST_F(FramesTest, KeptBlocksAreBoundedPerClass) {
  std::vector<void*> blocks;
  for (std::size_t i = 0; i < kMaxBlocksPerClass + 5; ++i) {
    blocks.push_back(Allocate(64, alignof(std::max_align_t)));
  }
  for (void* b : blocks) Deallocate(b, 64);
  EXPECT_EQ(KeptForSize(64), kMaxBlocksPerClass);
  EXPECT_EQ(KeptOnThisThread().blocks, kMaxBlocksPerClass);
}

TEST_F(FramesTest, KeptBytesAreBoundedPerThread) {
  // Enough blocks of the largest recycled size, spread over several classes, to pass the bound.
  std::vector<std::pair<void*, std::size_t>> blocks;
  for (std::size_t size = kMaxRecycledFrame;
       blocks.size() * kMaxRecycledFrame < 2 * kMaxBytesPerThread; size -= kClassBytes) {
    for (int i = 0; i < 4; ++i)
      blocks.emplace_back(Allocate(size, alignof(std::max_align_t)), size);
  }
  for (auto [b, size] : blocks) Deallocate(b, size);
  Kept kept = KeptOnThisThread();
  EXPECT_LE(kept.bytes, kMaxBytesPerThread);
  EXPECT_GT(kept.bytes, kMaxBytesPerThread - 2 * kMaxRecycledFrame);
}

TEST_F(FramesTest, OverAlignedRequestIsAlignedAndKept) {
  void* p = Allocate(100, 64);
  EXPECT_EQ(reinterpret_cast<std::uintptr_t>(p) % 64, 0u);
  Deallocate(p, 100);
  EXPECT_EQ(KeptForSize(100), 1u);
  // Served again only to requests the heap's own alignment satisfies.
  void* q = Allocate(100, 64);
  EXPECT_EQ(reinterpret_cast<std::uintptr_t>(q) % 64, 0u);
  Deallocate(q, 100);
}

TEST_F(FramesTest, ListsBelongToTheirThread) {
  void* mine = Allocate(300, alignof(std::max_align_t));
  Deallocate(mine, 300);
  ASSERT_EQ(KeptForSize(300), 1u);

  void* theirs = nullptr;
  std::thread other([&] {
    // The other thread has its own lists: it does not see this thread's block...
    EXPECT_EQ(KeptForSize(300), 0u);
    theirs = Allocate(300, alignof(std::max_align_t));
    EXPECT_NE(theirs, mine);
    Deallocate(theirs, 300);
    EXPECT_EQ(KeptForSize(300), 1u);
    // ...and a block taken here and given back there joins the lists of the thread that gives
    // it back.
    theirs = Allocate(300, alignof(std::max_align_t));
  });
  other.join();
  EXPECT_EQ(KeptForSize(300), 1u);
  Deallocate(theirs, 300);
  EXPECT_EQ(KeptForSize(300), 2u);
  // The other thread's lists were freed when it ended: a new thread starts with none.
  std::thread fresh([] { EXPECT_EQ(KeptOnThisThread().blocks, 0u); });
  fresh.join();
}

// A thread that ends gives what it kept back to the heap, also when every block it kept was taken
// on another thread (it never took one of its own). The heap's count of bytes in use (all arenas)
// is back where it was, within less than the blocks kept.
TEST_F(FramesTest, AnEndingThreadFreesWhatItKept) {
  constexpr std::size_t kBlocks = 8;
  constexpr std::size_t kSize = 1000;
  for (bool taken_here : {true, false}) {
    SCOPED_TRACE(taken_here ? "taken on the ending thread" : "taken on another thread");
    const std::size_t before = mallinfo2().uordblks;
    std::vector<void*> blocks;
    if (!taken_here) {
      for (std::size_t i = 0; i < kBlocks; ++i) {
        blocks.push_back(Allocate(kSize, alignof(std::max_align_t)));
      }
    }
    std::size_t kept = 0;
    std::thread t([&] {
      if (taken_here) {
        for (std::size_t i = 0; i < kBlocks; ++i) {
          blocks.push_back(Allocate(kSize, alignof(std::max_align_t)));
        }
      }
      for (void* b : blocks) Deallocate(b, kSize);
      kept = KeptForSize(kSize);
    });
    t.join();
    EXPECT_EQ(kept, kBlocks);
    const std::size_t after = mallinfo2().uordblks;
    EXPECT_LT(after, before + kBlocks * kSize / 2) << "the ended thread's blocks were not freed";
  }
}

// Asio's coroutines take their frames from the recycler: a coroutine run again on the same thread
// gets back the frame of its last run.
asio::awaitable<void> Step(std::vector<const void*>& at) {
  int local = 0;
  // `local` lives across the suspension, so it is in the frame.
  co_await asio::post(co_await asio::this_coro::executor, asio::use_awaitable);
  at.push_back(&local);
  co_return;
}

TEST_F(FramesTest, AsioCoroutineFramesAreRecycled) {
  asio::io_context io;
  std::vector<const void*> at;
  for (int i = 0; i < 3; ++i) {
    asio::co_spawn(io, Step(at), asio::detached);
    io.run();
    io.restart();
  }
  ASSERT_EQ(at.size(), 3u);
  EXPECT_EQ(at[1], at[0]);
  EXPECT_EQ(at[2], at[0]);
  EXPECT_GT(KeptOnThisThread().blocks, 0u);
}

}  // namespace
}  // namespace quarl::frames
