#pragma once

// Tasks: every coroutine of the core is started through `Spawn`, which logs what escapes it and
// never lets an exception end the process. The core runs on a `CoreContext` that the assembly
// layer (the quarl executable, quarl.so, the client builder) makes and hands down; library code is
// handed the executor it runs on (or reads it from what it is given) and never reaches for a
// global one. Tests make a CoreContext of their own or run on io_contexts of their own. Blocking
// work (files, SQLite, child processes, the system resolver) runs on the core's blocking pool
// through `RunBlocking` or `BlockingOf`.

#include "common/errors/errors.h"

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <chrono>
#include <cstddef>
#include <exception>
#include <memory>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

namespace quarl::task {

using Executor = boost::asio::any_io_executor;
// The executor a session runs on: its coroutines never run at the same time.
using Strand = boost::asio::strand<boost::asio::io_context::executor_type>;

// The threads of one core: one control loop (configuration, managers, the timers of components;
// it carries no session), N worker loops (each an io_context run by one thread of its own, where
// sessions live from accept to end: every worker loop accepts for itself), the packet loop (the
// TUN packet pump's, one thread of its own) and the blocking pool, which the core owns. Threads
// are named for `ps` and debuggers: quarl-control, quarl-loop-N, quarl-packet, quarl-block-N.
//
// The loops are made with the object and kept until it is destroyed, across stops and starts:
// sockets and timers made on them may outlive a stop. Work posted while stopped waits for the next
// start. Everything made on its loops must be gone before the object is destroyed; the assembly
// layer destroys the core last, after the instances that ran on it.
class CoreContext {
 public:
  // When a worker loop's reactor (its epoll instance, eventfd and timerfd) is opened.
  enum class Reactors {
    // With the core: the process holds a fixed number of descriptors from then on, so that a host
    // that starts and stops instances on it finds its descriptors as they were after a failed
    // start.
    kWithCore,
    // By the loop's own thread when it first starts (every loop is handed out once a port
    // listens): a program that starts one instance opens none of them before its first listener,
    // which opening them all at once delays by about a millisecond.
    kWithThread,
  };
  // `workers` = 0: hardware concurrency, at least 2.
  explicit CoreContext(unsigned workers = 0, Reactors reactors = Reactors::kWithCore);
  // As Shutdown.
  ~CoreContext();
  CoreContext(const CoreContext&) = delete;
  CoreContext& operator=(const CoreContext&) = delete;

  // Starts the control thread; nothing when running or shut down. A worker loop's thread starts
  // the first time the loop is handed out (Worker, NextWorker) while the core runs, or here for a
  // loop handed out before: what is posted to a loop always has its thread to run it.
  void Start();
  // Stops the loops and joins their threads; work still queued waits for a later start.
  void Stop();
  // For the end of the process, once the client is closed: lets the blocking pool finish what it
  // was given (the pool takes no work after that) while the loops still run, stops, and destroys
  // every task still queued on the loops now, while the process's static objects that their
  // frames may touch still exist. No start after it.
  void Shutdown();
  bool Running() const;
  // The threads the core runs now: the control thread and those of the worker loops started.
  size_t ThreadCount() const;

  // The control loop.
  boost::asio::io_context& ControlContext();
  Executor Control();
  // The worker loops.
  size_t WorkerCount() const;
  Executor Worker(size_t i);
  // A worker loop for a new session, taken in turn.
  Executor NextWorker();
  // `n` different worker loops (all of them when `n` is more), the next ones in turn.
  std::vector<Executor> NextWorkers(size_t n);
  // The pool that runs blocking work (at least 4 threads, started with its first use), owned by
  // the core and joined when it ends.
  Executor Blocking();
  // The loop of the TUN packet pump: one thread of its own beside the worker loops, started the
  // first time it is handed out while the core runs. No session runs there.
  Executor PacketLoop();

