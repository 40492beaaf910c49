#pragma once

// Errors are values. An `Error` is a cheap, shared, immutable value: a text, an optional cause,
// optional joined siblings, and an identity that sentinels are compared by. A default-constructed
// `Error` is "no error" and tests false, so operations that only fail (Close) return `Error`.

#include <fmt/format.h>
#include <tl/expected.hpp>

#include <memory>
#include <string>
#include <string_view>
#include <type_traits>
#include <typeindex>
#include <utility>
#include <vector>

namespace quarl {

class Error;

namespace errors {
// An error kind: every error made by `Wrap` of one kind "is" every other error of that kind,
// whatever it wraps (ReadError, WriteError, LeftToRightError, RightToLeftError).
class Kind {
 public:
  explicit constexpr Kind(const char* name) : name_(name) {}
  const char* Name() const { return name_; }
  // An error of this kind around `cause`; its text is `prefix` followed by the cause's text, and it
  // unwraps to it.
  Error Wrap(Error cause, std::string_view prefix = {}) const;
  // Whether `err` or anything in its chain is of this kind.
  bool Of(const Error& err) const;

 private:
  const char* name_;
};
}  // namespace errors

namespace errors {
// What an error says about the one who reports it, set by the code that makes the error (a
// protocol's package) so that readers (the handler-failure reports, the user log) need no list of
// every protocol's errors.
enum class Class : unsigned char {
  kNone = 0,
  // The protocol refused the traffic by its own rules (a client that does not carry QUIC): the
  // handler works as configured.
  kRefusedByProtocol,
  // The peer ended the stream normally (a WebSocket close with status 1000).
  kNormalClosure,
};
}  // namespace errors

namespace errors::detail {
// The one door to an error's parts, for the code of this package only.
struct Access;
}  // namespace errors::detail

class Error {
 public:
  Error() noexcept = default;

  explicit operator bool() const noexcept { return impl_ != nullptr; }
  // The whole text, causes included, as it is shown to users; empty for no error.
  const std::string& Message() const noexcept;
  // The wrapped cause, or no error.
  Error Unwrap() const noexcept;
  // The errors joined into this one (empty unless made by Join or a multi-cause Wrap).
  const std::vector<Error>& Joined() const noexcept;
  const errors::Kind* GetKind() const noexcept;

  // Identity: the same error value (a sentinel compares equal only to itself).
  friend bool operator==(const Error& a, const Error& b) noexcept { return a.impl_ == b.impl_; }

 private:
  // An error is immutable once made, so every copy shares its parts.
  struct Impl;
  friend struct errors::detail::Access;
  explicit Error(std::shared_ptr<const Impl> impl) noexcept : impl_(std::move(impl)) {}

  std::shared_ptr<const Impl> impl_;
};

template <class T>
using Result = tl::expected<T, Error>;

// `return Err(e);` from a function that returns Result<T>.
inline tl::unexpected<Error> Err(Error e) { return tl::unexpected<Error>(std::move(e)); }

// The error of a Result, or no error.
template <class T>
Error ErrorOf(const Result<T>& r) {
  return r ? Error() : r.error();
}

namespace errors {

// A plain error with this text.
Error New(std::string text);
// A plain error with this text and class.
Error New(Class c, std::string text);

// The first class set in the chain of `err` (depth first, as Is), or kNone.
Class ClassOf(const Error& err);

// A typed error: `As<T>` finds `value` again anywhere in a chain.
namespace detail {
Error MakeTyped(std::string text, Error cause, std::type_index type,
                std::shared_ptr<const void> payload, Class c);
}  // namespace detail
template <class T>
Error NewTyped(T value, std::string text, Error cause = {}, Class c = Class::kNone) {
  return detail::MakeTyped(std::move(text), std::move(cause), typeid(T),
                           std::make_shared<const T>(std::move(value)), c);
}

namespace detail {
Error MakeWrapped(std::string text, std::vector<Error> causes);

template <class A>
void CollectCause(std::vector<Error>& out, const A& a) {
  if constexpr (std::is_same_v<std::decay_t<A>, Error>) {
    if (a) out.push_back(a);
  }
}
}  // namespace detail

// Formats the text with fmt; every `Error` among the arguments is shown by its text and becomes a
// cause that Is/As see: Wrap("failed to create tun: {}", err).
template <class... A>
Error Wrap(fmt::format_string<A...> f, A&&... args) {
  std::vector<Error> causes;
  (detail::CollectCause(causes, args), ...);
  return detail::MakeWrapped(fmt::format(f, std::forward<A>(args)...), std::move(causes));
}

// Joins errors: absent ones are dropped; none left gives no error; the text is the texts joined by
// a line feed.
Error Join(std::vector<Error> errs);
template <class... E>
Error Join(E... errs) {
  return Join(std::vector<Error>{std::move(errs)...});
}

// An error whose text is the message, a line feed and the cause's text.
Error Base(std::string message, Error cause);

// Whether `target` is `err` or in its chain (causes and joined siblings, depth first); an error of
// a kind also matches any other error of that kind.
bool Is(const Error& err, const Error& target);

// The first typed value of type T in the chain of `err`, or nullptr.
const void* AsRaw(const Error& err, std::type_index type);
template <class T>
const T* As(const Error& err) {
  return static_cast<const T*>(AsRaw(err, typeid(T)));
}

// The innermost cause: unwraps until an error has no cause.
Error Cause(const Error& err);

// End of a stream: what a read returns once the other side has finished writing (text "EOF").
const Error& Eof();

// Wrappers that the buffer copy puts around a failed read and a failed write.
extern const Kind ReadError;
extern const Kind WriteError;
// Wrappers that relays put around the error of each direction.
extern const Kind LeftToRightError;
extern const Kind RightToLeftError;

}  // namespace errors
}  // namespace quarl

template <>
struct fmt::formatter<quarl::Error> : fmt::formatter<std::string_view> {
  template <class Ctx>
  auto format(const quarl::Error& e, Ctx& ctx) const {
    return fmt::formatter<std::string_view>::format(
        e ? std::string_view(e.Message()) : std::string_view("<nil>"), ctx);
  }
};

// Propagation helpers for functions returning Result<T> or Error.
#define QUARL_CONCAT_INNER(a, b) a##b
#define QUARL_CONCAT(a, b) QUARL_CONCAT_INNER(a, b)

// Evaluates a Result-returning expression; on failure returns its error, otherwise moves the value
// into `lhs` (which may be a declaration: QUARL_ASSIGN_OR_RETURN(auto x, F());).
#define QUARL_ASSIGN_OR_RETURN(lhs, expr) \
  QUARL_ASSIGN_OR_RETURN_IMPL(QUARL_CONCAT(quarl_r_, __LINE__), lhs, expr, return )
#define QUARL_CO_ASSIGN_OR_RETURN(lhs, expr) \
  QUARL_ASSIGN_OR_RETURN_IMPL(QUARL_CONCAT(quarl_r_, __LINE__), lhs, expr, co_return )
#define QUARL_ASSIGN_OR_RETURN_IMPL(tmp, lhs, expr, ret) \
  auto tmp = (expr);                                     \
  if (!tmp) ret ::quarl::Err(std::move(tmp).error());    \
  lhs = std::move(*tmp)
