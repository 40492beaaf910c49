#pragma once

// The process-wide structured logger.
//
// One minimum level and one set of sinks serve the whole process; both can be replaced at run
// time (the logging set-up does it). Events carry key-value fields; a child logger carries fields
// of its own into every event it writes:
//
//   log::Info("dial", log::F("dst", dst), log::F("cost", elapsed));
//   auto l = log::Default().With("sid", 42).With("tag", "proxy");
//   l.Debug("sniffed", log::F("domain", domain));
//   l.Warn("handler failed", log::Err(err));
//   log::Info("login", log::F("password", log::Redact(password)));   // "***"
//
// An event below the minimum level costs one relaxed atomic load: its fields are neither
// converted nor formatted. `Logger` is a small immutable value (one shared pointer), cheap to
// copy and safe to share between threads, so it can be held as `std::shared_ptr<const Logger>`.

#include "common/errors/errors.h"

#include <fmt/chrono.h>
#include <fmt/format.h>

#include <atomic>
#include <chrono>
#include <concepts>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <source_location>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

namespace spdlog::sinks {
class sink;
}  // namespace spdlog::sinks

namespace quarl::log {

// The levels and their configuration values. An event is written when its level is at least the
// minimum level; kDisabled lies above every event level, so it silences them all.
enum class Level : int {
  kDebug = 0,
  kInfo = 1,
  kWarn = 2,
  kError = 3,
  kFatal = 4,
  kDisabled = 5,
};

// "debug", "info", "warn", "error", "fatal", "disabled".
std::string_view LevelName(Level level) noexcept;
// "DBG", "INF", "WRN", "ERR", "FTL", "???" (console lines).
std::string_view LevelShortName(Level level) noexcept;
// A configuration value 0..5 as a level; anything else is kDisabled.
Level LevelFromInt(int value) noexcept;

// What a secret is written as.
inline constexpr std::string_view kRedacted = "***";

// A value that is written as "***" whatever it holds; it does not keep the secret.
struct Redacted {};
template <class T>
constexpr Redacted Redact(const T&) noexcept {
  return {};
}

// One field value, kept typed so that JSON lines write numbers and booleans as such. A text may
// be borrowed (events, which live only during the call) or owned (fields of a child logger).
class Value {
 public:
  using Storage =
      std::variant<std::monostate, bool, int64_t, uint64_t, double, std::string_view, std::string>;

  Value() = default;
  explicit Value(Storage s) : v_(std::move(s)) {}
  // Built in place (no variant is moved, which keeps GCC's flow analysis quiet).
  template <class X, class A>
  Value(std::in_place_type_t<X> t, A&& a) : v_(t, std::forward<A>(a)) {}

  const Storage& storage() const noexcept { return v_; }
  bool IsNull() const noexcept { return std::holds_alternative<std::monostate>(v_); }
  // The text of a text value (borrowed or owned), else empty.
  std::string_view Text() const noexcept;
  bool IsText() const noexcept {
    return std::holds_alternative<std::string_view>(v_) || std::holds_alternative<std::string>(v_);
  }
  // The same value owning its text.
  Value Owned() const&;
  // The value's text form: numbers in decimal, booleans "true"/"false", null "<nil>".
  std::string ToText() const;

