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

using testutil::Eventually;

using namespace std::chrono_literals;
namespace asio = boost::asio;

// Time moves only when the test says so; a short real pause lets the polling timers see it.
class PeriodicTest : public ::testing::Test {
 protected:
  void Advance(clock::Duration d) {
    time_.Advance(d);
    std::this_thread::sleep_for(15ms);
  }
  clock::ManualTime time_;
};

TEST_F(PeriodicTest, PeriodicRunsAtStartThenAfterEachInterval) {
  std::atomic<int> runs{0};
  Periodic p(10s, [&] {
    ++runs;
    return Error();
  });
  EXPECT_FALSE(p.Start());
  EXPECT_EQ(runs, 1);  // at once, in Start
  EXPECT_FALSE(p.Start());
  EXPECT_EQ(runs, 1);  // a second start does nothing
  Advance(5s);
  EXPECT_EQ(runs, 1);
  Advance(6s);
  EXPECT_TRUE(Eventually([&] { return runs == 2; }));
  Advance(10s);
  EXPECT_TRUE(Eventually([&] { return runs == 3; }));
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
  });
  EXPECT_EQ(first.Start(), bad);
  Advance(3s);
  EXPECT_EQ(runs, 1);

  std::atomic<int> later_runs{0};
  Periodic later(1s, [&] { return ++later_runs == 2 ? bad : Error(); });
  EXPECT_FALSE(later.Start());
  Advance(1100ms);
  ASSERT_TRUE(Eventually([&] { return later_runs == 2; }));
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
  });
  self = &p;
  p.Start();
  Advance(1100ms);
  ASSERT_TRUE(Eventually([&] { return runs == 2; }));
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
  });
  slow.Start();
  Advance(1100ms);
  entered.get_future().wait();
  std::thread releaser([&] {
    std::this_thread::sleep_for(30ms);
    leave.set_value();
  });
  slow.Close();
  EXPECT_TRUE(finished);  // Close returned only after the run ended
  releaser.join();
}

TEST_F(PeriodicTest, TaskFirstRunsOneIntervalAfterStart) {
  std::atomic<int> runs{0};
  auto t = NewPeriodicTask(60s, [&] { ++runs; });
  EXPECT_FALSE(t->Running());
  Advance(2min);
  EXPECT_EQ(runs, 0);  // not running until Start
  t->Start();
  t->Start();  // does nothing while running
  Advance(59s);
  EXPECT_EQ(runs, 0);
  Advance(2s);
  ASSERT_TRUE(Eventually([&] { return runs == 1; }));
  Advance(60s);
  ASSERT_TRUE(Eventually([&] { return runs == 2; }));
  t->Close();
  EXPECT_FALSE(t->Running());
  Advance(5min);
  EXPECT_EQ(runs, 2);
}

TEST_F(PeriodicTest, TaskStartImmediatelyAndCoroutineFunction) {
  std::atomic<int> runs{0};
  auto t = NewPeriodicTask(10min,
                           [&]() -> asio::awaitable<void> {
                             co_await asio::post(co_await asio::this_coro::executor,
                                                 asio::use_awaitable);
                             ++runs;
                           },
                           {WithStartImmediately()});
  t->Start();
  ASSERT_TRUE(Eventually([&] { return runs == 1; }));
  Advance(10min + 1s);
  ASSERT_TRUE(Eventually([&] { return runs == 2; }));
  t->Close();
}

TEST_F(PeriodicTest, TaskResetIntervalTakesEffectAtOnce) {
  std::atomic<int> runs{0};
  auto t = NewPeriodicTask(10min, [&] { ++runs; });
  t->Start();
  Advance(1min);
  t->ResetInterval(4s);
  Advance(4100ms);
  ASSERT_TRUE(Eventually([&] { return runs == 1; }));
  Advance(4100ms);
  ASSERT_TRUE(Eventually([&] { return runs == 2; }));
  // Reset while stopped: the next start uses it.
  t->Close();
  t->ResetInterval(1s);
  t->Start();
  Advance(1100ms);
  ASSERT_TRUE(Eventually([&] { return runs == 3; }));
  t->Close();
}

TEST_F(PeriodicTest, TaskCloseWaitsForARunInProgress) {
  std::promise<void> entered, leave;
  auto leave_f = leave.get_future().share();
  std::atomic<bool> finished{false};
  std::atomic<int> runs{0};
  auto t = NewPeriodicTask(1s,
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
  t = NewPeriodicTask(1s, [&] {
    ++runs;
    t->Close();
  });
  t->Start();
  Advance(1100ms);
  ASSERT_TRUE(Eventually([&] { return runs == 1; }));
  Advance(3s);
  EXPECT_EQ(runs, 1);
  EXPECT_FALSE(t->Running());
}

TEST_F(PeriodicTest, TaskCloseAsyncFromAnotherTask) {
  std::atomic<int> runs{0};
  auto t = NewPeriodicTask(1s,
                           [&]() -> asio::awaitable<void> {
                             ++runs;
                             clock::Timer w(co_await asio::this_coro::executor, 20ms);
                             co_await w.async_wait(asio::as_tuple(asio::use_awaitable));
                           },
                           {WithStartImmediately()});
  t->Start();
  ASSERT_TRUE(Eventually([&] { return runs == 1; }));
  auto f = asio::co_spawn(CoreExecutor(), t->CloseAsync(), asio::use_future);
  ASSERT_EQ(f.wait_for(5s), std::future_status::ready);
  EXPECT_FALSE(t->Running());
}

TEST_F(PeriodicTest, TaskEscapesAreContained) {
  std::atomic<int> runs{0};
  auto t = NewPeriodicTask(1s,
                           [&] {
                             ++runs;
                             throw std::runtime_error("round failed");
                           },
                           {WithStartImmediately()});
  t->Start();
  ASSERT_TRUE(Eventually([&] { return runs == 1; }));
  Advance(1100ms);
  ASSERT_TRUE(Eventually([&] { return runs == 2; }));  // a failed round does not end the task
  t->Close();
}

}  // namespace
}  // namespace quarl::task
