/*
 * Turns a logging config into the process-wide log output and shortens addresses and domain names
 * in text. SetLog routes protobuf's lines first, then picks the format, opens a file or falls back
 * to standard error, and swaps in the new level and sink last. With console lines and redaction
 * on, the sink's mask callback and the returned Logger share one compiled pattern. Both go through
 * Mask, which finds the matches and hands each one to MaskMatch.
 */
#include "app/logger/logger.h"

#include <fcntl.h>
#include <google/protobuf/stubs/logging.h>
#include <re2/re2.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <ctime>
#include <mutex>

namespace quarl::logger {

namespace {

// The parts are views into `s`, so its text must outlive them. There is at least one part, and
// empty ones are kept: "::1" split at "::" gives "" and "1". `sep` must not be empty, or `start`
// would never advance.
std::vector<std::string_view> Split(std::string_view s, std::string_view sep) {
  std::vector<std::string_view> parts;
  size_t start = 0;
  while (true) {
    size_t at = s.find(sep, start);
    if (at == std::string_view::npos) {
      parts.push_back(s.substr(start));
      return parts;
    }
    parts.push_back(s.substr(start, at - start));
    start = at + sep.size();
  }
}

std::string JoinFirst(const std::vector<std::string_view>& parts, size_t n, std::string_view sep) {
  std::string out;
  for (size_t i = 0; i < n && i < parts.size(); ++i) {
    if (i) out.append(sep);
    out.append(parts[i]);
  }
  return out;
}

// Rounds down but never to zero: 8 groups keep 4, 3 keep 1, and a single group is kept whole.
size_t HalfAtLeastOne(size_t n) { return n / 2 == 0 ? 1 : n / 2; }

// One side of a compressed IPv6 address: its first half of groups, or all of it when it starts
// with an empty group.
std::string MaskSide(std::string_view side) {
  auto parts = Split(side, ":");
  // An empty side, as on the left of "::1", splits into one empty part and so comes back empty,
  // which MaskMatch tests for.
  if (parts.front().empty()) return std::string(side);
  return JoinFirst(parts, HalfAtLeastOne(parts.size()), ":");
}

// Checks the shape only, one to three digits like the pattern's `\d{1,3}`, so 999 passes too.
bool IsDecimalOctet(std::string_view s) {
  if (s.empty() || s.size() > 3) return false;
  for (char c : s) {
    if (c < '0' || c > '9') return false;
  }
  return true;
}

std::string Mask(const re2::RE2& re, std::string_view text) {
  std::string out;
  size_t pos = 0;
  re2::StringPiece whole(text.data(), text.size());
  re2::StringPiece m;
  while (pos <= text.size() && re.Match(whole, pos, text.size(), re2::RE2::UNANCHORED, &m, 1)) {
    // The match points into `text`, so the pointer difference is its offset there.
    size_t start = static_cast<size_t>(m.data() - text.data());
    out.append(text.substr(pos, start - pos));
    if (m.empty()) {
      // The pattern cannot match empty text; stepping on keeps the loop finite all the same.
      if (start < text.size()) out.push_back(text[start]);
      // At the end of the text this makes `pos` one more than the size, which ends the loop.
      pos = start + 1;
      continue;
    }
    out.append(MaskMatch(std::string_view(m.data(), m.size())));
    pos = start + m.size();
  }
  // The guard also covers a `pos` beyond the end, for which substr would throw.
  if (pos < text.size()) out.append(text.substr(pos));
  return out;
}

std::shared_ptr<const re2::RE2> CompileRedaction() {
  re2::RE2::Options opts;
  // RE2 reports a bad pattern to its own log by default; this turns that off.
  opts.set_log_errors(false);
  return std::make_shared<const re2::RE2>(
      re2::StringPiece(kRedactionPattern.data(), kRedactionPattern.size()), opts);
}

// Opens a log file for writing: created when missing, truncated, mode 0644, and never through a
// symbolic link at the last component (the core may run as root).
Result<int> OpenLogFile(const std::string& path) {
  // The mode counts only when the file is created, and less the umask; an existing file keeps its
  // permissions. O_CLOEXEC keeps the descriptor out of programs the process executes.
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0644);
  if (fd < 0) {
    // Saved at once, since the formatting below may change errno.
    int e = errno;
    return Err(errors::Wrap("failed to open log file: {}",
                            errors::New(fmt::format("open {}: {}", path, std::strerror(e)))));
  }
  return fd;
}

void ProtobufLine(google::protobuf::LogLevel level, const char* filename, int line,
                  const std::string& message) {
  // Also the level for a value that none of the cases names.
  log::Level to = log::Level::kError;
  switch (level) {
    case google::protobuf::LOGLEVEL_INFO:
      to = log::Level::kInfo;
      break;
    case google::protobuf::LOGLEVEL_WARNING:
      to = log::Level::kWarn;
      break;
    case google::protobuf::LOGLEVEL_ERROR:
      break;
    case google::protobuf::LOGLEVEL_FATAL:
      to = log::Level::kFatal;
      break;
  }
  if (!log::Enabled(to)) return;
  // A string_view must not be built from a null pointer, so a missing name becomes empty text.
  std::string_view file(filename ? filename : "");
  if (auto slash = file.rfind('/'); slash != std::string_view::npos) file.remove_prefix(slash + 1);
  log::Default().Log(to, message, log::F("lib", "protobuf"),
                     log::F("at", fmt::format("{}:{}", file, line)));
}

}  // namespace