 private:
  Storage v_;
};

namespace detail {
template <class T>
concept StringLike = std::is_convertible_v<const T&, std::string_view>;
template <class T>
concept HasStringMethod = requires(const T& v) {
  { v.String() } -> std::convertible_to<std::string>;
};
template <class T>
concept Formattable = fmt::is_formattable<T>::value;
extern std::atomic<int> min_level;
// "1.5s", "250ms", "3µs", "0s": the shortest exact unit, like durations read by people.
std::string FormatDuration(int64_t ns);
template <class T>
struct IsDuration : std::false_type {};
template <class R, class P>
struct IsDuration<std::chrono::duration<R, P>> : std::true_type {};
}  // namespace detail

// How a C++ value becomes a field value. `Borrow` may keep a view of a text argument; the result
// must not outlive it. Supported: booleans, integers, floating point, texts, `quarl::Error` (its
// text; no error is null), `Redacted`, chrono durations ("1.5s" style), anything with a
// `String()` member, anything fmt can format. Other types do not compile.
template <class T>
Value Borrow(const T& v) {
  using D = std::decay_t<T>;
  if constexpr (std::is_same_v<D, Value>) {
    return v;
  } else if constexpr (std::is_same_v<D, Redacted>) {
    return Value(std::in_place_type<std::string_view>, kRedacted);
  } else if constexpr (std::is_same_v<D, bool>) {
    return Value(std::in_place_type<bool>, v);
  } else if constexpr (std::is_same_v<D, char>) {
    return Value(std::in_place_type<std::string>, std::string(1, v));
  } else if constexpr (std::is_integral_v<D> && std::is_signed_v<D>) {
    return Value(std::in_place_type<int64_t>, static_cast<int64_t>(v));
  } else if constexpr (std::is_integral_v<D>) {
    return Value(std::in_place_type<uint64_t>, static_cast<uint64_t>(v));
  } else if constexpr (std::is_enum_v<D>) {
    return Value(std::in_place_type<int64_t>, static_cast<int64_t>(v));
  } else if constexpr (std::is_floating_point_v<D>) {
    return Value(std::in_place_type<double>, static_cast<double>(v));
  } else if constexpr (std::is_same_v<D, quarl::Error>) {
    if (!v) return Value();
    return Value(std::in_place_type<std::string_view>, std::string_view(v.Message()));
  } else if constexpr (std::is_same_v<D, std::nullptr_t>) {
    return Value();
  } else if constexpr (detail::StringLike<D> || std::is_array_v<T>) {
    if constexpr (std::is_pointer_v<std::remove_cvref_t<T>>) {
      if (v == nullptr) return Value();
    }
    return Value(std::in_place_type<std::string_view>, std::string_view(v));
  } else if constexpr (detail::IsDuration<D>::value) {
    return Value(
        std::in_place_type<std::string>,
        detail::FormatDuration(std::chrono::duration_cast<std::chrono::nanoseconds>(v).count()));
  } else if constexpr (detail::HasStringMethod<D>) {
    return Value(std::in_place_type<std::string>, std::string(v.String()));
  } else {
    static_assert(detail::Formattable<D>, "log field value has no text form");
    return Value(std::in_place_type<std::string>, fmt::format("{}", v));
  }
}

// A field of an event: a key and a reference to the value, converted only when the event is
// written. Made by `F` and `Err`; use it inside the logging call only.
template <class T>
struct FieldRef {
  std::string_view key;
  const T& value;
};
template <class T>
FieldRef<T> F(std::string_view key, const T& value) noexcept {
  return {key, value};
}
// The error field, key "error". Call it qualified (`log::Err`): `quarl::Err` is found by ADL too.
inline FieldRef<quarl::Error> Err(const quarl::Error& err) noexcept { return {"error", err}; }

// A field kept by a child logger.
struct Field {
  std::string key;
  Value value;  // owns its text
};

// A field of one event as sinks see it.
struct EventField {
  std::string_view key;
  Value value;  // may borrow
};

// The message of an event; it records where the logging call is (for the caller field).
struct Msg {
  template <class S>
  requires detail::StringLike<S> Msg(
      const S& s, std::source_location where = std::source_location::current())  // NOLINT
      : text(s), where(where) {}
  std::string_view text;
  std::source_location where;
};

// One event handed to sinks.
struct Record {
  Level level;
  std::chrono::system_clock::time_point time;
  std::string_view message;
  std::source_location where;
  std::span<const Field> context;      // the logger's own fields, oldest first
  std::span<const EventField> fields;  // the event's fields, in call order
};

// The form of an output.
enum class Format {
  kJson,     // one object per line: "level", "time" (Unix seconds), "caller", "message", fields
  kConsole,  // "2006-01-02 15:04:05 INF file.cc:12 > message key=value ..."
};

struct SinkOptions {
  Format format = Format::kJson;
  // Console lines only: ANSI colours.
  bool color = false;
  // Write the caller as file base name ":" line.
  bool caller = false;
  // When set, console lines write every field value's text (errors included) through it; the
  // message itself is not masked. The logging set-up gives its address masking here.
  std::function<std::string(std::string_view)> mask;
};

// One output: a form and a place. Writes are whole lines; a sink is safe to use from many
// threads.
class Sink {
 public:
  Sink(std::shared_ptr<spdlog::sinks::sink> out, SinkOptions options);
  ~Sink();
  Sink(const Sink&) = delete;
  Sink& operator=(const Sink&) = delete;

  const SinkOptions& options() const noexcept { return options_; }
  // Renders the record in this sink's form (without the line feed).
  void Render(const Record& r, fmt::memory_buffer& out) const;
  void Write(const Record& r);
  void Flush();

