#include "common/signal/activity_checker.h"
#include "common/signal/notifier.h"

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include "common/clock/timer.h"
#include "common/task/task.h"
#include "common/testutil/testutil.h"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <atomic>
#include <chrono>
#include <thread>

namespace quarl::signal {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;

TEST(Notifier, OneSlotWakeUp) {
  Notifier n;
  EXPECT_FALSE(n.TryWait());
  n.Signal();
  n.Signal();  // dropped: one is already pending
  EXPECT_TRUE(n.TryWait());
  EXPECT_FALSE(n.TryWait());

  asio::io_context ioc;
  int woke = 0;
  asio::co_spawn(
      ioc,
      [&]() -> asio::awaitable<void> {
        for (int i = 0; i < 2; ++i) {
          co_await n.Wait();
          ++woke;
        }
      },
      asio::detached);
  ioc.poll();
  EXPECT_EQ(woke, 0);
  n.Signal();  // goes to the waiter, not into the slot
  ioc.poll();
  EXPECT_EQ(woke, 1);
  EXPECT_FALSE(n.TryWait());
  n.Signal();
  ioc.run();
  EXPECT_EQ(woke, 2);
}

// The checks run on an io_context of the test's own; Advance returns once the checks that fell due
// have run, so every expectation can be read at once.
class ActivityCheckerTest : public ::testing::Test {
 protected:
  void Advance(clock::Duration d) { testutil::Advance(io_, d); }
  clock::ManualTime time_;
  testutil::IoThread io_;
  std::atomic<int> idle_{0};
  std::shared_ptr<ActivityChecker> checker_ =
      ActivityChecker::New([this] { ++idle_; }, io_.Executor());
};

TEST_F(ActivityCheckerTest, FirstCheckOneIntervalAfterStartThenIdleOnce) {
  checker_->SetTimeout(4s);
  Advance(3900ms);
  EXPECT_EQ(idle_, 0);
  Advance(200ms);  // first check: SetTimeout counted as activity
  EXPECT_EQ(idle_, 0);
  Advance(4s);  // second check: nothing since the first
  EXPECT_EQ(idle_, 1);
  Advance(20s);
  EXPECT_EQ(idle_, 1);
}

TEST_F(ActivityCheckerTest, UpdatesKeepItAlive) {
  checker_->SetTimeout(10s);
  // Five intervals with activity every second of them.
  for (int i = 0; i < 50; ++i) {
    checker_->Update();
    checker_->Update();  // a second signal is absorbed
    Advance(1s);
  }
  EXPECT_EQ(idle_, 0);
  Advance(10s);
  EXPECT_EQ(idle_, 1);
}

TEST_F(ActivityCheckerTest, SetTimeoutReplacesTheCheck) {
  checker_->SetTimeout(1h);
  Advance(30min);
  checker_->SetTimeout(2s);  // the hour-long check is gone; counts as activity
  Advance(2100ms);
  EXPECT_EQ(idle_, 0);
  Advance(2s);
  EXPECT_EQ(idle_, 1);
}

TEST_F(ActivityCheckerTest, ZeroRunsTheActionAtOnceAndOnlyOnce) {
  checker_->SetTimeout(5s);
  checker_->SetTimeout(0s);
  EXPECT_EQ(idle_, 1);
  checker_->SetTimeout(0s);
  checker_->SetTimeout(1s);
  Advance(5s);
  EXPECT_EQ(idle_, 1);
}

TEST_F(ActivityCheckerTest, CancelDropsTheAction) {
  checker_->SetTimeout(1s);
  checker_->Cancel();
  Advance(5s);
  checker_->SetTimeout(0s);
  EXPECT_EQ(idle_, 0);
}

// Once its last owner lets go, a checker whose check is pending never runs its action.
TEST_F(ActivityCheckerTest, OwnersGoneMeansNoAction) {
  checker_->SetTimeout(1s);
  io_.Drain();  // the first check is armed
  std::weak_ptr<ActivityChecker> weak = checker_;
  checker_.reset();
  EXPECT_TRUE(weak.expired());  // the pending check does not keep it alive
  Advance(10s);
  io_.Drain();
  EXPECT_EQ(idle_, 0);
}

TEST(ActivityCheckerLifetime, WatchOutlivesItsContext) {
  // A session's record may keep its watch after the execution context is gone: the watch must
  // then neither act nor touch what the context owned (memory checkers see the latter).
  clock::ManualTime time;
  std::atomic<int> idle{0};
  std::shared_ptr<ActivityChecker> checker;
  {
    asio::io_context ioc;
    checker = ActivityChecker::New([&] { ++idle; }, ioc.get_executor());
    checker->SetTimeout(1s);
    ioc.poll();  // the check is armed on the context's strand
  }
  checker->SetTimeout(2s);
  checker->Update();
  checker.reset();
  EXPECT_EQ(idle, 0);
}

TEST(NotifierWait, CancelledWaitReturnsAnErrorAndLeavesTheSlot) {
  Notifier n;
  Error got = testutil::RunCo([&]() -> asio::awaitable<Error> {
    using namespace asio::experimental::awaitable_operators;
    clock::Timer t(co_await asio::this_coro::executor, clock::Now());  // already due
    auto r = co_await (n.Wait() || t.async_wait(asio::as_tuple(asio::use_awaitable)));
    co_return r.index() == 0 ? std::get<0>(r) : task::ErrCanceled();
  });
  EXPECT_TRUE(errors::Is(got, task::ErrCanceled()));
  n.Signal();
  EXPECT_TRUE(n.TryWait());
}

}  // namespace
}  // namespace quarl::signal
