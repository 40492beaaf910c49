#pragma once

// task::Run: runs several functions, each as a task of its own, and waits for the first error,
// for all of them, or for the end of a context. It never returns while one of its tasks still
// runs: what the functions captured stays theirs until they end.

#include "common/context/context.h"
#include "common/context/wait.h"
#include "common/errors/errors.h"
#include "common/task/task.h"
#include "common/sync/wait_queue.h"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <exception>
#include <functional>
#include <memory>
#include <vector>

namespace quarl::task {

using RunFunction = std::function<boost::asio::awaitable<Error>()>;

namespace detail {
struct RunShared {
  sync::WaitQueue queue;  // its lock guards the fields below
  size_t remaining = 0;
  bool failed = false;
  bool ctx_ended = false;
  Error first;
  // One per task; emitted on the tasks' strand only.
  std::vector<std::unique_ptr<boost::asio::cancellation_signal>> signals;
};

// The error of a task that threw.
inline Error ErrorOfEscape(std::exception_ptr e) {
  try {
    std::rethrow_exception(e);
  } catch (const std::exception& ex) {
    return errors::New(ex.what());
  } catch (...) {
    return errors::New("unknown exception");
  }
}

// A task counts as ended only once its completion handler runs: until then the task's frame still
// refers to its cancellation signal, which must not be freed with the shared state.
inline void RunEnded(const std::shared_ptr<RunShared>& sh, std::exception_ptr e, Error err) {
  task::detail::TaskEnded();
  if (e) err = ErrorOfEscape(e);
  std::lock_guard lock(sh->queue.Mutex());
  if (err && !sh->failed) {
    sh->failed = true;
    sh->first = std::move(err);
  }
  --sh->remaining;
  sh->queue.WakeAll();
}

// Keeps `f` alive while the coroutine it made runs.
inline boost::asio::awaitable<Error> Call(RunFunction f) { co_return co_await f(); }
}  // namespace detail

// Starts every coroutine of `tasks` (made, not yet started) as a task of its own on a strand of the
// calling coroutine's executor (the caller's own executor when that is serial already: a strand or
// a session loop). An exception that leaves one is its error (the exception's text).
// Returns none when all return none, the first error when one fails, or, when `ctx` ends first,
// ctx.Err() and ctx.Cause() joined as "<err>:<cause>". On a failure or the end of `ctx` the other
// tasks are cancelled (their pending waits complete with operation_aborted), and RunTasks returns
// only once every task has ended: what the coroutines refer to must live until then.
inline boost::asio::awaitable<Error> RunTasks(Context ctx,
                                              std::vector<boost::asio::awaitable<Error>> tasks) {
  namespace asio = boost::asio;
  if (tasks.empty()) co_return Error();
  auto sh = std::make_shared<detail::RunShared>();
  sh->remaining = tasks.size();
  // On a serial executor already (a session's strand or loop), the tasks share it: a strand on top
  // of it would hand every completion over once more, often to another thread.
  Executor strand = co_await asio::this_coro::executor;
  if (!IsSerial(strand)) strand = asio::make_strand(strand);
  for (size_t i = 0; i < tasks.size(); ++i) {
    sh->signals.push_back(std::make_unique<asio::cancellation_signal>());
  }
  for (size_t i = 0; i < tasks.size(); ++i) {
    task::detail::TaskStarted();
    asio::co_spawn(
        strand, std::move(tasks[i]),
        asio::bind_cancellation_slot(sh->signals[i]->slot(), [sh](std::exception_ptr e, Error err) {
          detail::RunEnded(sh, e, std::move(err));
        }));
  }
  // The end of ctx wakes the same queue as the tasks do, so that one wait serves both: waiting
  // for either of two operations would start two more coroutines per call.
  context::AfterFuncHandle on_end = context::AfterFunc(ctx, strand, [sh] {
    std::lock_guard lock(sh->queue.Mutex());
    sh->ctx_ended = true;
    sh->queue.WakeAll();
  });
  // Named rather than temporaries of the co_await expression, whose temporaries with destructors
  // g++ 12 may destroy twice.
  auto settled = [p = sh.get()] { return p->failed || p->remaining == 0 || p->ctx_ended; };
  auto all_ended = [p = sh.get()] { return p->remaining == 0; };
  // A wake-up comes with every task that ends; the tests run again under the lock.
  auto is = [&](auto& test) {
    std::lock_guard lock(sh->queue.Mutex());
    return test();
  };
  Error result;
  bool ctx_ended = false;
  bool canceled = false;
  while (!is(settled)) {
    auto [ec] = co_await sh->queue.AsyncWait(settled, asio::as_tuple(asio::use_awaitable));
    if (ec) {
      // Cancelled from outside: end the tasks as if ctx had ended.
      canceled = true;
      break;
    }
  }
  on_end.Stop();
  {
    std::lock_guard lock(sh->queue.Mutex());
    // A task's failure that came first wins over the end of ctx.
    if (!sh->failed && sh->remaining != 0) {
      ctx_ended = sh->ctx_ended;
      if (!ctx_ended && canceled) sh->first = ErrCanceled();
    }
    result = sh->first;
  }
  if (ctx_ended) result = errors::Wrap("{}:{}", ctx.Err(), ctx.Cause());
  if (!is(all_ended)) {
    asio::post(strand, [sh] {
      for (auto& s : sh->signals) s->emit(asio::cancellation_type::terminal);
    });
    // Not cancellable: the tasks' captures must not die before the tasks.
    co_await asio::this_coro::reset_cancellation_state(
        [](asio::cancellation_type) { return asio::cancellation_type::none; });
    while (!is(all_ended)) {
      co_await sh->queue.AsyncWait(all_ended, asio::as_tuple(asio::use_awaitable));
    }
  }
  co_return result;
}

// Run for functions that make the coroutines.
inline boost::asio::awaitable<Error> Run(Context ctx, std::vector<RunFunction> fns) {
  std::vector<boost::asio::awaitable<Error>> tasks;
  tasks.reserve(fns.size());
  for (RunFunction& f : fns) tasks.push_back(detail::Call(std::move(f)));
  return RunTasks(std::move(ctx), std::move(tasks));
}

}  // namespace quarl::task
