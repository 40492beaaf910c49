#include "common/testutil/testutil.h"

#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <string>

#include "common/testutil/process.h"

#include <gtest/gtest.h>

#include <boost/asio/detached.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <functional>

namespace quarl::testutil {
namespace {

namespace asio = boost::asio;

// Posts a chain of `depth` handlers to `ex`, each posting the next; `done` counts those that ran.
void Chain(const asio::any_io_executor& ex, int depth, std::atomic<int>& done) {
  if (depth == 0) return;
  asio::post(ex, [ex, depth, &done] {
    done.fetch_add(1);
    Chain(ex, depth - 1, done);
  });
}

// A coroutine that hops through the loop `hops` times before it counts itself done.
asio::awaitable<void> Hops(int hops, std::atomic<int>& done) {
  auto ex = co_await asio::this_coro::executor;
  for (int i = 0; i < hops; ++i) co_await asio::post(ex, asio::use_awaitable);
  done.fetch_add(1);
}

TEST(RunUntilIdleTest, OwnLoopRunsEveryChainAndLeavesWaitsPending) {
  for (int depth : {0, 1, 2, 500}) {
    asio::io_context io;
    std::atomic<int> done{0};
    Chain(io.get_executor(), depth, done);
    asio::steady_timer timer(io, std::chrono::hours(1));
    bool fired = false;
    timer.async_wait([&](boost::system::error_code) { fired = true; });
    EXPECT_EQ(RunUntilIdle(io), size_t(depth)) << depth;
    EXPECT_EQ(done.load(), depth);
    EXPECT_FALSE(fired) << "a timer not due is no ready handler";
    timer.cancel();
    EXPECT_EQ(RunUntilIdle(io), 1u);
    EXPECT_TRUE(fired);
  }
}

TEST(RunUntilIdleTest, ServedLoopWaitsForChainsAndCoroutines) {
  struct Case {
    int depth;    // length of a plain post chain
    int hops;     // posts a coroutine awaits
    bool strand;  // run both on a strand rather than the bare loop
  };
  const Case cases[] = {{0, 0, false}, {1, 1, false}, {300, 300, false}, {300, 300, true}};
  for (const Case& c : cases) {
    IoThread io;
    auto ex = c.strand ? io.NewStrand() : io.Executor();
    std::atomic<int> chained{0};
    std::atomic<int> coroutines{0};
    Chain(ex, c.depth, chained);
    asio::co_spawn(ex, Hops(c.hops, coroutines), asio::detached);
    ASSERT_TRUE(io.RunUntilIdle());
    EXPECT_EQ(chained.load(), c.depth);
    EXPECT_EQ(coroutines.load(), 1);
  }
}

TEST(RunUntilIdleTest, ServedLoopThatNeverRestsIsReported) {
  IoThread io;
  std::atomic<bool> stop{false};
  std::function<void()> again = [&] {
    if (!stop.load()) asio::post(io.Executor(), again);
  };
  asio::post(io.Executor(), again);
  EXPECT_FALSE(io.RunUntilIdle(50));
  stop = true;
  EXPECT_TRUE(io.RunUntilIdle());
}

// A child that does not end on SIGTERM is killed once the grace runs out, and reaped either way.
TEST(StopChildTest, AChildThatIgnoresTermIsKilledAfterTheGrace) {
  for (const bool ignores : {false, true}) {
    SCOPED_TRACE(ignores ? "ignores SIGTERM" : "ends on SIGTERM");
    const std::string script = ignores ? "trap '' TERM; echo > \"$0\"; while :; do sleep 1; done"
                                       : "echo > \"$0\"; while :; do sleep 1; done";
    const auto ready = std::filesystem::temp_directory_path() /
                       ("kivo_stopchild_" + std::to_string(getpid()) + (ignores ? "_i" : "_t"));
    std::filesystem::remove(ready);
    Process child({"/bin/sh", "-c", script, ready.string()}, "/dev/null");
    ASSERT_TRUE(child.Ok());
    const pid_t pid = child.Pid();
    // The trap is set before the file appears, so the signal finds it in place.
    ASSERT_TRUE(Eventually([&] { return std::filesystem::exists(ready); }));
    child.Stop(std::chrono::milliseconds(200));
    EXPECT_FALSE(child.Ok());
    EXPECT_EQ(waitpid(pid, nullptr, WNOHANG), -1) << "the child was reaped";
    std::filesystem::remove(ready);
  }
}

}  // namespace
}  // namespace quarl::testutil
