#include "common/clock/timer.h"

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <thread>

namespace quarl::clock {
namespace {

using namespace std::chrono_literals;

TEST(ClockTest, AdvanceMovesBothClocks) {
  ManualTime manual;
  auto steady = Now();
  auto wall = UnixSeconds();
  manual.Advance(10min);
  EXPECT_GE(Now() - steady, 10min);
  EXPECT_GE(UnixSeconds() - wall, 600);
}

TEST(ClockTest, ManualTimeRestoresOffset) {
  auto before = Now();
  {
    ManualTime manual;
    manual.Advance(1h);
  }
  EXPECT_LT(Now() - before, 1min);
}

// A ten-minute timer fires as soon as the test moves time past it.
TEST(ClockTest, LongTimerFiresWhenTimeIsAdvanced) {
  ManualTime manual;
  boost::asio::io_context io;
  bool fired = false;
  Timer timer(io, 10min);
  timer.async_wait([&](boost::system::error_code ec) { fired = !ec; });
  std::thread mover([&] {
    std::this_thread::sleep_for(5ms);
    manual.Advance(11min);
  });
  auto start = std::chrono::steady_clock::now();
  io.run();
  mover.join();
  EXPECT_TRUE(fired);
  EXPECT_LT(std::chrono::steady_clock::now() - start, 5s);
}

}  // namespace
}  // namespace quarl::clock
