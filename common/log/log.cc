/*
 * Turns log records into JSON or console lines and hands them to the installed sinks. A logger
 * carries context fields; dispatch joins them with a message, its own fields and the wall time in
 * a record, and each sink renders that record by its own options before passing the text to an
 * spdlog output. The level and the sink list are shared by the whole process: the level is an
 * atomic, and the list is an immutable vector that is replaced as a whole under a mutex. Writers
 * work on a snapshot of it, so no output runs under that mutex. A capture swaps both for its
 * lifetime and puts them back at the end.
 */
#include "common/log/log.h"

#include "common/clock/clock.h"

#include <spdlog/details/log_msg.h>
#include <spdlog/pattern_formatter.h>
#include <spdlog/sinks/base_sink.h>
#include <spdlog/sinks/sink.h>

#include <unistd.h>

#include <cerrno>
#include <cmath>
#include <ctime>

namespace quarl::log {

namespace detail {
// The threshold in force until SetLevel is called. It is initialized at compile time, so code that
// logs during static initialization finds it set.
std::atomic<int> min_level{static_cast<int>(Level::kFatal)};
}  // namespace detail

std::string_view LevelName(Level level) noexcept {
  switch (level) {
    case Level::kDebug:
      return "debug";
    case Level::kInfo:
      return "info";
    case Level::kWarn:
      return "warn";
    case Level::kError:
      return "error";
    case Level::kFatal:
      return "fatal";
    case Level::kDisabled:
      return "disabled";
  }
  // Reached only by a value that is none of the enumerators, such as one cast from an integer.
  return "disabled";
}

std::string_view LevelShortName(Level level) noexcept {
  switch (level) {
    case Level::kDebug:
      return "DBG";
    case Level::kInfo:
      return "INF";
    case Level::kWarn:
      return "WRN";
    case Level::kError:
      return "ERR";
    case Level::kFatal:
      return "FTL";
    case Level::kDisabled:
      break;
  }
  return "???";
}

// Anything outside the range up to kDisabled, negative numbers included, becomes kDisabled, so a
// bad number turns logging off and never yields an undefined level.
Level LevelFromInt(int value) noexcept {
  if (value < 0 || value > static_cast<int>(Level::kDisabled)) return Level::kDisabled;
  return static_cast<Level>(value);
}

// ---------------------------------------------------------------------------------------------
// Values

std::string_view Value::Text() const noexcept {
  // The result points into this value or at the text it borrows, so it must not be kept longer
  // than either. A value that is not a string gives an empty view, the same as an empty string
  // does.
  if (auto* s = std::get_if<std::string_view>(&v_)) return *s;
  if (auto* s = std::get_if<std::string>(&v_)) return *s;
  return {};
}

// Replaces borrowed text with a copy of its own, so the value can outlive the caller's buffer.
// Other kinds hold their data already and are copied unchanged.
Value Value::Owned() const& {
  if (auto* s = std::get_if<std::string_view>(&v_))
    return Value(std::in_place_type<std::string>, std::string(*s));
  return *this;
}

namespace {

void Put(fmt::memory_buffer& out, std::string_view s) { out.append(s.data(), s.data() + s.size()); }

template <class I>
void PutInt(fmt::memory_buffer& out, I v) {
  fmt::format_int f(v);
  out.append(f.data(), f.data() + f.size());
}

void AppendDouble(fmt::memory_buffer& out, double d) {
  // The special values get fixed spellings here, which the JSON writer also relies on when it puts
  // them in quotes.
  if (std::isnan(d)) {
    fmt::format_to(std::back_inserter(out), "NaN");
  } else if (std::isinf(d)) {
    Put(out, d > 0 ? "+Inf" : "-Inf");
  } else {
    fmt::format_to(std::back_inserter(out), "{}", d);
  }
}

// The text form of a value (not quoted).
void AppendText(fmt::memory_buffer& out, const Value& v) {
  std::visit(
      [&](const auto& x) {
        using X = std::decay_t<decltype(x)>;
        if constexpr (std::is_same_v<X, std::monostate>) {
          fmt::format_to(std::back_inserter(out), "<nil>");
        } else if constexpr (std::is_same_v<X, bool>) {
          fmt::format_to(std::back_inserter(out), "{}", x ? "true" : "false");
        } else if constexpr (std::is_same_v<X, double>) {
          AppendDouble(out, x);
        } else if constexpr (std::is_same_v<X, std::string_view> ||
                             std::is_same_v<X, std::string>) {
          out.append(x.data(), x.data() + x.size());
        } else {
          // Takes every alternative not named above, so a new kind of value that is not an integer
          // needs its own branch before this one.
          PutInt(out, x);
        }
      },
      v.storage());
}

}  // namespace

std::string Value::ToText() const {
  fmt::memory_buffer b;
  AppendText(b, *this);
  return fmt::to_string(b);
}

namespace detail {

namespace {
// Digits of `frac` (of `width` decimal places) without trailing zeros, after a point.
void AppendFraction(std::string& out, uint64_t frac, int width) {
  // A zero fraction writes nothing, not even the point, so 2000 ns becomes "2µs".
  if (frac == 0) return;
  // Bounds the width: callers pass 3, 6 or 9 and a fraction below that power of ten.
  char digits[16];
  // Filled from the right so that leading zeros survive: 50 with width 3 gives "050", and with the
  // trailing zero dropped it is written as ".05".
  for (int i = width - 1; i >= 0; --i) {
    digits[i] = static_cast<char>('0' + frac % 10);
    frac /= 10;
  }
  int n = width;
  while (n > 0 && digits[n - 1] == '0') --n;
  out.push_back('.');
  out.append(digits, n);
}
}  // namespace

// Picks the largest fitting unit below a second and splits longer spans into hours, minutes and
// seconds. For example 1050 gives "1.05µs", -1500000000 gives "-1.5s", and 3605 seconds give
// "1h0m5s".
std::string FormatDuration(int64_t ns) {
  if (ns == 0) return "0s";
  std::string out;
  uint64_t u = static_cast<uint64_t>(ns);
  if (ns < 0) {
    out.push_back('-');
    // Negating in unsigned arithmetic avoids the signed overflow that the minimum int64_t would
    // cause.
    u = ~u + 1;  // also right for the most negative value
  }
  if (u < 1000) {
    out += std::to_string(u);
    out += "ns";
  } else if (u < 1000'000) {
    out += std::to_string(u / 1000);
    AppendFraction(out, u % 1000, 3);
    out += "µs";
  } else if (u < 1000'000'000) {
    out += std::to_string(u / 1000'000);
    AppendFraction(out, u % 1000'000, 6);
    out += "ms";
  } else {
    uint64_t secs = u / 1000'000'000;
    uint64_t frac = u % 1000'000'000;
    uint64_t h = secs / 3600, m = secs / 60 % 60, s = secs % 60;
    if (h > 0) out += std::to_string(h) + "h";
    // Minutes are written even when zero once there are hours, so no unit is missing in the
    // middle.
    if (h > 0 || m > 0) out += std::to_string(m) + "m";
    out += std::to_string(s);
    AppendFraction(out, frac, 9);
    out += "s";
  }
  return out;
}

}  // namespace detail

// ---------------------------------------------------------------------------------------------
// Rendering

namespace {

constexpr std::string_view kReset = "\x1b[0m";
constexpr std::string_view kDarkGray = "\x1b[90m";
constexpr std::string_view kRed = "\x1b[31m";
constexpr std::string_view kGreen = "\x1b[32m";
constexpr std::string_view kYellow = "\x1b[33m";
constexpr std::string_view kCyan = "\x1b[36m";
constexpr std::string_view kBold = "\x1b[1m";
constexpr std::string_view kBoldRed = "\x1b[1;31m";

// Length of the valid UTF-8 sequence at s[i], or 0.
size_t Utf8Len(std::string_view s, size_t i) {
  auto c = static_cast<unsigned char>(s[i]);
  size_t n;
  uint32_t cp;
  // ASCII is its own sequence. From here on the lead byte sets the length, and a stray
  // continuation byte matches none of the patterns and gives 0.
  if (c < 0x80) return 1;
  if ((c & 0xE0) == 0xC0) {
    n = 2;
    cp = c & 0x1F;
  } else if ((c & 0xF0) == 0xE0) {
    n = 3;
    cp = c & 0x0F;
  } else if ((c & 0xF8) == 0xF0) {
    n = 4;
    cp = c & 0x07;
  } else {
    return 0;
  }
  // A sequence cut off by the end of the text is invalid; the check also keeps the loop below
  // inside the view.
  if (i + n > s.size()) return 0;
  for (size_t k = 1; k < n; ++k) {
    auto cc = static_cast<unsigned char>(s[i + k]);
    if ((cc & 0xC0) != 0x80) return 0;
    cp = (cp << 6) | (cc & 0x3F);
  }
  // Rejects overlong forms, values past the last code point and surrogates. The bytes C0 80, for
  // instance, decode to 0, which needs no second byte, so they count as invalid.
  if ((n == 2 && cp < 0x80) || (n == 3 && cp < 0x800) || (n == 4 && cp < 0x10000) ||
      cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) {
    return 0;
  }
  return n;
}

// A JSON string: quotes, escapes, and invalid UTF-8 as U+FFFD so every line parses.
void PutJsonString(fmt::memory_buffer& out, std::string_view s) {
  out.push_back('"');
  size_t i = 0;
  while (i < s.size()) {
    // Copy the longest run that needs no escape in one piece.
    size_t run = i;
    while (run < s.size()) {
      auto c = static_cast<unsigned char>(s[run]);
      if (c < 0x20 || c == '"' || c == '\\' || c == 0x7f) break;
      if (c >= 0x80) {
        size_t n = Utf8Len(s, run);
        // Ends the run at the bad byte, which is then handled below as a single byte.
        if (n == 0) break;
        run += n;
      } else {
        ++run;
      }
    }
    if (run > i) {
      out.append(s.data() + i, s.data() + run);
      i = run;
      // The run reached the end, so there is no byte left to escape.
      if (i == s.size()) break;
    }
    auto c = static_cast<unsigned char>(s[i]);
    switch (c) {
      case '"':
        Put(out, "\\\"");
        break;
      case '\\':
        Put(out, "\\\\");
        break;
      case '\n':
        Put(out, "\\n");
        break;
      case '\r':
        Put(out, "\\r");
        break;
      case '\t':
        Put(out, "\\t");
        break;
      default:
        if (c >= 0x80) {
          Put(out, "\\ufffd");  // not valid UTF-8
        } else {
          fmt::format_to(std::back_inserter(out), "\\u{:04x}", c);
        }
    }
    // Moves on by one byte only, so each byte of a broken sequence gives its own replacement
    // character, and valid text right after it is kept.
    ++i;
  }
  out.push_back('"');
}

void PutJsonValue(fmt::memory_buffer& out, const Value& v) {
  std::visit(
      [&](const auto& x) {
        using X = std::decay_t<decltype(x)>;
        if constexpr (std::is_same_v<X, std::monostate>) {
          Put(out, "null");
        } else if constexpr (std::is_same_v<X, bool>) {
          Put(out, x ? "true" : "false");
        } else if constexpr (std::is_same_v<X, double>) {
          // JSON has no literal for NaN or the infinities, so they are written as strings such as
          // "+Inf" to keep the line parseable.
          if (std::isfinite(x)) {
            fmt::format_to(std::back_inserter(out), "{}", x);
          } else {
            fmt::memory_buffer t;
            AppendDouble(t, x);
            PutJsonString(out, std::string_view(t.data(), t.size()));
          }
        } else if constexpr (std::is_same_v<X, std::string_view> ||
                             std::is_same_v<X, std::string>) {
          PutJsonString(out, x);
        } else {
          PutInt(out, x);
        }
      },
      v.storage());
}

// Keeps what follows the last slash, or the whole path when there is none; a null path gives an
// empty name. The view points into the given string.
std::string_view BaseName(const char* path) {
  std::string_view p(path ? path : "");
  auto slash = p.rfind('/');
  return slash == std::string_view::npos ? p : p.substr(slash + 1);
}

void PutCaller(fmt::memory_buffer& out, const std::source_location& where) {
  Put(out, BaseName(where.file_name()));
  fmt::format_to(std::back_inserter(out), ":{}", where.line());
}

// Writes one object without a newline. The fixed keys come first, then the logger's context, then
// the fields of this call. Keys are not compared, so one used twice appears twice, in that order.
void RenderJson(const Record& r, const SinkOptions& o, fmt::memory_buffer& out) {
  Put(out, "{\"level\":\"");
  Put(out, LevelName(r.level));
  Put(out, "\",\"time\":");
  // Whole seconds since the epoch, as a number; anything finer is dropped.
  fmt::format_to(
      std::back_inserter(out), "{}",
      std::chrono::duration_cast<std::chrono::seconds>(r.time.time_since_epoch()).count());
  if (o.caller) {
    Put(out, ",\"caller\":");
    fmt::memory_buffer c;
    PutCaller(c, r.where);
    PutJsonString(out, std::string_view(c.data(), c.size()));
  }
  Put(out, ",\"message\":");
  // Unlike the level name, which comes from a fixed set, the message can hold any bytes and has to
  // be escaped.
  PutJsonString(out, r.message);
  auto field = [&](std::string_view key, const Value& v) {
    out.push_back(',');
    PutJsonString(out, key);
    out.push_back(':');
    PutJsonValue(out, v);
  };
  for (const auto& f : r.context) field(f.key, f.value);
  for (const auto& f : r.fields) field(f.key, f.value);
  out.push_back('}');
}

// "2006-01-02 15:04:05" in local time; the text of the last second is kept per thread.
void PutLocalTime(fmt::memory_buffer& out, std::chrono::system_clock::time_point t) {
  // A start value no real time has, so the first call on each thread fills the cache.
  thread_local int64_t cached_sec = INT64_MIN;
  thread_local char cached[32];
  thread_local size_t cached_len = 0;
  int64_t sec = std::chrono::duration_cast<std::chrono::seconds>(t.time_since_epoch()).count();
  if (sec != cached_sec) {
    time_t tt = static_cast<time_t>(sec);
    struct tm tm {};
    // The reentrant form, because several threads may render at the same moment.
    localtime_r(&tt, &tm);
    cached_len = std::strftime(cached, sizeof cached, "%Y-%m-%d %H:%M:%S", &tm);
    cached_sec = sec;
  }
  out.append(cached, cached + cached_len);
}

std::string_view LevelColor(Level l) {
  switch (l) {
    case Level::kDebug:
      return kYellow;
    case Level::kInfo:
      return kGreen;
    case Level::kWarn:
      return kRed;
    case Level::kError:
    case Level::kFatal:
      return kBoldRed;
    case Level::kDisabled:
      break;
  }
  return kBold;
}

bool NeedsQuote(std::string_view s) {
  // An empty value stays bare and shows as "key=".
  if (s.empty()) return false;
  for (unsigned char c : s) {
    // Bytes from 0x80 up do not ask for quotes, so non-ASCII words print as they are.
    if (c < 0x20 || c == ' ' || c == '"' || c == '\\' || c == '=' || c == 0x7f) return true;
  }
  return false;
}

// Writes time, short level, optional caller, message and fields, with one space between them. A
// field err holding "no route" comes out as err="no route", while a plain word stays without
// quotes.
void RenderConsole(const Record& r, const SinkOptions& o, fmt::memory_buffer& out) {
  // Each colored piece ends with its own reset, so no color runs on into the next one. With color
  // off only the body is written.
  auto colored = [&](std::string_view color, auto&& body) {
    if (o.color) Put(out, color);
    body();
    if (o.color) Put(out, kReset);
  };
  colored(kDarkGray, [&] { PutLocalTime(out, r.time); });
  out.push_back(' ');
  colored(LevelColor(r.level), [&] { Put(out, LevelShortName(r.level)); });
  if (o.caller) {
    out.push_back(' ');
    colored(kBold, [&] { PutCaller(out, r.where); });
    colored(kCyan, [&] { Put(out, " >"); });
  }
  out.push_back(' ');
  Put(out, r.message);
  fmt::memory_buffer text;
  auto field = [&](std::string_view key, const Value& v) {
    out.push_back(' ');
    bool is_error = key == "error" || key == "err";
    colored(is_error ? kRed : kCyan, [&] { Put(out, key); });
    colored(kDarkGray, [&] { out.push_back('='); });
    // One buffer serves all the fields, so it has to be emptied before each value.
    text.clear();
    AppendText(text, v);
    // Declared outside the branch because s may point into it until the value has been written.
    std::string masked;
    std::string_view s(text.data(), text.size());
    if (o.mask) {
      // The mask sees the plain text before quoting, and the need for quotes is then judged on
      // what it returned.
      masked = o.mask(s);
      s = masked;
    }
    auto put_value = [&] {
      if (NeedsQuote(s)) {
        PutJsonString(out, s);
      } else {
        Put(out, s);
      }
    };
    if (is_error && o.color) {
      colored(kRed, put_value);
    } else {
      put_value();
    }
  };
  for (const auto& f : r.context) field(f.key, f.value);
  for (const auto& f : r.fields) field(f.key, f.value);
}

// spdlog has its own level scale. The callback output maps back with FromSpd, so each level here
// must come back as itself from the round trip.
spdlog::level::level_enum ToSpd(Level l) {
  switch (l) {
    case Level::kDebug:
      return spdlog::level::debug;
    case Level::kInfo:
      return spdlog::level::info;
    case Level::kWarn:
      return spdlog::level::warn;
    case Level::kError:
      return spdlog::level::err;
    case Level::kFatal:
      return spdlog::level::critical;
    case Level::kDisabled:
      break;
  }
  return spdlog::level::off;
}

Level FromSpd(spdlog::level::level_enum l) {
  switch (l) {
    // Trace has no counterpart here and is folded into debug.
    case spdlog::level::trace:
    case spdlog::level::debug:
      return Level::kDebug;
    case spdlog::level::info:
      return Level::kInfo;
    case spdlog::level::warn:
      return Level::kWarn;
    case spdlog::level::err:
      return Level::kError;
    case spdlog::level::critical:
      return Level::kFatal;
    default:
      return Level::kDisabled;
  }
}

// Writes each line with write(2) in one piece (looping on short writes), so that lines of
// several processes or threads sharing the descriptor do not interleave inside a line.
class FdOutput final : public spdlog::sinks::base_sink<std::mutex> {
 public:
  // With own set, the descriptor is closed along with the output; otherwise it stays open, as
  // stderr must.
  FdOutput(int fd, bool own) : fd_(fd), own_(own) {}
  ~FdOutput() override {
    if (own_ && fd_ >= 0) ::close(fd_);
  }

 protected:
  void sink_it_(const spdlog::details::log_msg& msg) override {
    spdlog::memory_buf_t buf;
    // The formatter adds the line ending, so text and newline go out in the same write.
    formatter_->format(msg, buf);
    const char* p = buf.data();
    size_t left = buf.size();
    while (left > 0) {
      ssize_t n = ::write(fd_, p, left);
      if (n < 0) {
        // A signal interrupted the call before anything was written, so the same bytes are tried
        // again.
        if (errno == EINTR) continue;
        return;  // nowhere to report a failed log write
      }
      // After a short write only the rest is sent. The base class holds its mutex through the
      // whole loop, so another thread using this output cannot slip in between the parts.
      p += n;
      left -= static_cast<size_t>(n);
    }
  }
  // Nothing is buffered here: each line has already been handed to the kernel.
  void flush_() override {}

 private:
  int fd_;
  bool own_;
};

class CallbackOutput final : public spdlog::sinks::base_sink<std::mutex> {
 public:
  explicit CallbackOutput(std::function<void(Level, std::string_view)> fn) : fn_(std::move(fn)) {}

 protected:
  void sink_it_(const spdlog::details::log_msg& msg) override {
    // Passes on the payload, not the formatted message, so the callback gets the line without a
    // newline. The view is valid only during the call, and the base class mutex is held meanwhile,
    // so logging to this same sink from the callback would deadlock.
    fn_(FromSpd(msg.level), std::string_view(msg.payload.data(), msg.payload.size()));
  }
  void flush_() override {}

 private:
  std::function<void(Level, std::string_view)> fn_;
};

}  // namespace

// ---------------------------------------------------------------------------------------------
// Sinks

Sink::Sink(std::shared_ptr<spdlog::sinks::sink> out, SinkOptions options)
    : out_(std::move(out)), options_(std::move(options)) {
  // The line arrives fully rendered, so the pattern passes the text through and adds only the line
  // ending. This replaces any formatter the output had before.
  out_->set_formatter(std::make_unique<spdlog::pattern_formatter>("%v"));
}

Sink::~Sink() = default;

void Sink::Render(const Record& r, fmt::memory_buffer& out) const {
  if (options_.format == Format::kConsole) {
    RenderConsole(r, options_, out);
  } else {
    RenderJson(r, options_, out);
  }
}

void Sink::Write(const Record& r) {
  // The spdlog message only refers to this buffer, so it has to live until the output has
  // returned.
  fmt::memory_buffer line;
  Render(r, line);
  spdlog::details::log_msg msg(spdlog::source_loc{}, spdlog::string_view_t(), ToSpd(r.level),
                               spdlog::string_view_t(line.data(), line.size()));
  // Gives the output the time of the record in place of the moment the message was built.
  msg.time = r.time;
  try {
    out_->log(msg);
  } catch (...) {
    // A sink that throws (a full disk in a file sink) must not take the caller down.
  }
}

void Sink::Flush() {
  try {
    out_->flush();
  } catch (...) {
  }
}

SinkPtr NewStderrSink(SinkOptions options) {
  return std::make_shared<Sink>(std::make_shared<FdOutput>(STDERR_FILENO, false),
                                std::move(options));
}

SinkPtr NewFdSink(int fd, SinkOptions options) {
  return std::make_shared<Sink>(std::make_shared<FdOutput>(fd, true), std::move(options));
}

SinkPtr NewCallbackSink(std::function<void(Level, std::string_view)> fn, SinkOptions options) {
  return std::make_shared<Sink>(std::make_shared<CallbackOutput>(std::move(fn)),
                                std::move(options));
}

SinkPtr NewSpdlogSink(std::shared_ptr<spdlog::sinks::sink> out, SinkOptions options) {
  return std::make_shared<Sink>(std::move(out), std::move(options));
}

// ---------------------------------------------------------------------------------------------
// Process-wide state

namespace {

// The mutex guards the pointer alone. The vector behind it is const and never edited, so a reader
// needs the lock just long enough to copy the pointer.
struct Global {
  std::mutex mu;
  std::shared_ptr<const std::vector<SinkPtr>> sinks;
};

// Never destroyed: objects with static storage may log while the process exits.
Global& G() {
  static Global* g = [] {
    auto* g = new Global;
    // Lines go to stderr until SetSinks installs something else.
    g->sinks = std::make_shared<const std::vector<SinkPtr>>(std::vector<SinkPtr>{NewStderrSink()});
    return g;
  }();
  return *g;
}

std::shared_ptr<const std::vector<SinkPtr>> Snapshot() {
  auto& g = G();
  std::lock_guard lock(g.mu);
  return g.sinks;
}

}  // namespace

void SetLevel(Level level) noexcept {
  // Relaxed is enough because no other data is published through the level; another thread may see
  // the change slightly later.
  detail::min_level.store(static_cast<int>(level), std::memory_order_relaxed);
}

Level GetLevel() noexcept {
  return LevelFromInt(detail::min_level.load(std::memory_order_relaxed));
}

// Installs a whole new list, without null entries. A thread that took its snapshot earlier keeps
// the old sinks alive and may still write one line to them after this returns.
void SetSinks(std::vector<SinkPtr> sinks) {
  std::erase(sinks, nullptr);
  auto next = std::make_shared<const std::vector<SinkPtr>>(std::move(sinks));
  auto& g = G();
  std::shared_ptr<const std::vector<SinkPtr>> old;
  {
    std::lock_guard lock(g.mu);
    old = std::exchange(g.sinks, std::move(next));
  }
  // `old` may be the last owner of an output: it goes here, outside the lock.
}

std::vector<SinkPtr> GetSinks() { return *Snapshot(); }

void Flush() {
  auto sinks = Snapshot();
  for (const auto& s : *sinks) s->Flush();
}

void detail::Dispatch(Level level, const Msg& msg, std::span<const Field> context,
                      std::span<const EventField> fields) {
  auto sinks = Snapshot();
  // With no sinks the clock is not read and no record is built.
  if (sinks->empty()) return;
  // The time is read once, so every sink shows the same moment for this line. Context and fields
  // are passed on as spans, which is enough because the sinks are called before this returns.
  Record r{level, clock::WallNow(), msg.text, msg.where, context, fields};
  for (const auto& s : *sinks) s->Write(r);
}

// ---------------------------------------------------------------------------------------------
// Loggers

std::span<const Field> Logger::Fields() const noexcept {
  if (!fields_) return {};
  return *fields_;
}

// Copies the present fields and appends to the copy, so this logger and others sharing its fields
// stay unchanged. The cost grows with the number of fields already held.
Logger Logger::WithField(Field f) const {
  auto next = fields_ ? std::make_shared<std::vector<Field>>(*fields_)
                      : std::make_shared<std::vector<Field>>();
  next->push_back(std::move(f));
  Logger l;
  l.fields_ = std::move(next);
  return l;
}

Logger Logger::With(std::vector<Field> fields) const {
  auto next = fields_ ? std::make_shared<std::vector<Field>>(*fields_)
                      : std::make_shared<std::vector<Field>>();
  // Text that a field only borrows is copied here, since the new logger may live longer than the
  // caller's strings.
  for (auto& f : fields) next->push_back(Field{std::move(f.key), f.value.Owned()});
  Logger l;
  l.fields_ = std::move(next);
  return l;
}

const Logger& Default() noexcept {
  static const Logger root;
  return root;
}

// ---------------------------------------------------------------------------------------------
// Capture

struct Capture::State {
  mutable std::mutex mu;
  std::vector<std::string> lines;
};

// Saves the present sinks and level before replacing them, which happens for the whole process:
// lines from other threads are captured too. Nested captures must end in reverse order, or the
// wrong state is restored.
Capture::Capture(Level level, SinkOptions options)
    : state_(std::make_shared<State>()), saved_sinks_(GetSinks()), saved_level_(GetLevel()) {
  // The sink holds only a weak reference. A writer with an old snapshot may call it after the
  // capture is gone, and its line is then dropped.
  std::weak_ptr<State> weak = state_;
  SetSinks({NewCallbackSink(
      [weak](Level, std::string_view line) {
        if (auto s = weak.lock()) {
          std::lock_guard lock(s->mu);
          s->lines.emplace_back(line);
        }
      },
      std::move(options))});
  // Set after the sinks, so lines that the new level lets through do not reach the old sinks.
  SetLevel(level);
}

Capture::~Capture() {
  SetSinks(std::move(saved_sinks_));
  SetLevel(saved_level_);
}

std::vector<std::string> Capture::Lines() const {
  // The lines are copied under the lock, so the caller can walk through them while others keep
  // logging.
  std::lock_guard lock(state_->mu);
  return state_->lines;
}

void Capture::Clear() {
  std::lock_guard lock(state_->mu);
  state_->lines.clear();
}

}  // namespace quarl::log
