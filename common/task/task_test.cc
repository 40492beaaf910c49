#include "common/task/task.h"

#include "common/clock/timer.h"
#include "common/context/context.h"
#include "common/context/wait.h"
#include "common/task/run.h"
#include "common/task/wait_queue.h"

#include <gtest/gtest.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/bind_executor.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/use_future.hpp>
#include "common/testutil/testutil.h"

#include <atomic>
#include <chrono>
#include <future>
#include <mutex>
#include <set>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

namespace quarl::task {
namespace {

using testutil::Eventually;
using testutil::RunCo;

using namespace std::chrono_literals;
namespace asio = boost::asio;

struct Escapes {
  static inline std::mutex mu;
  static inline std::vector<std::string> lines;
  static void Sink(std::string_view name, std::string_view what) {
    std::lock_guard lock(mu);
    lines.push_back(std::string(name) + ": " + std::string(what));
  }
  static size_t Count() {
    std::lock_guard lock(mu);
    return lines.size();
  }
};

class SinkTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::lock_guard lock(Escapes::mu);
    Escapes::lines.clear();
    SetLogSink(&Escapes::Sink);
  }
  void TearDown() override { SetLogSink(nullptr); }
};

TEST_F(SinkTest, EscapedExceptionIsLoggedAndTheProcessGoesOn) {
  Spawn(
      []() -> asio::awaitable<void> {
        co_await asio::post(co_await asio::this_coro::executor, asio::use_awaitable);
        throw std::runtime_error("boom");
      }(),
      "relay");
  Spawn(
      []() -> asio::awaitable<void> {
        throw 42;
        co_return;
      }(),
      "");
  ASSERT_TRUE(Eventually([] { return Escapes::Count() == 2; }));
  std::lock_guard lock(Escapes::mu);
  std::sort(Escapes::lines.begin(), Escapes::lines.end());
  EXPECT_EQ(Escapes::lines[0], ": unknown exception");
  EXPECT_EQ(Escapes::lines[1], "relay: boom");
}

TEST_F(SinkTest, ThrowingSinkIsContained) {
  SetLogSink([](std::string_view, std::string_view) { throw std::logic_error("sink"); });
  std::atomic<bool> after{false};
  Spawn([]() -> asio::awaitable<void> {
    throw std::runtime_error("x");
    co_return;
  }());
  Spawn([](std::atomic<bool>& a) -> asio::awaitable<void> {
    a = true;
    co_return;
  }(after));
  EXPECT_TRUE(Eventually([&] { return after.load(); }));
}

TEST(Task, SpawnKeepsTheFunctionAlive) {
  auto shared = std::make_shared<int>(41);
  std::weak_ptr<int> watch = shared;
  std::promise<int> got;
  Spawn(
      CoreExecutor(),
      [shared = std::move(shared), &got]() -> asio::awaitable<void> {
        co_await asio::post(co_await asio::this_coro::executor, asio::use_awaitable);
        got.set_value(*shared + 1);  // the capture is still there after a suspension
      },
      "capture");
  EXPECT_EQ(got.get_future().get(), 42);
  EXPECT_TRUE(Eventually([&] { return watch.expired(); }));  // released when the task ended
}

TEST(Task, RunningCountsLiveTasks) {
  std::promise<void> release;
  auto released = release.get_future().share();
  const int64_t before = Running();
  for (int i = 0; i < 3; ++i) {
    Spawn([](std::shared_future<void> r) -> asio::awaitable<void> {
      auto wait = [r] { r.wait(); };  // named: see RunBlocking
      co_await RunBlocking(wait);
    }(released));
  }
  EXPECT_TRUE(Eventually([&] { return Running() == before + 3; }));
  release.set_value();
  EXPECT_TRUE(Eventually([&] { return Running() == before; }));
}

TEST(Task, CoreHasAtLeastTwoThreadsAndRestarts) {
  StartCore();
  std::mutex mu;
  std::set<std::thread::id> ids;
  std::promise<void> both;
  std::atomic<int> arrived{0};
  auto done = both.get_future().share();
  for (int i = 0; i < 2; ++i) {
    asio::post(CoreExecutor(), [&, done] {
      {
        std::lock_guard lock(mu);
        ids.insert(std::this_thread::get_id());
      }
      if (++arrived == 2) both.set_value();
      done.wait();  // both handlers are held at once: two threads serve the core
    });
  }
  ASSERT_EQ(done.wait_for(5s), std::future_status::ready);
  EXPECT_EQ(ids.size(), 2u);

  StopCore();
  EXPECT_FALSE(CoreRunning());
  std::atomic<bool> ran{false};
  asio::post(CoreContext(), [&] { ran = true; });
  std::this_thread::sleep_for(10ms);
  EXPECT_FALSE(ran);  // queued while stopped
  StartCore(2);
  EXPECT_TRUE(Eventually([&] { return ran.load(); }));
}

TEST(Task, RunBlockingResumesOnTheCallersExecutor) {
  auto ids = RunCo([]() -> asio::awaitable<std::pair<bool, bool>> {
    const auto caller = std::this_thread::get_id();
    auto worker = co_await RunBlocking([] { return std::this_thread::get_id(); });
    co_return std::pair{worker != caller, std::this_thread::get_id() == caller};
  }());
  EXPECT_TRUE(ids.first);   // ran on the blocking pool
  EXPECT_TRUE(ids.second);  // came back to the caller's thread

  EXPECT_EQ(
      RunCo([]() -> asio::awaitable<int> { co_return co_await RunBlocking([] { return 7; }); }()),
      7);
  EXPECT_THROW(RunCo([]() -> asio::awaitable<void> {
                 co_await RunBlocking([] { throw std::runtime_error("disk"); });
               }()),
               std::runtime_error);
}

