#pragma once

// task::Run: runs several functions, each as a task of its own, and waits for the first error,
// for all of them, or for the end of a context.

#include "common/context/context.h"
#include "common/errors/errors.h"
#include "common/task/task.h"

#include "common/task/wait_queue.h"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <exception>
#include <functional>
#include <memory>
#include <vector>

namespace quarl::task {

using RunFunction = std::function<boost::asio::awaitable<Error>()>;

// Starts every function as a task of its own on the calling coroutine's executor. Returns none
// when all return none, the first error as soon as one arrives (the others go on running), or,
// when `ctx` ends first, ctx.Err() and ctx.Cause() joined as "<err>:<cause>".
inline boost::asio::awaitable<Error> Run(Context ctx, std::vector<RunFunction> fns) {
  using namespace boost::asio::experimental::awaitable_operators;
  struct Shared {
    WaitQueue queue;
    size_t remaining = 0;
    bool finished = false;
    Error first;
  };
  if (fns.empty()) co_return Error();
  auto shared = std::make_shared<Shared>();
  shared->remaining = fns.size();
  auto ex = co_await boost::asio::this_coro::executor;
  for (auto& fn : fns) {
    Spawn(
        ex,
        [](std::shared_ptr<Shared> sh, RunFunction f) -> boost::asio::awaitable<void> {
          Error err;
          try {
            err = co_await f();
          } catch (const std::exception& e) {
            err = errors::New(e.what());
          } catch (...) {
            err = errors::New("unknown exception");
          }
          std::lock_guard lock(sh->queue.Mutex());
          if (err && !sh->first) sh->first = err;
          if (err || --sh->remaining == 0) {
            sh->finished = true;
            sh->queue.WakeAll();
          }
        }(shared, std::move(fn)),
        "task::Run");
  }
  // The test is named rather than a temporary of the co_await expression, whose temporaries with
  // destructors g++ 12 may destroy twice.
  auto finished = [p = shared.get()] { return p->finished; };
  auto r = co_await (
      shared->queue.AsyncWait(finished, boost::asio::as_tuple(boost::asio::use_awaitable)) ||
      ctx.AsyncWait(boost::asio::as_tuple(boost::asio::use_awaitable)));
  if (r.index() == 1) co_return errors::Wrap("{}:{}", ctx.Err(), ctx.Cause());
  std::lock_guard lock(shared->queue.Mutex());
  co_return shared->first;
}

}  // namespace quarl::task
