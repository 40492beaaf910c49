#pragma once

// task::Run: runs several functions, each as a task of its own, and waits for the first error,
// for all of them, or for the end of a context.

#include "common/context/context.h"
#include "common/errors/errors.h"
#include "common/task/task.h"

#include <boost/asio/awaitable.hpp>

#include <functional>
#include <vector>

namespace quarl::task {

using RunFunction = std::function<boost::asio::awaitable<Error>()>;

// Starts every function as a task of its own on the calling coroutine's executor. Returns none
// when all return none, the first error as soon as one arrives (the others go on running), or,
// when `ctx` ends first, ctx.Err() and ctx.Cause() joined as "<err>:<cause>".
boost::asio::awaitable<Error> Run(Context ctx, std::vector<RunFunction> fns);

}  // namespace quarl::task
