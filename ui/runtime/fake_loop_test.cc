/*
 * Checks FakeLoop's timer order, cancellation, posting and link on manual time. Each test builds
 * its own loop, so the test thread is the loop thread, and callbacks record into locals that the
 * test reads once Advance, RunUntilIdle or RunUntil returns. Real threads appear only where work
 * has to come from outside the loop.
 */
#include "ui/runtime/fake_loop.h"

#include "common/clock/timer.h"

#include <gtest/gtest.h>

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>

#include <string>
#include <thread>
#include <vector>

namespace corvane::runtime {
namespace {

using namespace std::chrono_literals;

TEST(FakeLoopTest, TimersFireInDueOrderDuringAdvance) {
  FakeLoop loop;
  std::vector<std::string> seen;
  TimePoint start = loop.Now();
  std::vector<Duration> at;
  Timer c = loop.After(300ms, [&] {
    seen.push_back("c");
    at.push_back(loop.Now() - start);
  });
  Timer a = loop.After(100ms, [&] {
    seen.push_back("a");
    at.push_back(loop.Now() - start);
  });
  Timer b = loop.After(200ms, [&] {
    seen.push_back("b");
    at.push_back(loop.Now() - start);
  });
  // Stops between two due times: a (100 ms) and b (200 ms) fire, c (300 ms) stays armed until the
  // next 50 ms.
  loop.Advance(250ms);
  EXPECT_EQ(seen, (std::vector<std::string>{"a", "b"}));
  EXPECT_EQ(at, (std::vector<Duration>{100ms, 200ms}));
  EXPECT_FALSE(a.Active());
  EXPECT_TRUE(c.Active());
  loop.Advance(50ms);
  EXPECT_EQ(seen.back(), "c");
  EXPECT_EQ(loop.Now() - start, 300ms);
}

TEST(FakeLoopTest, EveryRepeatsUntilCancelledAndDestroyedHandlesStop) {
  FakeLoop loop;
  int ticks = 0;
  int dropped = 0;
  Timer every = loop.Every(1s, [&] {
    // The run for 4 s is already queued when the third tick cancels, so this also checks that a
    // queued entry is discarded instead of fired.
    if (++ticks == 3) every.Cancel();
  });
  {
    Timer gone = loop.After(1s, [&] { ++dropped; });
  }
  loop.Advance(10s);
  EXPECT_EQ(ticks, 3);
  EXPECT_EQ(dropped, 0);
  EXPECT_EQ(loop.PendingTimers(), 0);
}

TEST(FakeLoopTest, ZeroDelayRunsOnTheNextTurnNotInline) {
  FakeLoop loop;
  bool ran = false;
  Timer t = loop.After(0ms, [&] { ran = true; });
  EXPECT_FALSE(ran);
  loop.RunUntilIdle();
  EXPECT_TRUE(ran);
}

TEST(FakeLoopTest, CoreTimersCompleteBetweenUiTimers) {
  FakeLoop loop;
  // The core's timers complete on their own io_context, served by a thread as in the application.
  boost::asio::io_context io;
  // Without the guard, run() could return before the core timer is armed, and its handler would
  // never run.
  auto work = boost::asio::make_work_guard(io);
  std::thread io_thread([&] { io.run(); });
  std::vector<std::string> seen;
  quarl::clock::Timer core(io, 150ms);
  core.async_wait([&](boost::system::error_code) { loop.Post([&] { seen.push_back("core"); }); });
  Timer a = loop.After(100ms, [&] { seen.push_back("ui100"); });
  Timer b = loop.After(200ms, [&] { seen.push_back("ui200"); });
  loop.Advance(300ms);
  // Must precede the join: run() does not return while the guard holds work.
  work.reset();
  io_thread.join();
  EXPECT_EQ(seen, (std::vector<std::string>{"ui100", "core", "ui200"}));
}

TEST(FakeLoopTest, RunUntilRunsWorkPostedFromAnotherThread) {
  FakeLoop loop;
  int value = 0;
  std::thread worker([&] {
    int computed = 42;
    // Only the loop thread writes value, so the predicate reads it without a lock.
    loop.Post([&value, computed] { value = computed; });
  });
  EXPECT_TRUE(loop.RunUntil([&] { return value == 42; }));
  worker.join();
  EXPECT_TRUE(loop.OnLoopThread());
}

TEST(FakeLoopTest, RunUntilGivesUpAfterItsGuard) {
  FakeLoop loop;
  // The 20 ms are real time; manual time stands still here.
  EXPECT_FALSE(loop.RunUntil([] { return false; }, 20ms));
}

TEST(FakeLoopTest, ItsLinkPostsWhileTheLoopLivesAndDropsAfter) {
  auto loop = std::make_unique<FakeLoop>();
  std::shared_ptr<LoopLink> link = loop->Link();
  int ran = 0;
  EXPECT_TRUE(link->Post([&] { ++ran; }));
  loop->RunUntilIdle();
  EXPECT_EQ(ran, 1);
  loop.reset();
  EXPECT_FALSE(link->Alive());
  // Dropped on the posting thread, and what the work held goes with it.
  auto held = std::make_shared<int>(7);
  std::weak_ptr<int> watch = held;
  // Moving held makes the closure the sole owner, so watch expires only if the refused work is
  // destroyed.
  EXPECT_FALSE(link->Post([&ran, held = std::move(held)] { ++ran; }));
  EXPECT_TRUE(watch.expired());
  EXPECT_EQ(ran, 1);
}

}  // namespace
}  // namespace corvane::runtime
