#include "common/retry/retry.h"

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>
#include "common/testutil/testutil.h"

#include <future>
#include <string>
#include <thread>
#include <vector>

namespace quarl::retry {
namespace {

using testutil::RunCo;

namespace asio = boost::asio;
using namespace std::chrono_literals;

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
    int calls = 0;
    std::vector<clock::TimePoint> at;
    auto fn = [&]() -> Error {
      at.push_back(clock::Now());
      const std::string& r = c.results[calls++];
      return r.empty() ? Error() : errors::New(r);
    };
    std::thread mover([&] {
      for (int i = 0; i < 200; ++i) {
        time.Advance(10ms);
        std::this_thread::sleep_for(std::chrono::microseconds(300));
      }
    });
    Error err = RunCo(Timed(c.attempts, 100).On(fn));
    mover.join();
    EXPECT_EQ(calls, c.want_calls);
    EXPECT_EQ(err ? err.Message() : "", c.want);
    if (err) {
      EXPECT_TRUE(errors::Is(err, AllAttemptsFailed()));
    }
    for (size_t i = 1; i < at.size(); ++i) EXPECT_GE(at[i] - at[i - 1], 100ms);
  }
}

TEST(Retry, BackoffPausesGrow) {
  clock::ManualTime time;
  std::vector<clock::TimePoint> at;
  std::thread mover([&] {
    for (int i = 0; i < 300; ++i) {
      time.Advance(10ms);
      std::this_thread::sleep_for(std::chrono::microseconds(300));
    }
  });
  auto fn = [&]() -> Error {
    at.push_back(clock::Now());
    return errors::New("down");
  };
  Error err = RunCo(ExponentialBackoff(4, 100).On(fn));
  mover.join();
  EXPECT_EQ(err.Message(), "all retry attempts failed\ndown");
  ASSERT_EQ(at.size(), 4u);
  EXPECT_LT(at[1] - at[0], 100ms);  // no pause after the first failure
  EXPECT_GE(at[2] - at[1], 100ms);
  EXPECT_GE(at[3] - at[2], 200ms);
}

TEST(Retry, ContextEndCutsThePause) {
  auto [ctx, cancel] = context::WithCancel(context::Background());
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
