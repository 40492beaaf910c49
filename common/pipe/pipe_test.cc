/*
 * Runs reads and writes of a Pipe as coroutines and checks what they return, when they wait and
 * what ends a wait. The waiting cases follow one pattern: start the call as a future, drain the
 * loop so that the coroutine reaches its wait, find the future unready, then let a write, read,
 * close, interrupt or clock step finish it. Tests that advance the clock hold a ManualTime, so
 * deadlines of minutes pass in no real time. The last two tests bring their own loops, to cover
 * several threads and a reader woken inside the write.
 */
#include "common/pipe/pipe.h"

#include <gtest/gtest.h>

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <array>
#include <atomic>
#include <future>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "common/buf/io.h"
#include "common/testutil/buffers.h"
#include "common/testutil/testutil.h"

namespace quarl::pipe {
namespace {

namespace asio = boost::asio;
using buf::MultiBuffer;
using testutil::Bytes;
using testutil::FromText;
using testutil::Ready;
using testutil::Start;
using testutil::Text;
using namespace std::chrono_literals;

class PipeTest : public testutil::IoThreadTest {};

TEST_F(PipeTest, ReadTakesEverythingQueuedInOrder) {
  Pipe p(1 << 20, false);
  // An Error is true when it is set, so EXPECT_FALSE means that the write succeeded; a Result is
  // the other way round, true when it holds a value.
  EXPECT_FALSE(io.Run(p.WriteMultiBuffer(FromText("ab"))));
  EXPECT_FALSE(io.Run(p.WriteMultiBuffer(FromText("cd"))));
  EXPECT_FALSE(io.Run(p.WriteMultiBuffer(MultiBuffer())));  // nothing to queue
  EXPECT_EQ(p.Len(), 4);
  // One read returns both writes joined, not one write per read.
  auto r = io.Run(p.ReadMultiBuffer());
  ASSERT_TRUE(r);
  EXPECT_EQ(Text(*r), "abcd");
  EXPECT_EQ(p.Len(), 0);
}

TEST_F(PipeTest, BlockedReaderWakesWhenAnotherThreadWrites) {
  Pipe p(1024, false);
  auto reader = Start(io.NewStrand(), p.ReadMultiBuffer());
  // Without the drain the future could be unready just because the coroutine has not started, and
  // the write below would not meet a waiting reader.
  io.Drain();
  ASSERT_FALSE(Ready(reader));
  auto writer = Start(io.NewStrand(), p.WriteMultiBuffer(FromText("hello")));
  EXPECT_FALSE(writer.get());
  auto r = reader.get();
  ASSERT_TRUE(r);
  EXPECT_EQ(Text(*r), "hello");
}

TEST_F(PipeTest, WriterWaitsWhileOverLimitUntilReaderTakes) {
  Pipe p(100, false);
  // A write larger than the limit goes through when the pipe is empty.
  EXPECT_FALSE(io.Run(p.WriteMultiBuffer(Bytes(150))));
  // 150 bytes are queued against a limit of 100, so even 10 more have to wait.
  auto writer = Start(io.NewStrand(), p.WriteMultiBuffer(Bytes(10)));
  io.Drain();
  ASSERT_FALSE(Ready(writer));
  auto r = io.Run(p.ReadMultiBuffer());
  ASSERT_TRUE(r);
  // The read takes the 150 bytes alone; the waiting 10 go in after it and are what Len() shows
  // once the writer has finished.
  EXPECT_EQ(r->Len(), 150);
  EXPECT_FALSE(writer.get());
  EXPECT_EQ(p.Len(), 10);
}

// What counts is the amount queued before a write, not the sum after it: with 60 queued 40 go in,
// with 100 queued 1 goes in, and with 101 the next write waits.
TEST_F(PipeTest, WritesWhileAtLimitAreTaken) {
  Pipe p(100, false);
  EXPECT_FALSE(io.Run(p.WriteMultiBuffer(Bytes(60))));
  EXPECT_FALSE(io.Run(p.WriteMultiBuffer(Bytes(40))));  // 100 queued: not over the limit
  auto writer = Start(io.NewStrand(), p.WriteMultiBuffer(Bytes(1)));  // 100 > 100? no
  EXPECT_FALSE(writer.get());
  auto blocked = Start(io.NewStrand(), p.WriteMultiBuffer(Bytes(1)));  // 101 > 100
  io.Drain();
  EXPECT_FALSE(Ready(blocked));
  // Ends the waiting write, so that its coroutine is finished before the pipe goes out of scope.
  // Without an argument the error is ErrClosedPipe().
  p.Interrupt();
  EXPECT_EQ(blocked.get(), ErrClosedPipe());
}

TEST_F(PipeTest, DiscardModeDropsWhatDoesNotFit) {
  // The second argument selects discarding: a write that would have waited is dropped instead.
  Pipe p(100, true);
  EXPECT_FALSE(io.Run(p.WriteMultiBuffer(FromText(std::string(150, 'a')))));
  // Over the limit: dropped without waiting, no error, buffers released.
  EXPECT_FALSE(io.Run(p.WriteMultiBuffer(FromText("dropped"))));
  EXPECT_EQ(p.Len(), 150);
  auto r = io.Run(p.ReadMultiBuffer());
  ASSERT_TRUE(r);
  EXPECT_EQ(Text(*r), std::string(150, 'a'));
  // The read emptied the pipe, so it is under its limit again and keeps what is written.
  EXPECT_FALSE(io.Run(p.WriteMultiBuffer(FromText("kept"))));
  EXPECT_EQ(Text(*io.Run(p.ReadMultiBuffer())), "kept");
}

TEST_F(PipeTest, CloseDrainsThenEof) {
  Pipe p(1024, false);
  EXPECT_FALSE(io.Run(p.WriteMultiBuffer(FromText("rest"))));
  EXPECT_FALSE(p.Close());
  // A second Close reports no error either.
  EXPECT_FALSE(p.Close());
  // Writes fail from Close on, while reads still get what was queued before it.
  EXPECT_EQ(io.Run(p.WriteMultiBuffer(FromText("late"))), ErrClosedPipe());
  EXPECT_EQ(Text(*io.Run(p.ReadMultiBuffer())), "rest");
  EXPECT_EQ(io.Run(p.ReadMultiBuffer()).error(), errors::Eof());
  // End of file is lasting: a further read gets it again instead of waiting.
  EXPECT_EQ(io.Run(p.ReadMultiBuffer()).error(), errors::Eof());
}

TEST_F(PipeTest, CloseWakesBlockedReaderWithEof) {
  Pipe p(1024, false);
  auto reader = Start(io.NewStrand(), p.ReadMultiBuffer());
  io.Drain();
  ASSERT_FALSE(Ready(reader));
  p.Close();
  EXPECT_EQ(reader.get().error(), errors::Eof());
}

TEST_F(PipeTest, InterruptDropsQueuedDataAndFailsLaterCalls) {
  Pipe p(1024, false);
  // 3000 bytes pass the limit of 1024 because the pipe is empty. They are still queued when
  // Interrupt comes, which has to drop them.
  EXPECT_FALSE(io.Run(p.WriteMultiBuffer(Bytes(3000))));
  Error cause = errors::New("session ended");
  p.Interrupt(cause);
  p.Interrupt(errors::New("second"));  // the first error stays
  EXPECT_EQ(p.Len(), 0);
  // After Interrupt a read fails with the given cause at once, where after Close it would first
  // return the queued bytes.
  EXPECT_EQ(io.Run(p.ReadMultiBuffer()).error(), cause);
  EXPECT_EQ(io.Run(p.WriteMultiBuffer(Bytes(1))), cause);
}

TEST_F(PipeTest, InterruptAfterCloseWins) {
  Pipe p(1024, false);
  EXPECT_FALSE(io.Run(p.WriteMultiBuffer(Bytes(10))));
  p.Close();
  // Close alone would leave the 10 bytes readable and then give end of file; Interrupt takes both
  // away.
  p.Interrupt();
  EXPECT_EQ(io.Run(p.ReadMultiBuffer()).error(), ErrClosedPipe());
}

TEST_F(PipeTest, ReadDeadlineWithManualTime) {
  // Declared before the first clock::Now(), so that the deadline and Advance go by the same clock.
  clock::ManualTime time;
  Pipe p(1024, false);
  p.SetReadDeadline(clock::Now() + 10min);
  auto reader = Start(io.NewStrand(), p.ReadMultiBuffer());
  io.Drain();
  ASSERT_FALSE(Ready(reader));
  time.Advance(11min);
  EXPECT_EQ(reader.get().error(), buf::ErrTimeout());
  // Data present: a read past the deadline still returns it; the deadline bounds only waits.
  EXPECT_FALSE(io.Run(p.WriteMultiBuffer(FromText("x"))));
  EXPECT_TRUE(io.Run(p.ReadMultiBuffer()));
  // The deadline is still set and past, so with the queue empty again this read fails without a
  // further Advance.
  EXPECT_EQ(io.Run(p.ReadMultiBuffer()).error(), buf::ErrTimeout());
  // The zero time clears it.
  p.SetReadDeadline({});
  auto again = Start(io.NewStrand(), p.ReadMultiBuffer());
  // Far beyond the old deadline: had it not been cleared, the read would have timed out by now.
  time.Advance(1h);
  io.Drain();
  EXPECT_FALSE(Ready(again));
  p.Close();
  EXPECT_EQ(again.get().error(), errors::Eof());
}

TEST_F(PipeTest, DeadlineChangedDuringWaitApplies) {
  Pipe p(1024, false);
  auto reader = Start(io.NewStrand(), p.ReadMultiBuffer());
  io.Drain();
  ASSERT_FALSE(Ready(reader));
  // The reader began to wait with no deadline. If the pipe looked at the deadline just once, when
  // the wait starts, the get() below would block for ever.
  p.SetReadDeadline(clock::Now() - 1s);  // already past
  EXPECT_EQ(reader.get().error(), buf::ErrTimeout());
}

TEST_F(PipeTest, WriteDeadlineWithManualTime) {
  clock::ManualTime time;
  Pipe p(10, false);
  // 20 bytes queued over a limit of 10 make the next write wait.
  EXPECT_FALSE(io.Run(p.WriteMultiBuffer(Bytes(20))));
  p.SetWriteDeadline(clock::Now() + 30s);
  auto writer = Start(io.NewStrand(), p.WriteMultiBuffer(Bytes(5)));
  io.Drain();
  ASSERT_FALSE(Ready(writer));
  time.Advance(31s);
  EXPECT_EQ(writer.get(), buf::ErrTimeout());
  // The write that timed out left nothing behind: its 5 bytes were not queued.
  EXPECT_EQ(p.Len(), 20);
}

TEST_F(PipeTest, ReadTimeoutGivesIOTimeout) {
  clock::ManualTime time;
  Pipe p(1024, false);
  // This time-out belongs to the one call; a deadline from SetReadDeadline would hold for later
  // reads too.
  auto reader = Start(io.NewStrand(), p.ReadMultiBufferTimeout(5s));
  io.Drain();
  ASSERT_FALSE(Ready(reader));
  time.Advance(6s);
  auto r = reader.get();
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Message(), "IO timeout");
  EXPECT_TRUE(buf::IsTimeout(r.error()));
  // Data that comes in time is returned.
  auto in_time = Start(io.NewStrand(), p.ReadMultiBufferTimeout(5s));
  EXPECT_FALSE(io.Run(p.WriteMultiBuffer(FromText("ok"))));
  EXPECT_EQ(Text(*in_time.get()), "ok");
}

// No time at all: what is queued, else the time-out without waiting. Manual time stands still, so
// a read that waits for the clock to pass its time-out would never end by itself.
TEST_F(PipeTest, NoTimeoutReadsWhatIsQueuedOrFailsAtOnce) {
  clock::ManualTime time;
  for (clock::Duration timeout : {clock::Duration(0s), clock::Duration(-1s)}) {
    SCOPED_TRACE(testing::Message() << "timeout " << timeout.count());
    // A new pipe for each time-out, because Interrupt below ends it for good.
    Pipe p(1024, false);
    EXPECT_FALSE(io.Run(p.WriteMultiBuffer(FromText("queued"))));
    EXPECT_EQ(Text(*io.Run(p.ReadMultiBufferTimeout(timeout))), "queued");
    auto empty = Start(io.NewStrand(), p.ReadMultiBufferTimeout(timeout));
    io.Drain();
    // Noted before Interrupt, which finishes a waiting read and would hide that it had waited.
    const bool waited = !Ready(empty);
    p.Interrupt();  // ends a read that did wait
    EXPECT_FALSE(waited) << "the read waited for the clock";
    auto r = empty.get();
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), ErrIOTimeout()) << r.error().Message();
  }
}

