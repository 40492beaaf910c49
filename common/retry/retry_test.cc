/*
 * Runs a scripted operation under different retry strategies and records each call, to check how
 * many calls are made, how far apart they are and which error is left at the end. Two of the tests
 * put the clock under manual control before the retry starts, and RunMovingTime then steps it
 * forward until the coroutine ends, so their pauses cost no real time. The context test runs
 * without manual time.
 */
#include "common/retry/retry.h"

#include <gtest/gtest.h>

#include "common/testutil/testutil.h"

#include <string>
#include <vector>

namespace quarl::retry {
namespace {

using testutil::RunCo;

namespace asio = boost::asio;
using namespace std::chrono_literals;

// Runs `a` on `io` and moves manual time by `step` whenever it waits, until it ends (at most
// `max_steps` steps); each step starts once the io thread has nothing left to do but wait.
Error RunMovingTime(testutil::IoThread& io, asio::awaitable<Error> a, clock::Duration step,
                    int max_steps = 100) {
  auto f = testutil::Start(io.Executor(), std::move(a));
  for (int i = 0; i < max_steps; ++i) {
    io.Drain();
    if (testutil::Ready(f)) break;
    clock::Advance(step);
  }
  EXPECT_TRUE(testutil::Ready(f)) << "still waiting after " << max_steps << " steps";
  return f.get();
}

TEST(Retry, Outcomes) {
  struct Case {
    const char* name;
    std::vector<std::string> results;  // "" is a success
    int attempts;
    int want_calls;
    std::string want;
  };
  const std::vector<Case> cases = {
      {"first success", {""}, 5, 1, ""},
      {"success after failures", {"a", "b", ""}, 5, 3, ""},
      {"all fail, equal runs collapsed",
       {"a", "a", "b", "a", "a"},
       5,
       5,
       "all retry attempts failed\na\nb\na"},
      {"stops at attempts", {"x", "y", "z", ""}, 2, 2, "all retry attempts failed\nx\ny"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    clock::ManualTime time;
    testutil::IoThread io;
    int calls = 0;
    std::vector<clock::TimePoint> at;
    auto fn = [&]() -> Error {
      at.push_back(clock::Now());
      // Each call consumes the next result, so a case needs at least as many results as calls it
      // allows; with 2 attempts over x, y, z the third is never read.
      const std::string& r = c.results[calls++];
      return r.empty() ? Error() : errors::New(r);
    };
    Error err = RunMovingTime(io, Timed(c.attempts, 100).On(fn), 10ms);
    EXPECT_EQ(calls, c.want_calls);
    EXPECT_EQ(err ? err.Message() : "", c.want);
    if (err) {
      EXPECT_TRUE(errors::Is(err, AllAttemptsFailed()));
    }
    // Time moves in 10ms steps, so a pause may be seen as longer than 100ms; that is why just the
    // lower bound is checked.
    for (size_t i = 1; i < at.size(); ++i) EXPECT_GE(at[i] - at[i - 1], 100ms);
  }
}

TEST(Retry, BackoffPausesGrow) {
  clock::ManualTime time;
  testutil::IoThread io;
  std::vector<clock::TimePoint> at;
  auto fn = [&]() -> Error {
    at.push_back(clock::Now());
    return errors::New("down");
  };
  Error err = RunMovingTime(io, ExponentialBackoff(4, 100).On(fn), 10ms);
  EXPECT_EQ(err.Message(), "all retry attempts failed\ndown");
  ASSERT_EQ(at.size(), 4u);
  EXPECT_LT(at[1] - at[0], 100ms);  // no pause after the first failure
  EXPECT_GE(at[2] - at[1], 100ms);
  EXPECT_GE(at[3] - at[2], 200ms);
}

TEST(Retry, ContextEndCutsThePause) {
  auto [ctx, cancel] = context::WithCancel(context::Background());
  // The context has ended before the first attempt, yet the operation still runs once. The end
  // then replaces the 60000ms pause and becomes the last line of the message.
  cancel(errors::New("closed"));
  int calls = 0;
  auto fn = [&]() -> Error {
    ++calls;
    return errors::New("refused");
  };
  Error err = RunCo(Timed(5, 60000).On(fn, ctx));
  EXPECT_EQ(calls, 1);
  EXPECT_EQ(err.Message(), "all retry attempts failed\nrefused\ncontext canceled");
  EXPECT_TRUE(errors::Is(err, context::Canceled()));
}

}  // namespace
}  // namespace quarl::retry
