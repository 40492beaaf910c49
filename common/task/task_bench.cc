// 10,000 concurrent tasks, each waiting on a long timer and on its own context; then the root
// context is cancelled and every task must end. Prints the times and the peak resident size.

#include "common/clock/timer.h"
#include "common/context/context.h"
#include "common/context/wait.h"
#include "common/task/task.h"
#include "common/testutil/testutil.h"

#include <benchmark/benchmark.h>
#include <sys/resource.h>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <thread>

namespace quarl::task {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;

// The kernel's figure is a high-water mark that never falls while the process lives, so a run
// reports at least the peak of those before it.
long MaxRssKiB() {
  rusage ru{};
  getrusage(RUSAGE_SELF, &ru);
  return ru.ru_maxrss;
}

// The counters are held by reference in the coroutine frame, so the caller must keep them alive
// until the task has ended.
asio::awaitable<void> Waiter(Context ctx, std::atomic<int>& waiting, std::atomic<int>& ended) {
  using namespace asio::experimental::awaitable_operators;
  clock::Timer timer(co_await asio::this_coro::executor, 10min);
  // Counted just before the wait, so when the count reaches `n` every task has started, though the
  // last may not have suspended yet.
  ++waiting;
  // Whichever wait ends first cancels the other, and `||` resumes only once both are done.
  // `as_tuple` turns the cancelled wait's error into a value, so nothing throws past the count
  // below.
  co_await (timer.async_wait(asio::as_tuple(asio::use_awaitable)) ||
            ctx.AsyncWait(asio::as_tuple(asio::use_awaitable)));
  ++ended;
}

void WaitUntil(const std::atomic<int>& n, int want) {
  testutil::Eventually([&] { return n.load() >= want; }, 10min);
}

void BM_TenThousandTasksCancelled(benchmark::State& state) {
  const int n = static_cast<int>(state.range(0));
  // As many threads as the core's pool would have.
  testutil::IoThread io(std::max(2u, std::thread::hardware_concurrency()));
  for (auto _ : state) {
    std::atomic<int> waiting{0}, ended{0};
    const long rss_before = MaxRssKiB();
    auto t0 = std::chrono::steady_clock::now();
    auto [root, cancel] = context::WithCancel(context::Background());
    for (int i = 0; i < n; ++i) {
      // Each context is a child of `root`, so the single `cancel` below reaches every task.
      auto [ctx, unused] = context::WithCancel(root);
      Spawn(NewStrand(io.Executor()), Waiter(ctx, waiting, ended), "bench");
    }
    WaitUntil(waiting, n);
    auto t1 = std::chrono::steady_clock::now();
    cancel(errors::New("closed"));
    WaitUntil(ended, n);
    auto t2 = std::chrono::steady_clock::now();
    // `ended` rises inside the coroutine, before Spawn's completion handler counts the task out.
    // Waiting here, after `t2`, keeps that tail out of the timing.
    testutil::Eventually([] { return Running() == 0; }, 10min);
    const double start_ms = std::chrono::duration<double, std::milli>(t1 - t0).count();
    const double cancel_ms = std::chrono::duration<double, std::milli>(t2 - t1).count();
    const long rss = MaxRssKiB();
    state.counters["start_ms"] = start_ms;
    state.counters["cancel_ms"] = cancel_ms;
    state.counters["maxrss_MiB"] = rss / 1024.0;
    std::printf(
        "%d tasks: started and waiting in %.1f ms, all ended %.1f ms after cancel; "
        "peak RSS %.1f MiB (%.1f MiB before)\n",
        n, start_ms, cancel_ms, rss / 1024.0, rss_before / 1024.0);
  }
}
BENCHMARK(BM_TenThousandTasksCancelled)->Arg(10000)->Iterations(1)->Unit(benchmark::kMillisecond);
// Runs after the smaller case, whose lower peak would otherwise be hidden.
BENCHMARK(BM_TenThousandTasksCancelled)->Arg(100000)->Iterations(1)->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace quarl::task