TEST_F(PipeTest, CancelledReadReturnsAndLeavesPipeUsable) {
  Pipe p(1024, false);
  asio::cancellation_signal sig;
  std::promise<Result<MultiBuffer>> done;
  // The slot is bound to the completion handler; through it co_spawn passes an emitted signal on
  // to whatever the coroutine is waiting for.
  asio::co_spawn(
      io.Context(), p.ReadMultiBuffer(),
      asio::bind_cancellation_slot(sig.slot(), [&](std::exception_ptr, Result<MultiBuffer> r) {
        done.set_value(std::move(r));
      }));
  io.Drain();
  // A cancellation_signal is not thread-safe, so it is emitted on the context that runs the read,
  // not on the test thread.
  asio::post(io.Context(), [&] { sig.emit(asio::cancellation_type::terminal); });
  auto r = done.get_future().get();
  ASSERT_FALSE(r);
  // The cancelled wait must not linger in the pipe and take these bytes from the next read.
  EXPECT_FALSE(io.Run(p.WriteMultiBuffer(FromText("after"))));
  EXPECT_EQ(Text(*io.Run(p.ReadMultiBuffer())), "after");
}

// Many writers and one reader on different strands of a multi-threaded context: every byte
// arrives once, each writer's bytes in order.
class PipeStressTest : public testutil::LeakCheck {};

