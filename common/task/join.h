#pragma once

// task::Join: the two directions of a relay (or any two coroutines) run at once, with RunTasks's
// outcome and guarantees, for a fraction of its cost: one allocation for the shared state (the
// cancellation signals live in it, not in a vector of pointers), no vector of tasks, and the
// caller's own executor when it is serial already (a session's loop or strand), so that the two
// coroutines and their joiner never hand over to another thread.

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <array>
#include <exception>
#include <memory>
#include <mutex>

#include "common/context/context.h"
#include "common/context/wait.h"
#include "common/errors/errors.h"
#include "common/task/run.h"
#include "common/task/task.h"
#include "common/sync/wait_queue.h"

namespace quarl::task {

namespace detail {

struct JoinState {
  sync::WaitQueue queue;  // its lock guards the fields below
  int remaining = 2;
  bool failed = false;
  bool ctx_ended = false;
  Error first;
  // Emitted on the tasks' executor only. Shared with the tasks: a task's frame refers to its
  // signal until its completion handler has run.
  std::array<boost::asio::cancellation_signal, 2> signals;
};

inline void JoinEnded(const std::shared_ptr<JoinState>& st, std::exception_ptr e, Error err) {
  detail::TaskEnded();
  if (e) err = detail::ErrorOfEscape(e);
  std::lock_guard lock(st->queue.Mutex());
  if (err && !st->failed) {
    st->failed = true;
    st->first = std::move(err);
  }
  --st->remaining;
  st->queue.WakeAll();
}

inline void JoinStart(const Executor& ex, const std::shared_ptr<JoinState>& st, size_t i,
                      boost::asio::awaitable<Error> task) {
  detail::TaskStarted();
  boost::asio::co_spawn(ex, std::move(task),
                        boost::asio::bind_cancellation_slot(st->signals[i].slot(),
                                                            [st](std::exception_ptr e, Error err) {
                                                              JoinEnded(st, e, std::move(err));
                                                            }));
}

}  // namespace detail

// Starts `a` and `b` (made, not yet started) as tasks on a strand of the calling coroutine's
// executor, or on that executor itself when it is serial. Returns none when both return none,
// the first error as soon as one fails (an exception that leaves one is its error), or, when
// `ctx` ends first, ctx.Err() and ctx.Cause() joined as "<err>:<cause>"; cancelled from outside,
// ErrCanceled(). The other task is then cancelled (its pending wait completes with
// operation_aborted), and Join returns only once both have ended: what the coroutines refer to
// must live until then.
inline boost::asio::awaitable<Error> Join(Context ctx, boost::asio::awaitable<Error> a,
                                          boost::asio::awaitable<Error> b) {
  auto st = std::make_shared<detail::JoinState>();
  Executor ex = co_await boost::asio::this_coro::executor;
  // A strand over a serial executor would hand every completion over once more.
  if (!IsSerial(ex)) ex = boost::asio::make_strand(ex);
  detail::JoinStart(ex, st, 0, std::move(a));
  detail::JoinStart(ex, st, 1, std::move(b));
  detail::JoinState* p = st.get();
  // The end of ctx wakes the same queue as the tasks do: one wait serves both.
  context::AfterFuncHandle on_end = context::AfterFunc(ctx, ex, [st] {
    std::lock_guard lock(st->queue.Mutex());
    st->ctx_ended = true;
    st->queue.WakeAll();
  });
  // Named rather than temporaries of the co_await expression (g++ 12 may destroy those twice).
  auto settled = [p] { return p->failed || p->remaining == 0 || p->ctx_ended; };
  auto all_ended = [p] { return p->remaining == 0; };
  auto is = [p](auto& test) {
    std::lock_guard lock(p->queue.Mutex());
    return test();
  };
  bool canceled = false;
  while (!is(settled)) {
    auto [ec] =
        co_await p->queue.AsyncWait(settled, boost::asio::as_tuple(boost::asio::use_awaitable));
    if (ec) {
      canceled = true;
      break;
    }
  }
  on_end.Stop();
  Error result;
  bool ctx_ended = false;
  {
    std::lock_guard lock(p->queue.Mutex());
    // A task's failure that came first wins over the end of ctx.
    if (!p->failed && p->remaining != 0) {
      ctx_ended = p->ctx_ended;
      if (!ctx_ended && canceled) p->first = ErrCanceled();
    }
    result = p->first;
  }
  if (ctx_ended) result = errors::Wrap("{}:{}", ctx.Err(), ctx.Cause());
  if (!is(all_ended)) {
    boost::asio::post(ex, [st] {
      for (auto& s : st->signals) s.emit(boost::asio::cancellation_type::terminal);
    });
    // Not cancellable: the tasks' captures must not die before the tasks.
    co_await boost::asio::this_coro::reset_cancellation_state(
        [](boost::asio::cancellation_type) { return boost::asio::cancellation_type::none; });
    while (!is(all_ended)) {
      co_await p->queue.AsyncWait(all_ended, boost::asio::as_tuple(boost::asio::use_awaitable));
    }
  }
  co_return result;
}

}  // namespace quarl::task
