#pragma once

// The helpers every package's tests share: a coroutine runner, io_contexts served by threads of
// their own, runs until a loop is idle (for events inside the process), a wait for an event from
// outside (a socket, a peer process), (in buffers.h) text and buffer converters, and (in
// emulator.h) whether the test runs under qemu-user. Time is moved with clock::ManualTime, whose
// Advance completes due timers before it returns: no test sleeps on the real clock to wait for a
// timer.

#include "common/clock/clock.h"
#include "common/testutil/emulator.h"

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_future.hpp>

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <exception>
#include <future>
#include <memory>
#include <optional>
#include <stdexcept>
#include <thread>
#include <type_traits>
#include <vector>

namespace quarl::testutil {

// Runs a coroutine to its end on a private io_context served by the calling thread, until every
// piece of work on that io_context is done; an exception in the coroutine is thrown here.
template <class T>
T RunCo(boost::asio::awaitable<T> a) {
  boost::asio::io_context ioc;
  auto f = boost::asio::co_spawn(ioc, std::move(a), boost::asio::use_future);
  ioc.run();
  return f.get();
}
// The same for a callable that makes the coroutine (kept alive until the coroutine ends).
template <class F>
requires std::is_invocable_v<F&>
auto RunCo(F make) {
  boost::asio::io_context ioc;
  auto f = boost::asio::co_spawn(ioc, make(), boost::asio::use_future);
  ioc.run();
  return f.get();
}

// Starts `a` on `ex` and returns a future of its result.
template <class T>
std::future<T> Start(const boost::asio::any_io_executor& ex, boost::asio::awaitable<T> a) {
  return boost::asio::co_spawn(ex, std::move(a), boost::asio::use_future);
}

template <class T>
bool Ready(std::future<T>& f) {
  return f.wait_for(std::chrono::seconds(0)) == std::future_status::ready;
}

// Runs the handlers of `io` that are ready, on the calling thread, and those they make ready in
// turn, until none is left; waits still pending (a timer not yet due, a socket) stay pending.
// Returns the number of handlers run. For an io_context that no other thread runs.
inline size_t RunUntilIdle(boost::asio::io_context& io) {
  size_t total = 0;
  for (;;) {
    io.restart();
    const size_t n = io.poll();
    if (n == 0) return total;
    total += n;
  }
}

// Polls `p` until it holds or `limit` passes; whether it held. For events that come from outside
// the process's loops (a socket, a peer process); never for a timer, which the manual clock
// completes, nor for work of a loop the test owns (RunUntilIdle).
template <class Pred>
bool Eventually(Pred p, std::chrono::milliseconds limit = std::chrono::milliseconds(10000)) {
  auto end = std::chrono::steady_clock::now() + limit;
  while (!p()) {
    if (std::chrono::steady_clock::now() > end) return false;
    std::this_thread::yield();
    std::this_thread::sleep_for(std::chrono::microseconds(200));
  }
  return true;
}

// An io_context served by threads of its own for the life of the object: what the code under
// test runs on while the test thread checks, advances the clock or acts as another strand.
class IoThread {
 public:
  explicit IoThread(unsigned threads = 1) : work_(io_.get_executor()) {
    for (unsigned i = 0; i < threads; ++i) {
      threads_.emplace_back([this] {
        while (io_.run_one() != 0) handled_.fetch_add(1, std::memory_order_acq_rel);
      });
    }
  }
  ~IoThread() { Join(); }
  IoThread(const IoThread&) = delete;
  IoThread& operator=(const IoThread&) = delete;