void RouteLibraryLogs() {
  // Protobuf swaps its handler without a lock, so it is swapped once only.
  static std::once_flag once;
  std::call_once(once, [] { google::protobuf::SetLogHandler(&ProtobufLine); });
}

// Tells the forms apart by their separators, testing colons before dots. Text with neither comes
// back unchanged.
std::string MaskMatch(std::string_view match) {
  bool has_colon = match.find(':') != std::string_view::npos;
  bool has_double = match.find("::") != std::string_view::npos;
  if (has_colon && !has_double) {
    auto parts = Split(match, ":");
    return JoinFirst(parts, HalfAtLeastOne(parts.size()), ":") + ":***";
  }
  if (has_double) {
    auto sides = Split(match, "::");
    // More than one "::" is no valid address: "1::2::3" gives three sides and is returned as it
    // came.
    if (sides.size() != 2) return std::string(match);
    // Each side is halved by itself: in "2001:db8:a::b:c:d" both have three groups and keep one,
    // giving "2001::b:***".
    std::string left = MaskSide(sides[0]);
    std::string right = MaskSide(sides[1]);
    if (!left.empty() && !right.empty()) return left + "::" + right + ":***";
    if (!left.empty()) return left + "::***";
    if (!right.empty()) return "::" + right + ":***";
    return "::***";
  }
  if (match.find('.') != std::string_view::npos) {
    auto parts = Split(match, ".");
    // Four parts that all look like octets make an address. "1.2.3.4444" fails on its last part
    // and is masked as a name, to "***.4444".
    bool dotted = parts.size() == 4;
    for (auto p : parts) dotted = dotted && IsDecimalOctet(p);
    if (dotted) return JoinFirst(parts, 2, ".") + ".***";
    return "***." + std::string(parts.back());
  }
  return std::string(match);
}

std::string LogFileName(std::time_t t) {
  std::tm tm{};
  localtime_r(&t, &tm);
  char buf[64];
  std::strftime(buf, sizeof buf, "%Y-%m-%dT%H:%M:%S", &tm);
  return std::string(buf) + ".txt";
}

Logger::Logger() = default;
Logger::~Logger() = default;

Error Logger::Close() {
  // Replacing the sinks first takes the file sink away from the process-wide logger; clearing
  // `files_` then gives up this logger's own hold on it.
  log::SetSinks({log::NewStderrSink(log::SinkOptions{.format = log::Format::kJson})});
  // The files close once the last event written through them has finished.
  files_.clear();
  return {};
}

std::string Logger::RedactSensitiveData(std::string_view text) const {
  if (!redaction_regex_) return std::string(text);
  return Mask(*redaction_regex_, text);
}

Result<std::shared_ptr<Logger>> SetLog(const kivo::log::LoggerConfig* config) {
  // Declared out here because `c` may refer to it until the function ends.
  kivo::log::LoggerConfig disabled;
  disabled.set_log_level(kivo::log::DISABLED);
  const kivo::log::LoggerConfig& c = config ? *config : disabled;

  RouteLibraryLogs();
  auto logger = std::make_shared<Logger>();

  log::SinkOptions options;
  options.caller = c.show_caller();
  if (c.console_writer()) {
    options.format = log::Format::kConsole;
    options.color = c.show_color();
    if (c.redact()) {
      // Compiled for console output only; with JSON lines the pointer stays null, and
      // RedactSensitiveData returns its text unchanged even if the config asks for redaction.
      logger->redaction_regex_ = CompileRedaction();
      // The callback holds its own reference to the pattern, so the sink can go on masking after
      // the Logger is gone.
      options.mask = [re = logger->redaction_regex_](std::string_view v) { return Mask(*re, v); };
    }
  } else {
    options.format = log::Format::kJson;
  }

  log::SinkPtr sink;
  std::string path;
  if (!c.file_path().empty()) {
    path = c.file_path();
  } else if (!c.log_file_dir().empty()) {
    path = c.log_file_dir();
    // `back` needs a non-empty path, which the branch condition ensures.
    if (path.back() != '/') path.push_back('/');
    path += LogFileName(std::time(nullptr));
  }
  if (!path.empty()) {
    // Returns early on failure, before the level or the sinks are touched; protobuf's lines are
    // already routed by then.
    QUARL_ASSIGN_OR_RETURN(int fd, OpenLogFile(path));
    sink = log::NewFdSink(fd, std::move(options));
    logger->files_.push_back(sink);
  } else {
    sink = log::NewStderrSink(std::move(options));
  }

  // The level is set once the output is ready, so a failed call leaves the logger as it was.
  log::SetLevel(log::LevelFromInt(static_cast<int>(c.log_level())));
  log::SetSinks({sink});
  return logger;
}

}  // namespace quarl::logger
