#include "common/clock/clock.h"
#include "common/clock/timer.h"

#include <gtest/gtest.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <atomic>
#include <vector>

#include "common/testutil/testutil.h"

namespace quarl::clock {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;

TEST(ClockTest, ManualTimeStandsStillUntilAdvanced) {
  ManualTime manual;
  auto steady = Now();
  auto wall = UnixMillis();
  EXPECT_EQ(Now(), steady);
  manual.Advance(10min);
  EXPECT_EQ(Now() - steady, 10min);
  EXPECT_EQ(UnixMillis() - wall, 600'000);
}

TEST(ClockTest, ManualTimeGivesRealTimeBack) {
  auto before = Now();
  {
    ManualTime manual;
    manual.Advance(1h);
    {
      ManualTime nested;  // already manual: stays where it is
      EXPECT_GE(Now() - before, 1h);
    }
    EXPECT_TRUE(Manual());
  }
  EXPECT_FALSE(Manual());
  EXPECT_LT(Now() - before, 1min);
}

// Timers on an io_context served by another thread have run when Advance returns, in the order of
// their expiries, each seeing the clock at its own expiry.
TEST(ClockTest, AdvanceCompletesDueTimersInOrderBeforeReturning) {
  ManualTime manual;
  testutil::IoThread io;
  const TimePoint start = Now();
  std::vector<std::pair<int, Duration>> fired;  // touched on the strand, read after Advance
  auto strand = io.NewStrand();
  std::vector<std::unique_ptr<Timer>> timers;
  for (int i : {3, 1, 2}) {
    timers.push_back(std::make_unique<Timer>(strand, start + i * 1min));
  }
  std::promise<void> armed;
  asio::post(strand, [&] {
    for (size_t k = 0; k < timers.size(); ++k) {
      timers[k]->async_wait([&, k](boost::system::error_code ec) {
        if (!ec) fired.emplace_back(int(k), Now() - start);
      });
    }
    armed.set_value();
  });
  armed.get_future().wait();
  manual.Advance(90s);
  ASSERT_EQ(fired.size(), 1u);
  EXPECT_EQ(fired[0], std::make_pair(1, Duration(1min)));
  manual.Advance(10min);
  ASSERT_EQ(fired.size(), 3u);
  EXPECT_EQ(fired[1], std::make_pair(2, Duration(2min)));
  EXPECT_EQ(fired[2], std::make_pair(0, Duration(3min)));
  EXPECT_EQ(Now() - start, 90s + 10min);
}

// A handler that re-arms (a periodic check) is followed through every period inside one Advance,
// including what it posts to its strand before re-arming.
TEST(ClockTest, AdvanceFollowsTimersArmedByHandlers) {
  ManualTime manual;
  testutil::IoThread io;
  auto strand = io.NewStrand();
  Timer timer(strand);
  std::atomic<int> ticks{0};
  std::function<void()> arm = [&] {
    timer.expires_after(1s);
    timer.async_wait([&](boost::system::error_code ec) {
      if (ec) return;
      ++ticks;
      asio::post(strand, arm);  // re-armed one hop later
    });
  };
  asio::post(strand, arm);
  io.Drain();
  manual.Advance(10500ms);
  EXPECT_EQ(ticks, 10);
  asio::post(strand, [&] { timer.cancel(); });
  io.Drain();
}

TEST(ClockTest, CancelAndRearmAreSeenByTheManualClock) {
  ManualTime manual;
  testutil::IoThread io;
  auto strand = io.NewStrand();
  Timer timer(strand, 1min);
  std::atomic<int> ok{0}, aborted{0};
  auto wait = [&] {
    timer.async_wait([&](boost::system::error_code ec) { ++(ec ? aborted : ok); });
  };
  asio::post(strand, wait);
  io.Drain();
  asio::post(strand, [&] {
    EXPECT_EQ(timer.expires_after(5min), 1u);  // cancels the pending wait
    wait();
  });
  io.Drain();
  EXPECT_EQ(aborted, 1);
  manual.Advance(2min);
  EXPECT_EQ(ok, 0);
  manual.Advance(3min);
  EXPECT_EQ(ok, 1);
}

// A timer whose expiry has passed completes at once, and a coroutine that advances the clock on
// its own io_context sees its timer once it yields.
TEST(ClockTest, CoroutineOnItsOwnContextAdvancesThenYields) {
  ManualTime manual;
  bool expired_at_once = testutil::RunCo([]() -> asio::awaitable<bool> {
    Timer past(co_await asio::this_coro::executor, Now() - 1s);
    auto [ec] = co_await past.async_wait(asio::as_tuple(asio::use_awaitable));
    co_return !ec;
  });
  EXPECT_TRUE(expired_at_once);
  Duration waited = testutil::RunCo([&]() -> asio::awaitable<Duration> {
    auto ex = co_await asio::this_coro::executor;
    Timer t(ex, 10min);
    auto start = Now();
    asio::post(ex, [&] { manual.Advance(11min); });  // returns at once: this thread runs the wait
    co_await t.async_wait(asio::use_awaitable);
    co_return Now() - start;
  });
  EXPECT_EQ(waited, 11min);
}

TEST(ClockTest, RealTimeTimerStillWorks) {
  asio::io_context io;
  Timer timer(io, 1ms);
  bool fired = false;
  timer.async_wait([&](boost::system::error_code ec) { fired = !ec; });
  io.run();  // real time: the one wait on the real clock in this file, one millisecond long
  EXPECT_TRUE(fired);
}

}  // namespace
}  // namespace quarl::clock