  boost::asio::io_context& Context() { return io_; }
  boost::asio::any_io_executor Executor() { return io_.get_executor(); }
  // A new strand. Held here until the threads end, so the last reference to an executor never
  // drops on a served thread while the test thread drops its own (ThreadSanitizer cannot see the
  // fence in Asio's reference count and would report that pair as a race).
  boost::asio::any_io_executor NewStrand() {
    strands_.push_back(boost::asio::make_strand(io_));
    return strands_.back();
  }
  // Runs `a` to its end on a new strand and returns its value.
  template <class T>
  T Run(boost::asio::awaitable<T> a) {
    return Start(NewStrand(), std::move(a)).get();
  }
  template <class F>
  requires std::is_invocable_v<F&>
  auto Run(F make) {
    return boost::asio::co_spawn(NewStrand(), std::move(make), boost::asio::use_future).get();
  }
  // Returns once everything posted before the call, and what that posted in turn, has been taken
  // up by the served threads (a waiting coroutine stays waiting). Exact with one thread; with
  // several, a strand's work may still be running when the markers come back, so tests that move
  // time after draining serve their code with one thread.
  void Drain(int rounds = 3) {
    for (int i = 0; i < rounds; ++i) {
      std::promise<void> p;
      boost::asio::post(io_, [&] { p.set_value(); });
      p.get_future().wait();
    }
  }
  // Returns once the loop is idle: a marker posted to it finds that no handler but the previous
  // marker ran since that one, twice in a row, so the work queued before the call and everything
  // it queued in turn has been taken up (a waiting coroutine stays waiting). False when the loop
  // never comes to rest within `max_rounds` markers (something re-posts itself without end).
  // Exact with one thread; with several, work on another thread may still be running.
  bool RunUntilIdle(int max_rounds = 100000) {
    uint64_t last = Marker();
    int quiet = 0;
    for (int i = 0; i < max_rounds; ++i) {
      const uint64_t now = Marker();
      // Only the previous marker itself was counted in between.
      quiet = now == last + 1 ? quiet + 1 : 0;
      if (quiet == 2) return true;
      last = now;
    }
    return false;
  }
  // Lets the threads finish what is queued, then ends them (waits still pending are dropped when
  // the io_context goes).
  void Join() {
    work_.reset();
    for (auto& t : threads_) t.join();
    threads_.clear();
    strands_.clear();
  }

 private:
  // Posts a marker and returns the number of handlers that had completed when it ran.
  uint64_t Marker() {
    std::promise<uint64_t> p;
    boost::asio::post(io_, [&] { p.set_value(handled_.load(std::memory_order_acquire)); });
    return p.get_future().get();
  }

  boost::asio::io_context io_;
  std::optional<boost::asio::executor_work_guard<boost::asio::io_context::executor_type>> work_;
  // Handlers run by the served threads, counted after each one returns.
  std::atomic<uint64_t> handled_{0};
  std::vector<std::thread> threads_;
  std::vector<boost::asio::any_io_executor> strands_;
};

// Time stepping: lets `io` take up what was posted to it (a timer armed through a post), then moves
// manual time by `d`, which completes the timers that fall due and waits for their handlers.
inline void Advance(IoThread& io, clock::Duration d) {
  io.Drain();
  clock::Advance(d);
}

// Waits for `f` of code whose progress comes both from sockets and from timers (QUIC over
// loopback): each round gives the sockets a little real time, lets `io` finish everything that
// is ready, and only then moves manual time by `step`. Moving it on a fixed beat instead let a
// loaded machine's manual time run far ahead of the work: probes fired and round trips were
// measured while the answer still waited in the loop's queue. Whether `f` became ready within
// `steps` moves of the clock. For an IoThread served by one thread (RunUntilIdle is exact then).
template <class T>
bool AwaitSteps(IoThread& io, std::future<T>& f, clock::Duration step, int steps) {
  for (int i = 0; i < steps; ++i) {
    if (f.wait_for(std::chrono::milliseconds(2)) == std::future_status::ready) return true;
    (void)io.RunUntilIdle();
    if (Ready(f)) return true;
    clock::Advance(step);
  }
  return Ready(f);
}

// The same, returning `f`'s value. A result that never came throws, so the test fails there
// instead of blocking on the future until ctest's limit.
template <class T>
T Await(IoThread& io, std::future<T>& f, clock::Duration step = std::chrono::milliseconds(1),
        int steps = 4000) {
  if (!AwaitSteps(io, f, step, steps)) {
    throw std::runtime_error("the awaited result did not come within its steps of the clock");
  }
  return f.get();
}

}  // namespace quarl::testutil