TEST_F(PipeStressTest, ConcurrentStrandsKeepEveryByte) {
  testutil::IoThread pool(4);
  auto p = std::make_shared<Pipe>(4096, false);
  // 4 writers with 500 records of 2 bytes make 4000 bytes, below the limit of 4096, so no write
  // has to wait for room.
  constexpr int kWriters = 4, kWrites = 500;
  // The writers hold a reference to this counter, so it must outlive them; pool.Join() below comes
  // before it goes out of scope.
  std::atomic<int> writers_left{kWriters};
  for (int w = 0; w < kWriters; ++w) {
    // The lambda takes parameters instead of captures: parameters are copied into the coroutine
    // frame, while captures would die with the temporary lambda at the end of this statement.
    asio::co_spawn(
        pool.NewStrand(),
        [](std::shared_ptr<Pipe> p, int w,
           std::atomic<int>& writers_left) -> asio::awaitable<void> {
          for (int i = 0; i < kWrites; ++i) {
            // A record is the writer's number and the low byte of its index, so record 300 carries
            // 44.
            std::array<std::byte, 2> rec{std::byte(w), std::byte(i & 0xff)};
            Error e = co_await p->WriteMultiBuffer(buf::MergeBytes(MultiBuffer(), rec));
            if (e) ADD_FAILURE() << e.Message();
          }
          // The last writer closes the pipe. An earlier Close would fail the other writers, and
          // without one the reader would wait for ever.
          if (--writers_left == 0) p->Close();
        }(p, w, writers_left),
        asio::detached);
  }
  auto reader =
      Start(pool.NewStrand(), [](std::shared_ptr<Pipe> p) -> asio::awaitable<std::vector<int>> {
        std::vector<int> next(kWriters, 0);
        for (;;) {
          auto r = co_await p->ReadMultiBuffer();
          if (!r) break;
          std::vector<std::byte> bytes(r->Len());
          r->Copy(bytes);
          // Steps by whole records, which relies on a write's two bytes arriving in the same read.
          for (size_t i = 0; i + 1 < bytes.size(); i += 2) {
            int w = int(bytes[i]);
            // Compares modulo 256, so a gap of exactly 256 records would pass here; the final
            // count of 500 catches it.
            EXPECT_EQ(int(bytes[i + 1]), next[w] & 0xff);
            ++next[w];
          }
        }
        co_return next;
      }(p));
  auto counts = reader.get();
  for (int c : counts) EXPECT_EQ(c, kWrites);
  pool.Join();
  p.reset();
}