 private:
  void Drop();
  struct State;
  std::unique_ptr<State> s_;
};

// The core whose control loop `ex` runs on, or null.
CoreContext* CoreOf(const Executor& ex);
// The core any loop of which (or a strand over one) `ex` runs on, or null.
CoreContext* CoreOfAny(const Executor& ex);
// Where blocking work asked for from `ex` runs: its core's pool, or the process's pool for code
// that runs on no core (tests, tools).
Executor BlockingOf(const Executor& ex);

// A new strand over `ex`, for one session.
boost::asio::strand<Executor> NewStrand(const Executor& ex);

// The executor for a new session coming in on `ex`. While a core runs and `ex` is its control
// loop: one of the core's worker loops (session loops), taken in turn. A session loop is an
// io_context run by one thread of its own, so a session whose coroutines, sockets and timers all
// live there never hands a completion to another thread and needs no strand. `ex` itself when it
// is a session loop: what a loop's own server accepts is served there. Otherwise: a new strand
// over `ex`.
Executor SessionExecutor(const Executor& ex);
// Whether `ex` is one of the core's session loops (see SessionExecutor).
bool IsSessionLoop(const Executor& ex);
// Whether handlers on `ex` never run at the same time: a strand, or a session loop.
bool IsSerial(const Executor& ex);

// For a caller off the core's loops (a host starting an instance, a blocking job): runs `a` as a
// task on `ex` and waits for its end, which a completion handler reports. Called on a thread of a
// core's loop it would wait for itself; it refuses instead with "cannot wait for the core on its
// own thread".
Error RunFromOutside(const Executor& ex, boost::asio::awaitable<Error> a);
// Whether the calling thread runs one of a core's loops.
bool OnCoreThread();

// "operation canceled": what a wait returns when it was cancelled from outside (the loser of
// `||`, a cancellation signal), as opposed to the end of what it waited for.
const Error& ErrCanceled();

// The pool that runs blocking work for code on no core (at least 4 threads); code on a core uses
// the core's (BlockingOf).
boost::asio::thread_pool& BlockingPool();

// Where `Spawn` reports what escaped a task. Replaced by the logger once it exists; the default
// writes one line to standard error. `name` may be empty.
using LogSink = void (*)(std::string_view name, std::string_view what);
void SetLogSink(LogSink sink);
LogSink GetLogSink();

namespace detail {
void ReportEscape(std::string_view name, std::exception_ptr e);
// Adds `delta` to the live count of the tasks called `name` (census.cc).
void CountTask(std::string_view name, int64_t delta) noexcept;
// A task's start and end, counted under its name (tasks without one count as "").
void TaskStarted(std::string_view name = {}) noexcept;
void TaskEnded(std::string_view name = {}) noexcept;
}  // namespace detail

// Starts `a` as a task of its own on `ex`. An exception that leaves the task is logged with the
// task's name and dropped. A connected `slot` lets its owner cancel the task's waits.
template <class Ex>
void Spawn(const Ex& ex, boost::asio::awaitable<void> a, std::string name = {},
           boost::asio::cancellation_slot slot = {}) {
  detail::TaskStarted(name);
  boost::asio::co_spawn(
      ex, std::move(a),
      boost::asio::bind_cancellation_slot(slot, [name = std::move(name)](std::exception_ptr e) {
        detail::TaskEnded(name);
        if (e) detail::ReportEscape(name, e);
      }));
}

// Starts `fn()` (a callable returning boost::asio::awaitable<void>), keeping `fn` alive until the
// task ends. Use this for lambdas with captures: `Spawn(ex, [x]() -> awaitable<void> {...}())`
// would run the coroutine after the lambda, and its captures, are gone.
template <class Ex, class Fn>
requires std::is_same_v<std::invoke_result_t<Fn&>, boost::asio::awaitable<void>>
void Spawn(const Ex& ex, Fn fn, std::string name = {}) {
  detail::TaskStarted(name);
  boost::asio::co_spawn(ex, std::move(fn), [name = std::move(name)](std::exception_ptr e) {
    detail::TaskEnded(name);
    if (e) detail::ReportEscape(name, e);
  });
}

// Runs `fn` on the blocking pool of the caller's core (BlockingOf) and resumes the calling
// coroutine on its own executor with the result; an exception thrown by `fn` is rethrown in the
// caller.
//
// g++ 12 destroys a lambda that is written inside a co_await expression twice, so name a lambda
// that captures anything with a destructor before awaiting:
//   auto read = [path] { return ReadFile(path); };
//   auto data = co_await task::RunBlocking(read);
template <class Fn>
auto RunBlocking(Fn fn) -> boost::asio::awaitable<std::invoke_result_t<Fn&>> {
  using T = std::invoke_result_t<Fn&>;
  auto body = [f = std::move(fn)]() mutable -> boost::asio::awaitable<T> {
    if constexpr (std::is_void_v<T>) {
      f();
      co_return;
    } else {
      co_return f();
    }
  };
  const Executor pool = BlockingOf(co_await boost::asio::this_coro::executor);
  co_return co_await boost::asio::co_spawn(pool, std::move(body), boost::asio::use_awaitable);
}

// The number of tasks started by `Spawn` that have not ended yet.
int64_t Running();

// The tasks that have not ended yet, by name ("" for the unnamed ones), the largest count first.
struct TaskCount {
  std::string name;
  int64_t live = 0;
};
std::vector<TaskCount> LiveTasks();

// Blocks the calling thread (never a core thread) until at most `n` tasks run, or `bound` has
// passed; true when the count was reached. A host that stops the core and then leaves the process
// uses it so that no task of the stopped client still runs while the process's static objects are
// destroyed under it.
bool WaitRunningAtMost(int64_t n, std::chrono::milliseconds bound);

}  // namespace quarl::task
