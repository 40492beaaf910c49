#include "common/pipe/pipe.h"

#include <gtest/gtest.h>

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <atomic>
#include <cstring>
#include <future>
#include <optional>
#include <thread>

#include "common/buf/io.h"
#include "common/pipe/test_util.h"

namespace quarl::pipe {
namespace {

using namespace testing;

class PipeTest : public testing::IoThreadTest {};

TEST_F(PipeTest, ReadTakesEverythingQueuedInOrder) {
  Pipe p(1 << 20, false);
  EXPECT_FALSE(Run(p.WriteMultiBuffer(FromText("ab"))));
  EXPECT_FALSE(Run(p.WriteMultiBuffer(FromText("cd"))));
  EXPECT_FALSE(Run(p.WriteMultiBuffer(MultiBuffer())));  // nothing to queue
  EXPECT_EQ(p.Len(), 4);
  auto r = Run(p.ReadMultiBuffer());
  ASSERT_TRUE(r);
  EXPECT_EQ(Text(*r), "abcd");
  EXPECT_EQ(p.Len(), 0);
}

TEST_F(PipeTest, BlockedReaderWakesWhenAnotherThreadWrites) {
  Pipe p(1024, false);
  auto reader = Start(NewStrand(), p.ReadMultiBuffer());
  Settle();
  ASSERT_FALSE(Ready(reader));
  auto writer = Start(NewStrand(), p.WriteMultiBuffer(FromText("hello")));
  EXPECT_FALSE(writer.get());
  auto r = reader.get();
  ASSERT_TRUE(r);
  EXPECT_EQ(Text(*r), "hello");
}

TEST_F(PipeTest, WriterWaitsWhileOverLimitUntilReaderTakes) {
  Pipe p(100, false);
  // A write larger than the limit goes through when the pipe is empty.
  EXPECT_FALSE(Run(p.WriteMultiBuffer(Bytes(150))));
  auto writer = Start(NewStrand(), p.WriteMultiBuffer(Bytes(10)));
  Settle();
  ASSERT_FALSE(Ready(writer));
  auto r = Run(p.ReadMultiBuffer());
  ASSERT_TRUE(r);
  EXPECT_EQ(r->Len(), 150);
  EXPECT_FALSE(writer.get());
  EXPECT_EQ(p.Len(), 10);
}

TEST_F(PipeTest, WritesWhileAtLimitAreTaken) {
  Pipe p(100, false);
  EXPECT_FALSE(Run(p.WriteMultiBuffer(Bytes(60))));
  EXPECT_FALSE(Run(p.WriteMultiBuffer(Bytes(40))));                // 100 queued: not over the limit
  auto writer = Start(NewStrand(), p.WriteMultiBuffer(Bytes(1)));  // 100 > 100? no
  EXPECT_FALSE(writer.get());
  auto blocked = Start(NewStrand(), p.WriteMultiBuffer(Bytes(1)));  // 101 > 100
  Settle();
  EXPECT_FALSE(Ready(blocked));
  p.Interrupt();
  EXPECT_EQ(blocked.get(), ErrClosedPipe());
}

TEST_F(PipeTest, DiscardModeDropsWhatDoesNotFit) {
  Pipe p(100, true);
  EXPECT_FALSE(Run(p.WriteMultiBuffer(FromText(std::string(150, 'a')))));
  // Over the limit: dropped without waiting, no error, buffers released.
  EXPECT_FALSE(Run(p.WriteMultiBuffer(FromText("dropped"))));
  EXPECT_EQ(p.Len(), 150);
  auto r = Run(p.ReadMultiBuffer());
  ASSERT_TRUE(r);
  EXPECT_EQ(Text(*r), std::string(150, 'a'));
  EXPECT_FALSE(Run(p.WriteMultiBuffer(FromText("kept"))));
  EXPECT_EQ(Text(*Run(p.ReadMultiBuffer())), "kept");
}

TEST_F(PipeTest, CloseDrainsThenEof) {
  Pipe p(1024, false);
  EXPECT_FALSE(Run(p.WriteMultiBuffer(FromText("rest"))));
  EXPECT_FALSE(p.Close());
  EXPECT_FALSE(p.Close());
  EXPECT_EQ(Run(p.WriteMultiBuffer(FromText("late"))), ErrClosedPipe());
  EXPECT_EQ(Text(*Run(p.ReadMultiBuffer())), "rest");
  EXPECT_EQ(Run(p.ReadMultiBuffer()).error(), errors::Eof());
  EXPECT_EQ(Run(p.ReadMultiBuffer()).error(), errors::Eof());
}

TEST_F(PipeTest, CloseWakesBlockedReaderWithEof) {
  Pipe p(1024, false);
  auto reader = Start(NewStrand(), p.ReadMultiBuffer());
  Settle();
  ASSERT_FALSE(Ready(reader));
  p.Close();
  EXPECT_EQ(reader.get().error(), errors::Eof());
}

TEST_F(PipeTest, InterruptDropsQueuedDataAndFailsLaterCalls) {
  Pipe p(1024, false);
  EXPECT_FALSE(Run(p.WriteMultiBuffer(Bytes(3000))));
  Error cause = errors::New("session ended");
  p.Interrupt(cause);
  p.Interrupt(errors::New("second"));  // the first error stays
  EXPECT_EQ(p.Len(), 0);
  EXPECT_EQ(Run(p.ReadMultiBuffer()).error(), cause);
  EXPECT_EQ(Run(p.WriteMultiBuffer(Bytes(1))), cause);
}

TEST_F(PipeTest, InterruptAfterCloseWins) {
  Pipe p(1024, false);
  EXPECT_FALSE(Run(p.WriteMultiBuffer(Bytes(10))));
  p.Close();
  p.Interrupt();
  EXPECT_EQ(Run(p.ReadMultiBuffer()).error(), ErrClosedPipe());
}

TEST_F(PipeTest, ReadDeadlineWithManualTime) {
  clock::ManualTime time;
  Pipe p(1024, false);
  p.SetReadDeadline(clock::Now() + 10min);
  auto reader = Start(NewStrand(), p.ReadMultiBuffer());
  Settle();
  ASSERT_FALSE(Ready(reader));
  time.Advance(11min);
  EXPECT_EQ(reader.get().error(), buf::ErrTimeout());
  // Data present: a read past the deadline still returns it; the deadline bounds only waits.
  EXPECT_FALSE(Run(p.WriteMultiBuffer(FromText("x"))));
  EXPECT_TRUE(Run(p.ReadMultiBuffer()));
  EXPECT_EQ(Run(p.ReadMultiBuffer()).error(), buf::ErrTimeout());
  // The zero time clears it.
  p.SetReadDeadline({});
  auto again = Start(NewStrand(), p.ReadMultiBuffer());
  time.Advance(1h);
  Settle();
  EXPECT_FALSE(Ready(again));
  p.Close();
  EXPECT_EQ(again.get().error(), errors::Eof());
}

TEST_F(PipeTest, DeadlineChangedDuringWaitApplies) {
  Pipe p(1024, false);
  auto reader = Start(NewStrand(), p.ReadMultiBuffer());
  Settle();
  ASSERT_FALSE(Ready(reader));
  p.SetReadDeadline(clock::Now() - 1s);  // already past
  EXPECT_EQ(reader.get().error(), buf::ErrTimeout());
}

TEST_F(PipeTest, WriteDeadlineWithManualTime) {
  clock::ManualTime time;
  Pipe p(10, false);
  EXPECT_FALSE(Run(p.WriteMultiBuffer(Bytes(20))));
  p.SetWriteDeadline(clock::Now() + 30s);
  auto writer = Start(NewStrand(), p.WriteMultiBuffer(Bytes(5)));
  Settle();
  ASSERT_FALSE(Ready(writer));
  time.Advance(31s);
  EXPECT_EQ(writer.get(), buf::ErrTimeout());
  EXPECT_EQ(p.Len(), 20);
}

TEST_F(PipeTest, ReadTimeoutGivesIOTimeout) {
  clock::ManualTime time;
  Pipe p(1024, false);
  auto reader = Start(NewStrand(), p.ReadMultiBufferTimeout(5s));
  Settle();
  ASSERT_FALSE(Ready(reader));
  time.Advance(6s);
  auto r = reader.get();
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Message(), "IO timeout");
  // Data that comes in time is returned.
  auto in_time = Start(NewStrand(), p.ReadMultiBufferTimeout(5s));
  EXPECT_FALSE(Run(p.WriteMultiBuffer(FromText("ok"))));
  EXPECT_EQ(Text(*in_time.get()), "ok");
  // No time at all: what is queued, else the time-out without waiting.
  EXPECT_EQ(Run(p.ReadMultiBufferTimeout(0s)).error(), ErrIOTimeout());
  EXPECT_FALSE(Run(p.WriteMultiBuffer(FromText("queued"))));
  EXPECT_EQ(Text(*Run(p.ReadMultiBufferTimeout(-1s))), "queued");
}

TEST_F(PipeTest, CancelledReadReturnsAndLeavesPipeUsable) {
  Pipe p(1024, false);
  asio::cancellation_signal sig;
  std::promise<Result<MultiBuffer>> done;
  asio::co_spawn(
      io_, p.ReadMultiBuffer(),
      asio::bind_cancellation_slot(sig.slot(), [&](std::exception_ptr, Result<MultiBuffer> r) {
        done.set_value(std::move(r));
      }));
  Settle();
  asio::post(io_, [&] { sig.emit(asio::cancellation_type::terminal); });
  auto r = done.get_future().get();
  ASSERT_FALSE(r);
  EXPECT_FALSE(Run(p.WriteMultiBuffer(FromText("after"))));
  EXPECT_EQ(Text(*Run(p.ReadMultiBuffer())), "after");
}

// Many writers and one reader on different strands of a multi-threaded context: every byte
// arrives once, each writer's bytes in order.
TEST(PipeStressTest, ConcurrentStrandsKeepEveryByte) {
  const int64_t live_before = buf::LiveCount();
  asio::thread_pool pool(4);
  // Held until the pool has joined (see IoThreadTest::NewStrand).
  std::vector<asio::any_io_executor> strands;
  for (int i = 0; i < 5; ++i) strands.push_back(asio::make_strand(pool));
  auto p = std::make_shared<Pipe>(4096, false);
  constexpr int kWriters = 4, kWrites = 500;
  std::atomic<int> writers_left{kWriters};
  for (int w = 0; w < kWriters; ++w) {
    asio::co_spawn(
        strands[w],
        [](std::shared_ptr<Pipe> p, int w,
           std::atomic<int>& writers_left) -> asio::awaitable<void> {
          for (int i = 0; i < kWrites; ++i) {
            std::array<std::byte, 2> rec{std::byte(w), std::byte(i & 0xff)};
            Error e = co_await p->WriteMultiBuffer(buf::MergeBytes(MultiBuffer(), rec));
            if (e) ADD_FAILURE() << e.Message();
          }
          if (--writers_left == 0) p->Close();
        }(p, w, writers_left),
        asio::detached);
  }
  auto reader = Start(strands[4], [](std::shared_ptr<Pipe> p) -> asio::awaitable<std::vector<int>> {
    std::vector<int> next(kWriters, 0);
    for (;;) {
      auto r = co_await p->ReadMultiBuffer();
      if (!r) break;
      std::vector<std::byte> bytes(r->Len());
      r->Copy(bytes);
      for (size_t i = 0; i + 1 < bytes.size(); i += 2) {
        int w = int(bytes[i]);
        EXPECT_EQ(int(bytes[i + 1]), next[w] & 0xff);
        ++next[w];
      }
    }
    co_return next;
  }(p));
  auto counts = reader.get();
  for (int c : counts) EXPECT_EQ(c, kWrites);
  pool.join();
  p.reset();
  EXPECT_EQ(buf::LiveCount(), live_before);
}

}  // namespace
}  // namespace quarl::pipe
