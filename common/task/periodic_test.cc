#include "common/task/periodic.h"

#include "common/clock/timer.h"

#include <gtest/gtest.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/use_future.hpp>
#include "common/testutil/testutil.h"

#include <atomic>
#include <chrono>
#include <future>
#include <thread>

namespace quarl::task {
namespace {

using namespace std::chrono_literals;
namespace asio = boost::asio;

// Time moves only when the test says so; the runs happen on the fixture's io thread, and Advance
// returns once the runs that fell due have happened.
class PeriodicTest : public ::testing::Test {
 protected:
  void Advance(clock::Duration d) { testutil::Advance(io_, d); }
  clock::ManualTime time_;
  testutil::IoThread io_;
  Executor ex_ = io_.Executor();
};

TEST_F(PeriodicTest, PeriodicRunsAtStartThenAfterEachInterval) {
  std::atomic<int> runs{0};
  Periodic p(10s, [&] {
    ++runs;
    return Error();
  }, ex_);
  EXPECT_FALSE(p.Start());
  EXPECT_EQ(runs, 1);  // at once, in Start
  EXPECT_FALSE(p.Start());
  EXPECT_EQ(runs, 1);  // a second start does nothing
  Advance(5s);
  EXPECT_EQ(runs, 1);
  Advance(6s);
  EXPECT_EQ(runs, 2);
  Advance(10s);
  EXPECT_EQ(runs, 3);
  p.Close();
  Advance(30s);
  EXPECT_EQ(runs, 3);
  // It can be started again.
  EXPECT_FALSE(p.Start());
  EXPECT_EQ(runs, 4);
  p.Close();
}

TEST_F(PeriodicTest, PeriodicErrorStops) {
  const Error bad = errors::New("bad");
  std::atomic<int> runs{0};
  Periodic first(1s, [&] {
    ++runs;
    return bad;
  }, ex_);
  EXPECT_EQ(first.Start(), bad);
  Advance(3s);
  EXPECT_EQ(runs, 1);

  std::atomic<int> later_runs{0};
  Periodic later(1s, [&] { return ++later_runs == 2 ? bad : Error(); }, ex_);
  EXPECT_FALSE(later.Start());
  Advance(1100ms);
  EXPECT_EQ(later_runs, 2);
  Advance(3s);
  EXPECT_EQ(later_runs, 2);
  // Stopped by its error: a new Start runs it again.
  EXPECT_FALSE(later.Start());
  EXPECT_EQ(later_runs, 3);
}

TEST_F(PeriodicTest, PeriodicCloseFromInsideAndCloseWaitsForARun) {
  Periodic* self = nullptr;
  std::atomic<int> runs{0};
  Periodic p(1s, [&] {
    if (++runs == 2) self->Close();  // an action may stop its own timer
    return Error();
  }, ex_);
  self = &p;
  p.Start();
  Advance(1100ms);
  EXPECT_EQ(runs, 2);
  Advance(3s);
  EXPECT_EQ(runs, 2);

  std::promise<void> entered, leave;
  auto leave_f = leave.get_future().share();
  std::atomic<bool> finished{false};
  Periodic slow(1s, [&, leave_f, n = 0]() mutable {
    if (++n == 2) {
      entered.set_value();
      leave_f.wait();
      finished = true;
    }
    return Error();
  }, ex_);
  slow.Start();
  // The run that falls due blocks its thread until released, and Advance waits for the runs it
  // completes: move time from a thread of its own.
  std::thread mover([&] { Advance(1100ms); });
  entered.get_future().wait();
  std::thread releaser([&] {
    // Real time on purpose: the release must come while Close is blocked, which no event shows.
    std::this_thread::sleep_for(30ms);
    leave.set_value();
  });
  slow.Close();
  EXPECT_TRUE(finished);  // Close returned only after the run ended
  releaser.join();
  mover.join();
}

TEST_F(PeriodicTest, TaskFirstRunsOneIntervalAfterStart) {
  std::atomic<int> runs{0};
  auto t = NewPeriodicTask(ex_, 60s, [&] { ++runs; });
  EXPECT_FALSE(t->Running());
  Advance(2min);
  EXPECT_EQ(runs, 0);  // not running until Start
  t->Start();
  t->Start();  // does nothing while running
  Advance(59s);
  EXPECT_EQ(runs, 0);
  Advance(2s);
  EXPECT_EQ(runs, 1);
  Advance(60s);
  EXPECT_EQ(runs, 2);
  t->Close();
  EXPECT_FALSE(t->Running());
  Advance(5min);
  EXPECT_EQ(runs, 2);
}

TEST_F(PeriodicTest, TaskStartImmediatelyAndCoroutineFunction) {
  std::atomic<int> runs{0};
  auto t = NewPeriodicTask(ex_, 10min,
                           [&]() -> asio::awaitable<void> {
                             co_await asio::post(co_await asio::this_coro::executor,
                                                 asio::use_awaitable);
                             ++runs;
                           },
                           {WithStartImmediately()});
  t->Start();
  io_.Drain();
  EXPECT_EQ(runs, 1);
  Advance(10min + 1s);
  EXPECT_EQ(runs, 2);
  t->Close();
}

TEST_F(PeriodicTest, TaskResetIntervalTakesEffectAtOnce) {
  std::atomic<int> runs{0};
  auto t = NewPeriodicTask(ex_, 10min, [&] { ++runs; });
  t->Start();
  Advance(1min);
  t->ResetInterval(4s);
  Advance(4100ms);
  EXPECT_EQ(runs, 1);
  Advance(4100ms);
  EXPECT_EQ(runs, 2);
  // Reset while stopped: the next start uses it.
  t->Close();
  t->ResetInterval(1s);
  t->Start();
  Advance(1100ms);
  EXPECT_EQ(runs, 3);
  t->Close();
}

TEST_F(PeriodicTest, TaskCloseWaitsForARunInProgress) {
  std::promise<void> entered, leave;
  auto leave_f = leave.get_future().share();
  std::atomic<bool> finished{false};
  std::atomic<int> runs{0};
  auto t = NewPeriodicTask(ex_, 1s,
                           [&, leave_f]() {
                             ++runs;
                             entered.set_value();
                             leave_f.wait();
                             finished = true;
                           },
                           {WithStartImmediately()});
  t->Start();
  entered.get_future().wait();
  std::thread releaser([&] {
    // Real time on purpose: the release must come while Close is blocked, which no event shows.
    std::this_thread::sleep_for(30ms);
    leave.set_value();
  });
  t->Close();
  EXPECT_TRUE(finished);
  releaser.join();
  Advance(3s);
  EXPECT_EQ(runs, 1);
  t->Close();  // closing a closed task does nothing
}

TEST_F(PeriodicTest, TaskClosedFromInsideItsRun) {
  std::unique_ptr<PeriodicTask> t;
  std::atomic<int> runs{0};
  t = NewPeriodicTask(ex_, 1s, [&] {
    ++runs;
    t->Close();
  });
  t->Start();
  Advance(1100ms);
  EXPECT_EQ(runs, 1);
  Advance(3s);
  EXPECT_EQ(runs, 1);
  EXPECT_FALSE(t->Running());
}

TEST_F(PeriodicTest, TaskCloseAsyncFromAnotherTask) {
  std::atomic<int> runs{0};
  auto t = NewPeriodicTask(ex_, 1s,
                           [&]() -> asio::awaitable<void> {
                             ++runs;
                             co_await asio::post(co_await asio::this_coro::executor,
                                                 asio::use_awaitable);
                           },
                           {WithStartImmediately()});
  t->Start();
  io_.Drain();
  EXPECT_EQ(runs, 1);
  io_.Run(t->CloseAsync());
  EXPECT_FALSE(t->Running());
}

TEST_F(PeriodicTest, TaskEscapesAreContained) {
  std::atomic<int> runs{0};
  auto t = NewPeriodicTask(ex_, 1s,
                           [&] {
                             ++runs;
                             throw std::runtime_error("round failed");
                           },
                           {WithStartImmediately()});
  t->Start();
  io_.Drain();
  EXPECT_EQ(runs, 1);
  Advance(1100ms);
  EXPECT_EQ(runs, 2);  // a failed round does not end the task
  t->Close();
}


// The destructor stops later runs without waiting for the one in progress (which owns what it
// touches here), so dropping a task never blocks the dropping thread.
TEST_F(PeriodicTest, TaskDestructorDoesNotWaitForARun) {
  std::promise<void> entered, leave;
  auto leave_f = leave.get_future().share();
  auto runs = std::make_shared<std::atomic<int>>(0);
  auto t = NewPeriodicTask(ex_, 1s,
                           [runs, leave_f, &entered]() {
                             if (++*runs == 1) entered.set_value();
                             leave_f.wait();
                           },
                           {WithStartImmediately()});
  t->Start();
  entered.get_future().wait();
  t.reset();  // returns while the run still holds the io thread
  leave.set_value();
  Advance(5s);
  EXPECT_EQ(*runs, 1);
}

}  // namespace
}  // namespace quarl::task
