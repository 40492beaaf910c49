#include "common/done/done.h"

#include <gtest/gtest.h>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/deferred.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/experimental/parallel_group.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <atomic>
#include <memory>
#include <thread>

namespace quarl::done {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;

TEST(Done, CloseOnceWakesEveryWaiter) {
  Instance d;
  asio::io_context ioc;
  std::atomic<int> woke{0};
  for (int i = 0; i < 3; ++i) {
    asio::co_spawn(
        ioc,
        [&]() -> asio::awaitable<void> {
          co_await d.Wait();
          ++woke;
        },
        asio::detached);
  }
  ioc.poll();
  EXPECT_EQ(woke, 0);
  EXPECT_FALSE(d.Done());
  std::thread([&] {
    EXPECT_FALSE(d.Close());
    EXPECT_FALSE(d.Close());  // later calls do nothing and succeed
  }).join();
  ioc.run();
  EXPECT_EQ(woke, 3);
  EXPECT_TRUE(d.Done());
  // A wait on a closed instance completes at once.
  ioc.restart();
  asio::co_spawn(
      ioc,
      [&]() -> asio::awaitable<void> {
        co_await d.Wait();
        ++woke;
      },
      asio::detached);
  ioc.run();
  EXPECT_EQ(woke, 4);
}

TEST(Done, WaitedTogetherWithOtherEvents) {
  using namespace asio::experimental::awaitable_operators;
  Instance d;
  asio::io_context ioc;
  size_t winner = 9;
  asio::co_spawn(
      ioc,
      [&]() -> asio::awaitable<void> {
        asio::steady_timer t(ioc, 5ms);
        auto r = co_await (d.AsyncWait(asio::as_tuple(asio::use_awaitable)) ||
                           t.async_wait(asio::as_tuple(asio::use_awaitable)));
        winner = r.index();
      },
      asio::detached);
  ioc.run();  // ends: the losing wait was withdrawn
  EXPECT_EQ(winner, 1u);
  EXPECT_FALSE(d.Done());
}

// A wait inside a parallel group, on a loop that ends while it waits: the loop's end drops the wait
// and the coroutine parked in the group with it, and a later Close wakes nothing (the group's state
// would otherwise hold the coroutine and the loop's executor past the loop's life).
TEST(Done, WaitInAGroupEndsWithItsLoop) {
  Instance d;
  auto held = std::make_shared<int>(0);
  std::weak_ptr<int> frame_holds = held;
  auto ioc = std::make_unique<asio::io_context>();
  asio::co_spawn(
      *ioc,
      [&d, held = std::move(held)]() -> asio::awaitable<void> {
        auto ex = co_await asio::this_coro::executor;
        asio::steady_timer t(ex, 1h);
        (void)co_await asio::experimental::make_parallel_group(d.AsyncWaitOn(ex, asio::deferred),
                                                               t.async_wait(asio::deferred))
            .async_wait(asio::experimental::wait_for_one(), asio::use_awaitable);
        ++*held;
      },
      asio::detached);
  while (ioc->poll() != 0) {
  }
  ASSERT_FALSE(frame_holds.expired());  // parked in the group
  ioc.reset();
  EXPECT_TRUE(frame_holds.expired());
  EXPECT_FALSE(d.Close());
}

}  // namespace
}  // namespace quarl::done
