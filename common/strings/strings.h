#pragma once

// Text forms of values, for messages and log fields.

#include "common/errors/errors.h"

#include <fmt/format.h>
#include <fmt/ostream.h>

#include <concepts>
#include <memory>
#include <optional>
#include <ostream>
#include <string>
#include <string_view>
#include <type_traits>

namespace quarl::strings {

namespace detail {
template <class T>
concept StringLike = std::is_convertible_v<const T&, std::string_view>;
template <class T>
concept HasString = requires(const T& v) {
  { v.String() } -> std::convertible_to<std::string>;
};
template <class T>
concept Streamable = requires(std::ostream& os, const T& v) {
  os << v;
};
template <class T>
struct IsOptional : std::false_type {};
template <class T>
struct IsOptional<std::optional<T>> : std::true_type {};
template <class T>
struct IsSmartPtr : std::false_type {};
template <class T>
struct IsSmartPtr<std::shared_ptr<T>> : std::true_type {};
template <class T, class D>
struct IsSmartPtr<std::unique_ptr<T, D>> : std::true_type {};
}  // namespace detail

// The text form of a value: "" for no value (a null pointer, an empty optional, no error), a text
// unchanged, an error by its text, a value with a `String()` member by it, else what fmt or an
// output operator makes of it. A type with none of these does not compile: give it a `String()`
// member or a formatter.
template <class T>
std::string ToString(const T& v) {
  using D = std::remove_cvref_t<T>;
  if constexpr (std::is_same_v<D, std::nullptr_t>) {
    return {};
  } else if constexpr (detail::StringLike<D> || std::is_array_v<T>) {
    if constexpr (std::is_pointer_v<D>) {
      if (v == nullptr) return {};
    }
    return std::string(std::string_view(v));
  } else if constexpr (std::is_same_v<D, Error>) {
    return v ? v.Message() : std::string();
  } else if constexpr (std::is_same_v<D, bool>) {
    return v ? "true" : "false";
  } else if constexpr (detail::IsOptional<D>::value) {
    return v ? ToString(*v) : std::string();
  } else if constexpr (detail::IsSmartPtr<D>::value ||
                       (std::is_pointer_v<D> && !std::is_void_v<std::remove_pointer_t<D>> &&
                        !std::is_function_v<std::remove_pointer_t<D>>)) {
    return v ? ToString(*v) : std::string();
  } else if constexpr (detail::HasString<D>) {
    return std::string(v.String());
  } else if constexpr (fmt::is_formattable<D>::value) {
    return fmt::format("{}", v);
  } else {
    static_assert(detail::Streamable<D>, "value has no text form");
    return fmt::format("{}", fmt::streamed(v));
  }
}

// The text forms of the values run together without a separator.
template <class... A>
std::string Concat(const A&... values) {
  std::string out;
  (out.append(ToString(values)), ...);
  return out;
}

// `s` without ASCII white space (space, tab, line feed, vertical tab, form feed, carriage return)
// at either end.
inline std::string_view TrimASCIISpace(std::string_view s) {
  constexpr std::string_view kSpace = " \t\n\v\f\r";
  size_t b = s.find_first_not_of(kSpace);
  if (b == std::string_view::npos) return {};
  return s.substr(b, s.find_last_not_of(kSpace) - b + 1);
}

// The length of the valid UTF-8 sequence at the front of `s`, 0 when it is not one (overlong
// forms, surrogates and code points beyond U+10FFFF are not) or `s` is empty.
size_t Utf8Sequence(std::string_view s);

// Whether all of `s` is UTF-8 (an empty text is).
bool ValidUtf8(std::string_view s);

// `s` with each byte that starts no UTF-8 sequence replaced by U+FFFD, for a text that must be
// UTF-8 to be stored or sent (a protobuf string field) but should still show what it held.
std::string ToValidUtf8(std::string_view s);

// How many bytes of input an error text quotes by default.
inline constexpr size_t kExcerptBytes = 64;

// A slice of untrusted input fit to quote in an error or log text: at most `max_bytes` bytes of
// `input` (never cut inside a UTF-8 sequence), followed by "..." when there was more. Control
// characters and bytes that are not UTF-8 are written as \xNN, so the text stays on one line and
// is valid UTF-8 whatever the input.
std::string Excerpt(std::string_view input, size_t max_bytes = kExcerptBytes);

// `s` in double quotes for an error or log text, with `"` and `\` escaped, \n, \r and \t as such,
// and other control characters and bytes that are not UTF-8 as \xNN. Untrusted text is quoted with
// this, never with fmt's "{:?}": the fmt that Debian's spdlog carries aborts the process on a UTF-8
// sequence cut short at the end of its argument.
std::string Quote(std::string_view s);

}  // namespace quarl::strings