// A reader waiting on the writer's own loop: with the pipe waking it in place, it has the data when
// the write returns, inside the writer's handler; otherwise it runs one round of the loop later.
// A reader on another thread is woken as usual either way.
TEST(PipeWakeInPlace, TheReaderOnTheWritersLoopHasTheDataWhenTheWriteReturns) {
  // `want_before_write_returns` is compared for a reader on the same loop; with one on another
  // thread either order may happen.
  struct Case {
    std::string name;
    bool in_place;
    bool reader_elsewhere;
    bool want_before_write_returns;
  };
  const std::vector<Case> cases = {
      {"in place, same loop", true, false, true},
      {"posted, same loop", false, false, false},
      {"in place, reader on another thread", true, true, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    asio::io_context io;
    testutil::IoThread other;
    Pipe p(1024, true, c.in_place);
    std::atomic<bool> read{false};
    std::promise<std::string> text;
    // Needs no atomic: it is written before set_value() and read after the future's get(), which
    // orders the two across threads.
    std::thread::id reader_thread;
    // The coroutine reaches its captures through this lambda object, so the lambda is a named
    // local that outlives it and not a temporary.
    auto reader = [&]() -> asio::awaitable<void> {
      auto r = co_await p.ReadMultiBuffer();
      reader_thread = std::this_thread::get_id();
      text.set_value(r ? Text(*r) : "error");
      read = true;
    };
    if (c.reader_elsewhere) {
      asio::co_spawn(other.Executor(), reader(), asio::detached);
      other.Drain();
    } else {
      asio::co_spawn(io, reader(), asio::detached);
      // poll() runs what is ready on the test thread and returns once nothing is, leaving the
      // reader in its wait.
      io.poll();
    }
    ASSERT_FALSE(read);
    std::optional<bool> read_when_written;
    auto writer = [&]() -> asio::awaitable<void> {
      EXPECT_FALSE(co_await p.WriteMultiBuffer(FromText("dgram")));
      // Sampled straight after the write, before the loop can run another handler, so it tells a
      // reader woken in place from a posted one.
      read_when_written = read.load();
    };
    asio::co_spawn(io, writer(), asio::detached);
    // Runs the writer and, when the wake-up was posted, the reader after it, so the text below is
    // there in both cases.
    io.poll();
    ASSERT_TRUE(read_when_written);
    if (c.reader_elsewhere) other.Drain();
    EXPECT_EQ(text.get_future().get(), "dgram");
    if (c.reader_elsewhere) {
      // Never pulled onto the writer's thread, whenever its own thread ran it.
      EXPECT_NE(reader_thread, std::this_thread::get_id());
    } else {
      EXPECT_EQ(*read_when_written, c.want_before_write_returns);
    }
  }
}

}  // namespace
}  // namespace quarl::pipe
