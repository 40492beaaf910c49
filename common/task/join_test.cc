/*
 * Joins pairs of small coroutines and checks two things each time: which error comes back, and
 * that both sides were over by then. Each side holds an object that raises a shared counter when
 * the side's body is left, so a count below two right after Join shows that it returned too early.
 * The tests cover the sides' own outcomes, the end of the context, cancellation from outside, and
 * long rows of joins on different executors.
 */
#include "common/task/join.h"

#include <gtest/gtest.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/use_future.hpp>

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <stdexcept>
#include <string>

#include "common/clock/timer.h"
#include "common/context/context.h"
#include "common/testutil/testutil.h"

namespace quarl::task {
namespace {

using namespace std::chrono_literals;
namespace asio = boost::asio;

// The shapes a side of a join takes; `ended` counts the sides that ran to their end.
enum class Side { kOk, kFail, kFailAfterHop, kThrow, kWaitForever };

// The parameters are taken by value because an awaitable does not start until it is awaited or
// spawned, when the caller's temporaries may be gone.
asio::awaitable<Error> Make(Side s, std::shared_ptr<std::atomic<int>> ended, std::string text) {
  struct Count {
    std::shared_ptr<std::atomic<int>> n;
    // Runs on every way out of the body, a throw included, and before the completion handler that
    // tells Join about the end.
    ~Count() { ++*n; }
  } count{std::move(ended)};
  switch (s) {
    case Side::kOk:
      co_return Error();
    case Side::kFail:
      co_return errors::New(text);
    case Side::kFailAfterHop:
      // The post ends this handler, so the failure comes later than that of a side that never
      // suspends.
      co_await asio::post(co_await asio::this_coro::executor, asio::use_awaitable);
      co_return errors::New(text);
    case Side::kThrow:
      throw std::runtime_error(text);
    case Side::kWaitForever: {
      clock::Timer t(co_await asio::this_coro::executor, 1h);
      // As a tuple, the cancellation arrives in ec instead of as an exception, so the code below
      // still runs.
      auto [ec] = co_await t.async_wait(asio::as_tuple(asio::use_awaitable));
      // Winds down with a wait of its own: Join must not have returned yet.
      co_await asio::this_coro::reset_cancellation_state();
      // Without the reset above, this co_await would throw at once, because the coroutine still
      // counts as cancelled.
      co_await asio::post(co_await asio::this_coro::executor, asio::use_awaitable);
      // This error comes after the one that caused the cancellation, so Join must not return it:
      // with kFail on the left the result stays "left".
      co_return ec ? errors::New("cancelled") : Error();
    }
  }
  co_return Error();
}

TEST(Join, OutcomeAndBothSidesEndedBeforeItReturns) {
  struct Case {
    const char* name;
    Side a, b;
    std::string want;  // empty: none
  };
  const Case cases[] = {
      {"both end", Side::kOk, Side::kOk, ""},
      {"the left fails, the right waits", Side::kFail, Side::kWaitForever, "left"},
      {"the right fails, the left waits", Side::kWaitForever, Side::kFail, "right"},
      {"the right fails after a hop, the left waits", Side::kWaitForever, Side::kFailAfterHop,
       "right"},
      {"the first failure wins", Side::kFail, Side::kFailAfterHop, "left"},
      {"an escaping exception is the error", Side::kThrow, Side::kWaitForever, "left"},
      {"one ends, the other fails later", Side::kOk, Side::kFailAfterHop, "right"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    for (unsigned threads : {1u, 2u}) {
      testutil::IoThread io(threads);
      auto ended = std::make_shared<std::atomic<int>>(0);
      auto run = [&]() -> asio::awaitable<std::pair<Error, int>> {
        // The counter is read in the joining coroutine itself, directly after Join; read after
        // io.Run, it could hide a side that ended late.
        Error e = co_await Join(context::Background(), Make(c.a, ended, "left"),
                                Make(c.b, ended, "right"));
        co_return std::pair{e, ended->load()};
      };
      auto [err, n] = io.Run(run);
      EXPECT_EQ(err ? err.Message() : "", c.want);
      EXPECT_EQ(n, 2) << "Join returned before both sides ended";
    }
  }
}

TEST(Join, ContextEndsFirst) {
  auto [ctx, cancel] = context::WithCancel(context::Background());
  const Error idle = errors::New("Idle");
  testutil::IoThread io;
  auto ended = std::make_shared<std::atomic<int>>(0);
  auto got = testutil::Start(io.NewStrand(), Join(ctx, Make(Side::kWaitForever, ended, ""),
                                                  Make(Side::kWaitForever, ended, "")));
  io.Drain();
  cancel(idle);
  Error err = got.get();
  // Join puts the context's error and its cause around a colon, and the checks below find both
  // inside the joined error.
  EXPECT_EQ(err.Message(), "context canceled:Idle");
  EXPECT_TRUE(errors::Is(err, context::Canceled()));
  EXPECT_TRUE(errors::Is(err, idle));
  EXPECT_EQ(*ended, 2);
}

TEST(Join, CancelledFromOutside) {
  testutil::IoThread io;
  auto ended = std::make_shared<std::atomic<int>>(0);
  asio::cancellation_signal stop;
  auto strand = io.NewStrand();
  auto got = asio::co_spawn(
      strand,
      [ended]() -> asio::awaitable<std::pair<Error, int>> {
        Error e = co_await Join(context::Background(), Make(Side::kWaitForever, ended, ""),
                                Make(Side::kWaitForever, ended, ""));
        co_return std::pair{e, ended->load()};
      },
      asio::bind_cancellation_slot(stop.slot(), asio::use_future));
  io.Drain();
  // A cancellation signal is not thread-safe, so it is emitted on the strand the coroutine runs
  // on.
  asio::post(strand, [&] { stop.emit(asio::cancellation_type::terminal); });
  auto [err, n] = got.get();
  EXPECT_TRUE(errors::Is(err, ErrCanceled())) << err.Message();
  EXPECT_EQ(n, 2);
}

// Many joins in a row on a plain executor (Join makes a strand) and on a strand (Join uses it):
// the spawn machinery's last touches of the shared state come after the joiner woke.
TEST(Join, RepeatedJoinsOutliveNothingTheyTouch) {
  for (bool on_strand : {false, true}) {
    for (unsigned threads : {1u, 2u}) {
      SCOPED_TRACE(fmt::format("strand {} threads {}", on_strand, threads));
      testutil::IoThread io(threads);
      auto ex = on_strand ? asio::any_io_executor(io.NewStrand()) : io.Executor();
      auto loop = []() -> asio::awaitable<int> {
        auto ended = std::make_shared<std::atomic<int>>(0);
        int failed = 0;
        for (int i = 0; i < 300; ++i) {
          const Side second = i % 2 ? Side::kFailAfterHop : Side::kOk;
          Error e = co_await Join(context::Background(), Make(Side::kOk, ended, ""),
                                  Make(second, ended, "x"));
          if (e) ++failed;
        }
        co_return failed;
      };
      // The second side fails in the odd rounds only, 1 to 299, which makes 150 failures in 300
      // joins.
      EXPECT_EQ(testutil::Start(ex, loop()).get(), 150);
    }
  }
}

}  // namespace
}  // namespace quarl::task
