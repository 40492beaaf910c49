#pragma once

// Retries of a failing operation with pauses on the injectable clock.
//
//   Error err = co_await retry::Timed(5, 100).On(fn);
//
// `fn` returns Error or boost::asio::awaitable<Error>. The first success returns none. After every
// failure, the last included, the strategy pauses; after the last failure the result joins "all
// retry attempts failed" with the failures (a failure whose text equals the one before it is not
// collected again). With a context, a pause cut short by its end returns the same join followed by
// the context's error.

#include "common/clock/clock.h"
#include "common/context/context.h"
#include "common/errors/errors.h"

#include <boost/asio/awaitable.hpp>

#include <cstdint>
#include <functional>
#include <type_traits>

namespace quarl::retry {

// The sentinel at the head of the joined error.
const Error& AllAttemptsFailed();

class Strategy {
 public:
  using Function = std::function<boost::asio::awaitable<Error>()>;

  // attempts: how many times the function runs; pause(i): the pause after failure i (from 0).
  Strategy(int attempts, std::function<clock::Duration(int)> pause)
      : attempts_(attempts), pause_(std::move(pause)) {}

  boost::asio::awaitable<Error> On(Function fn, Context ctx = Context()) const;
  template <class Fn>
  requires std::is_same_v<std::invoke_result_t<Fn&>, Error> boost::asio::awaitable<Error> On(
      Fn fn, Context ctx = Context())
  const {
    return On(
        Function([f = std::move(fn)]() mutable -> boost::asio::awaitable<Error> { co_return f(); }),
        std::move(ctx));
  }

 private:
  int attempts_;
  std::function<clock::Duration(int)> pause_;
};

// The same pause, in milliseconds, after every failure.
Strategy Timed(int attempts, int64_t delay_ms);
// Pauses of 0, step, 2 step, ... milliseconds after the failures in turn.
Strategy ExponentialBackoff(int attempts, int64_t step_ms);

}  // namespace quarl::retry
