/*
 * Takes the single token, queues three coroutines behind it and signals step by step, to show that
 * waiters are served oldest first and that a token is counted as available only when nobody waits.
 */
#include "common/semaphore/semaphore.h"

#include <gtest/gtest.h>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>

#include <vector>

namespace quarl::semaphore {
namespace {

namespace asio = boost::asio;

TEST(Semaphore, TokensAreTakenAndHandedBackInOrder) {
  Instance s(1);
  EXPECT_TRUE(s.TryWait());
  EXPECT_FALSE(s.TryWait());
  asio::io_context ioc;
  std::vector<int> order;
  for (int i = 0; i < 3; ++i) {
    asio::co_spawn(
        ioc,
        [&, i]() -> asio::awaitable<void> {
          co_await s.Wait();
          order.push_back(i);
        },
        asio::detached);
  }
  // Lets the three coroutines start and block; the token is already gone, so none gets past its
  // wait.
  ioc.poll();
  EXPECT_TRUE(order.empty());
  s.Signal();  // handed to the oldest waiter, not left in the pool
  ioc.poll();
  EXPECT_EQ(order, std::vector<int>{0});
  EXPECT_EQ(s.Available(), 0u);
  s.Signal();
  s.Signal();
  // Returns once the two remaining coroutines have finished.
  ioc.run();
  EXPECT_EQ(order, (std::vector<int>{0, 1, 2}));
  s.Signal();
  EXPECT_EQ(s.Available(), 1u);
}

}  // namespace
}  // namespace quarl::semaphore