 private:
  std::shared_ptr<spdlog::sinks::sink> out_;
  SinkOptions options_;
};
using SinkPtr = std::shared_ptr<Sink>;

// Standard error (descriptor 2, written with write(2), so a redirect of the descriptor is
// followed).
SinkPtr NewStderrSink(SinkOptions options = {});
// An open descriptor; the sink owns it and closes it when the last reference goes.
SinkPtr NewFdSink(int fd, SinkOptions options = {});
// Every rendered line (without line feed) is handed to the function, under the sink's lock.
SinkPtr NewCallbackSink(std::function<void(Level, std::string_view line)> fn,
                        SinkOptions options = {});
// Any spdlog sink (rotating files and the like); its pattern is set to the bare line.
SinkPtr NewSpdlogSink(std::shared_ptr<spdlog::sinks::sink> out, SinkOptions options = {});

// Process-wide state. At load the level is kFatal and the only sink is JSON on standard error.
void SetLevel(Level level) noexcept;
Level GetLevel() noexcept;
// Replaces every output at once; events being written finish on the old outputs.
void SetSinks(std::vector<SinkPtr> sinks);
std::vector<SinkPtr> GetSinks();
void Flush();

namespace detail {
void Dispatch(Level level, const Msg& msg, std::span<const Field> context,
              std::span<const EventField> fields);
}  // namespace detail

// Whether an event of this level would be written.
inline bool Enabled(Level level) noexcept {
  return static_cast<int>(level) >= detail::min_level.load(std::memory_order_relaxed) &&
         level < Level::kDisabled;
}

class Logger {
 public:
  // The root logger: no fields.
  Logger() = default;

  // A child logger with one more field (kept in its text form; later events of the child do not
  // convert it again).
  template <class T>
  Logger With(std::string_view key, const T& value) const {
    return WithField(Field{std::string(key), Borrow(value).Owned()});
  }
  Logger With(std::vector<Field> fields) const;

  std::span<const Field> Fields() const noexcept;

  template <class... Fs>
  void Log(Level level, Msg msg, const Fs&... fields) const {
    if (!Enabled(level)) return;
    if constexpr (sizeof...(Fs) == 0) {
      detail::Dispatch(level, msg, Fields(), {});
    } else {
      const EventField ev[] = {EventField{fields.key, Borrow(fields.value)}...};
      detail::Dispatch(level, msg, Fields(), ev);
    }
  }
  template <class... Fs>
  void Debug(Msg msg, const Fs&... fields) const {
    Log(Level::kDebug, msg, fields...);
  }
  template <class... Fs>
  void Info(Msg msg, const Fs&... fields) const {
    Log(Level::kInfo, msg, fields...);
  }
  template <class... Fs>
  void Warn(Msg msg, const Fs&... fields) const {
    Log(Level::kWarn, msg, fields...);
  }
  template <class... Fs>
  void Error(Msg msg, const Fs&... fields) const {
    Log(Level::kError, msg, fields...);
  }
  // Writes at FATAL level. It does not end the process: the core never stops on its own log.
  template <class... Fs>
  void Fatal(Msg msg, const Fs&... fields) const {
    Log(Level::kFatal, msg, fields...);
  }

 private:
  Logger WithField(Field f) const;
  std::shared_ptr<const std::vector<Field>> fields_;
};

// The root logger.
const Logger& Default() noexcept;

template <class... Fs>
void Debug(Msg msg, const Fs&... fields) {
  Default().Log(Level::kDebug, msg, fields...);
}
template <class... Fs>
void Info(Msg msg, const Fs&... fields) {
  Default().Log(Level::kInfo, msg, fields...);
}
template <class... Fs>
void Warn(Msg msg, const Fs&... fields) {
  Default().Log(Level::kWarn, msg, fields...);
}
template <class... Fs>
void Error(Msg msg, const Fs&... fields) {
  Default().Log(Level::kError, msg, fields...);
}
template <class... Fs>
void Fatal(Msg msg, const Fs&... fields) {
  Default().Log(Level::kFatal, msg, fields...);
}

// Tests: while it lives, every event goes to memory only (rendered with the given options) and
// the level is the given one; both are put back when it ends.
class Capture {
 public:
  explicit Capture(Level level = Level::kDebug, SinkOptions options = {});
  ~Capture();
  Capture(const Capture&) = delete;
  Capture& operator=(const Capture&) = delete;

  std::vector<std::string> Lines() const;
  void Clear();

 private:
  struct State;
  std::shared_ptr<State> state_;
  std::vector<SinkPtr> saved_sinks_;
  Level saved_level_;
};

}  // namespace quarl::log
