#pragma once

// A `Context` travels with a session or a request: it is cancelled with a cause, may carry a
// deadline and typed values (the session record, the session's logger, ...), and cancelling it
// cancels every context derived from it. It is a cheap copyable handle over shared state, safe to
// use from any thread.
//
//   auto [ctx, cancel] = context::WithCancel(parent);
//   ctx = context::WithValue(ctx, session::kInfoKey, info);
//   Error err = co_await ctx.Wait();        // resumes once ctx is cancelled
//   cancel(errors::New("Idle"));            // Err(): "context canceled", Cause(): "Idle"

#include "common/clock/clock.h"
#include "common/errors/errors.h"

#include <boost/asio/awaitable.hpp>

#include <functional>
#include <memory>
#include <optional>
#include <type_traits>
#include <utility>

namespace quarl {

namespace context {
namespace detail {
struct State;
struct Canceler;
}  // namespace detail

// The key of one typed value. Keys compare by identity: define one object per kind of value,
// owned by the package that owns the value (e.g. `inline const context::Key<const log::Logger>
// kLoggerKey{"logger"};`). The value is held as std::shared_ptr<T>.
template <class T>
class Key {
 public:
  explicit constexpr Key(const char* name) : name_(name) {}
  Key(const Key&) = delete;
  Key& operator=(const Key&) = delete;
  const char* Name() const { return name_; }

 private:
  const char* name_;
};

// "context canceled": Err() of a context cancelled by its cancel function (or its parent's).
const Error& Canceled();
// "context deadline exceeded": Err() of a context whose deadline passed.
const Error& DeadlineExceeded();
}  // namespace context

class Context {
 public:
  // The background context: never cancelled, no deadline, no values.
  Context();

  // Whether the context has been cancelled (or its deadline has passed).
  bool Done() const;
  // None while not done; then context::Canceled() or context::DeadlineExceeded().
  Error Err() const;
  // None while not done; then the cause given to cancel (the cause of the parent when cancelled
  // through it, of the deadline when it expired), or Err() when no cause was given.
  Error Cause() const;
  // The earliest deadline of this context and its ancestors.
  std::optional<clock::TimePoint> Deadline() const;

  // The value stored under `key` here or in an ancestor (the nearest wins), or null.
  template <class T>
  std::shared_ptr<T> Value(const context::Key<T>& key) const {
    return std::static_pointer_cast<T>(FindValue(&key));
  }

  // Waits until the context is done. Signature void(error_code): success once done,
  // operation_aborted when the wait itself is cancelled (e.g. the loser of `||`). Completes on the
  // handler's executor, whichever thread cancels; a deadline is watched by a timer on that
  // executor for as long as the wait lasts. A context that can never be cancelled completes only
  // through the wait's own cancellation. Defined in "common/context/wait.h", which brings the
  // wait machinery; this header stays light for interfaces that only pass contexts on.
  template <class Token>
  auto AsyncWait(Token&& token) const;
  // Waits until the context is done and returns Err(); task::ErrCanceled() when the wait itself
  // is cancelled.
  boost::asio::awaitable<Error> Wait() const;

  explicit Context(std::shared_ptr<const context::detail::State> s) : state_(std::move(s)) {}
  const std::shared_ptr<const context::detail::State>& state() const { return state_; }

 private:
  std::shared_ptr<void> FindValue(const void* key) const;

  std::shared_ptr<const context::detail::State> state_;
};

namespace context {

// Cancels its context with a cause (none: Cause() is Err()). Only the first call has an
// effect. Copyable; calling an empty CancelFunc does nothing.
class CancelFunc {
 public:
  CancelFunc() = default;
  explicit CancelFunc(std::shared_ptr<detail::Canceler> c) : canceler_(std::move(c)) {}
  void operator()(Error cause = {}) const;

 private:
  std::shared_ptr<detail::Canceler> canceler_;
};

// Cancels with no cause when it goes out of scope: for a derived context that must end with the
// code that made it.
struct CancelOnExit {
  CancelFunc cancel;
  ~CancelOnExit() { cancel(); }
};

Context Background();

// A child that is cancelled by `cancel`, or when the parent is.
std::pair<Context, CancelFunc> WithCancel(const Context& parent);
// A child that is also cancelled, with DeadlineExceeded() and `cause` (none: DeadlineExceeded()),
// at `deadline`, read from the injectable clock.
std::pair<Context, CancelFunc> WithDeadline(const Context& parent, clock::TimePoint deadline,
                                            Error cause = {});
std::pair<Context, CancelFunc> WithTimeout(const Context& parent, clock::Duration timeout,
                                           Error cause = {});
// A child carrying `value` under `key`; cancellation and deadline are the parent's.
template <class T>
Context WithValue(const Context& parent, const Key<T>& key, std::shared_ptr<T> value);
template <class T, class V>
requires(!std::is_convertible_v<V, std::shared_ptr<T>>) Context
    WithValue(const Context& parent, const Key<T>& key, V&& value) {
  return WithValue(parent, key, std::make_shared<T>(std::forward<V>(value)));
}
// The parent's values without its cancellation and deadline.
Context WithoutCancel(const Context& parent);

// Several values held in one object, for code that stores many at once: one context node and one
// allocation instead of one of each per value. A value found through it shares ownership of the
// whole bundle.
class ValueBundle {
 public:
  virtual ~ValueBundle() = default;
  // The value stored under `key` (the address of its Key), or null when the bundle has none.
  virtual const void* Find(const void* key) const = 0;
};
// A child carrying every value of `bundle`, which, as one node, stands nearer than the parent's
// values; cancellation and deadline are the parent's.
Context WithValues(const Context& parent, std::shared_ptr<const ValueBundle> bundle);

// Waits for `d` on the injectable clock; returns none when the time passed, ctx.Err() when the
// context ended first.
boost::asio::awaitable<Error> Sleep(const Context& ctx, clock::Duration d);
// The same until the time point `t`. A caller holding a deadline passes it as it is: turned into a
// duration first, the wait would start late by whatever the clock moved in between.
boost::asio::awaitable<Error> SleepUntil(const Context& ctx, clock::TimePoint t);

namespace detail {
Context MakeValue(const Context& parent, const void* key, std::shared_ptr<void> value);
}  // namespace detail

template <class T>
Context WithValue(const Context& parent, const Key<T>& key, std::shared_ptr<T> value) {
  return detail::MakeValue(parent, &key,
                           std::const_pointer_cast<std::remove_const_t<T>>(std::move(value)));
}

}  // namespace context

}  // namespace quarl