TEST(Task, StrandSerialisesASession) {
  Strand s = NewStrand();
  std::atomic<int> inside{0}, overlap{0}, done{0};
  for (int i = 0; i < 8; ++i) {
    Spawn(s,
          [](std::atomic<int>& in, std::atomic<int>& ov,
             std::atomic<int>& d) -> asio::awaitable<void> {
            for (int k = 0; k < 50; ++k) {
              if (in++ != 0) ++ov;
              std::this_thread::sleep_for(std::chrono::microseconds(20));
              --in;
              co_await asio::post(co_await asio::this_coro::executor, asio::use_awaitable);
            }
            ++d;
          }(inside, overlap, done));
  }
  ASSERT_TRUE(Eventually([&] { return done == 8; }));
  EXPECT_EQ(overlap, 0);
}

TEST(WaitQueue, WakesInOrderAndAbortsOnCancelOrDestruction) {
  asio::io_context ioc;
  auto q = std::make_unique<WaitQueue>();
  std::vector<std::string> log;
  auto wait = [&](std::string name) {
    q->AsyncWait([] { return false; },
                 [&, name](boost::system::error_code ec) {
                   log.push_back(name + (ec ? ":aborted" : ":woken"));
                 });
  };
  // Handlers without an executor complete through the system executor; bind them to ioc.
  auto bound = [&](std::string name) {
    q->AsyncWait([] { return false; },
                 asio::bind_executor(ioc, [&, name](boost::system::error_code ec) {
                   log.push_back(name + (ec ? ":aborted" : ":woken"));
                 }));
  };
  (void)wait;
  bound("a");
  bound("b");
  bound("c");
  {
    std::lock_guard lock(q->Mutex());
    EXPECT_EQ(q->Waiting(), 3u);
    EXPECT_TRUE(q->WakeOne());
  }
  ioc.poll();  // the others still wait (and keep ioc busy)
  EXPECT_EQ(log, (std::vector<std::string>{"a:woken"}));
  q.reset();
  ioc.restart();
  ioc.run();
  EXPECT_EQ(log, (std::vector<std::string>{"a:woken", "b:aborted", "c:aborted"}));

  // Ready at the start: completes at once, never queued.
  WaitQueue ready;
  bool fired = false;
  ready.AsyncWait([] { return true; },
                  asio::bind_executor(ioc, [&](boost::system::error_code ec) { fired = !ec; }));
  ioc.restart();
  ioc.run();
  EXPECT_TRUE(fired);
}

TEST(Run, OutcomesOfTheFunctions) {
  const Error bad = errors::New("bad");
  std::atomic<int> pending{0};
  auto ok = []() -> asio::awaitable<Error> { co_return Error(); };
  auto fail = [bad]() -> asio::awaitable<Error> { co_return bad; };
  auto [hold, release] = context::WithCancel(context::Background());
  // Waits until the case has looked at the outcome.
  auto slow = [&pending, h = hold]() -> asio::awaitable<Error> {
    ++pending;
    co_await h.Wait();
    --pending;
    co_return Error();
  };
  struct Case {
    const char* name;
    std::vector<RunFunction> fns;
    std::string want;
  };
  std::vector<Case> cases = {
      {"first error without waiting", {slow, fail, slow}, "bad"},  // first: it uses `hold`
      {"none", {}, ""},
      {"all succeed", {ok, ok, ok}, ""},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto [err, still_running] =
        RunCo([](std::vector<RunFunction> fns, std::atomic<int>& p,
                 context::CancelFunc release) -> asio::awaitable<std::pair<Error, int>> {
          Error e = co_await task::Run(context::Background(), std::move(fns));
          int n = p.load();
          release();
          co_return std::pair{e, n};
        }(c.fns, pending, release));
    EXPECT_EQ(err ? err.Message() : "", c.want);
    if (c.want == "bad") {
      EXPECT_TRUE(errors::Is(err, bad));
      EXPECT_EQ(still_running, 2);  // returned without waiting for the slow ones
    }
  }
  EXPECT_EQ(pending, 0);
}

TEST(Run, ContextEndsFirst) {
  auto [ctx, cancel] = context::WithCancel(context::Background());
  const Error idle = errors::New("Idle");
  std::promise<Error> got;
  std::thread th([&, c = ctx] {
    got.set_value(RunCo(task::Run(c, {[]() -> asio::awaitable<Error> {
                                    clock::Timer t(co_await asio::this_coro::executor, 100ms);
                                    co_await t.async_wait(asio::as_tuple(asio::use_awaitable));
                                    co_return Error();
                                  }})));
  });
  std::this_thread::sleep_for(10ms);
  cancel(idle);
  Error err = got.get_future().get();
  th.join();
  EXPECT_EQ(err.Message(), "context canceled:Idle");
  EXPECT_TRUE(errors::Is(err, context::Canceled()));
  EXPECT_TRUE(errors::Is(err, idle));
}

TEST(Run, ThrowingFunctionCountsAsFailure) {
  Error err = RunCo(task::Run(context::Background(), {[]() -> asio::awaitable<Error> {
                                throw std::runtime_error("broken");
                                co_return Error();
                              }}));
  EXPECT_EQ(err.Message(), "broken");
}

}  // namespace
}  // namespace quarl::task
