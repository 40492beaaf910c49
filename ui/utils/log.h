#pragma once

// The UI's own two logs (the core's log is separate):
//
// - `Logger()`, the debug log: every message at debug level and above, written to
//   "latest.txt" in the debug log folder only while the user has debug logging on;
// - `ReportLogger()`, the report log: errors only (`ReportError`), written while the user allows
//   log sharing; its files are what the log upload sends.
//
// Both start empty, and an empty handle drops every event. Any thread may log: events are
// formatted on the calling thread and queued under a lock; the file is written every 2 s by a loop
// timer, and at once for an error or when 2000 events wait. Switching the logs on and off
// (`InitLogger`, `SetDebugLoggerProduction`, `StartShareLog`, ...) happens on the loop thread.
//
// Logging never fails its caller: a file that cannot be opened or rotated is reported on standard
// output and the events are dropped.

#include "common/errors/errors.h"
#include "ui/runtime/loop.h"

#include <nlohmann/json_fwd.hpp>

#include <chrono>
#include <concepts>
#include <cstddef>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

namespace corvane::utils {

enum class Level { kTrace, kDebug, kInfo, kWarning, kError, kFatal };

// A message: text, or a function called (only when the event is written) for its text, or a JSON
// value (lists and maps are written as JSON: [1,2]).
class LogMessage {
 public:
  LogMessage(std::string text) : text_(std::move(text)) {}
  LogMessage(const char* text) : text_(text) {}
  LogMessage(std::string_view text) : text_(text) {}
  LogMessage(const nlohmann::json& value);
  template <class F>
  requires std::invocable<F&> && std::convertible_to<std::invoke_result_t<F&>, std::string>
  LogMessage(F fn) : make_([f = std::move(fn)]() mutable { return std::string(f()); }) {}

  std::string Text() const { return make_ ? make_() : text_; }

 private:
  std::string text_;
  std::function<std::string()> make_;
};

struct LogEvent {
  Level level = Level::kDebug;
  std::string message;
  std::string error;        // empty: none
  std::string stack_trace;  // empty: none
  std::chrono::system_clock::time_point time;
};

// Turns an event into the text lines written for it.
class LogPrinter {
 public:
  virtual ~LogPrinter() = default;
  virtual std::vector<std::string> Print(const LogEvent& event) = 0;
};

// One text per event: label, time, message, error, stack trace; the label in colour for every
// level but debug.
class SimplePrinter final : public LogPrinter {
 public:
  explicit SimplePrinter(bool colors = true, bool print_time = true)
      : colors_(colors), print_time_(print_time) {}
  std::vector<std::string> Print(const LogEvent& event) override;
  // The level's label with its colour escapes: "\x1b[38;5;196m[E]\x1b[0m".
  static std::string Label(Level level, bool colors);

 private:
  bool colors_;
  bool print_time_;
};

// A framed block per event, 120 characters wide at most.
class FramedPrinter final : public LogPrinter {
 public:
  explicit FramedPrinter(bool colors = true);
  std::vector<std::string> Print(const LogEvent& event) override;

 private:
  bool colors_;
  std::chrono::steady_clock::time_point start_;
};

// Where the lines go.
class LogOutput {
 public:
  virtual ~LogOutput() = default;
  // Any thread.
  virtual void Write(Level level, const std::vector<std::string>& lines) = 0;
  // Loop thread: writes what waits and releases the output; later writes are dropped.
  virtual void Close() = 0;
};

// "latest.txt" in `dir`, buffered, rotated past 1 MiB (checked every 60 s) to "Y-M-D.txt" of the
// local date, or "Y-M-D.N.txt" (N = 1, 2, ...) when that day already has a file.
class FileOutput final : public LogOutput {
 public:
  static constexpr size_t kFlushCount = 2000;
  static constexpr long kRotateBytes = 1048576;
  static constexpr std::chrono::seconds kFlushEvery{2};
  static constexpr std::chrono::seconds kRotateCheckEvery{60};

  // Loop thread: creates `dir` when missing and opens "latest.txt" for appending.
  FileOutput(runtime::Loop& loop, std::string dir);
  ~FileOutput() override;

  void Write(Level level, const std::vector<std::string>& lines) override;
  void Close() override;
  // Loop thread; what the timers do.
  void Flush();
  void CheckRotation();

 private:
  bool OpenLocked();
  void WriteLocked();
  void CloseFileLocked();

  std::string dir_;
  std::mutex mu_;
  int fd_ = -1;          // guarded by mu_
  std::string pending_;  // guarded by mu_
  size_t pending_events_ = 0;
  bool closed_ = false;
  runtime::Timer flush_timer_;   // loop thread
  runtime::Timer rotate_timer_;  // loop thread
};

// An underlying logger: a minimum level, a printer and an output.
class LevelLogger {
 public:
  LevelLogger(Level min_level, std::unique_ptr<LogPrinter> printer,
              std::unique_ptr<LogOutput> output)
      : min_level_(min_level), printer_(std::move(printer)), output_(std::move(output)) {}

  // Any thread.
  void Log(Level level, const LogMessage& message, std::string_view error = {},
           std::string_view stack_trace = {});
  // Loop thread.
  void Close() { output_->Close(); }

 private:
  Level min_level_;
  std::mutex print_mu_;  // printers keep state (the framed printer's clock) and are not shared
  std::unique_ptr<LogPrinter> printer_;
  std::unique_ptr<LogOutput> output_;
};

// A handle that holds an underlying logger or none.
class LoggerWrapper {
 public:
  // Loop thread: replaces the logger (none empties the handle), closing the previous one first.
  void Set(std::shared_ptr<LevelLogger> logger);
  bool Empty() const;

  // Any thread.
  void D(const LogMessage& message, std::string_view error = {}, std::string_view stack = {}) {
    Log(Level::kDebug, message, error, stack);
  }
  void I(const LogMessage& message, std::string_view error = {}) {
    Log(Level::kInfo, message, error);
  }
  void W(const LogMessage& message) { Log(Level::kWarning, message); }
  void E(const LogMessage& message, std::string_view error = {}, std::string_view stack = {}) {
    Log(Level::kError, message, error, stack);
  }
  void Log(Level level, const LogMessage& message, std::string_view error = {},
           std::string_view stack = {});

 private:
  mutable std::mutex mu_;
  std::shared_ptr<LevelLogger> logger_;
};

LoggerWrapper& Logger();
LoggerWrapper& ReportLogger();

// Writes an error-level event whose message is `context` (a short fixed text such as
// "init database") into the report log; nothing while that is empty. Any thread.
void ReportError(std::string_view context, std::string_view error, std::string_view stack = {});
void ReportError(std::string_view context, const quarl::Error& error);

// The folders of the two logs.
struct LogDirs {
  std::string debug_dir;   // "debug_fenra_logs" in the application-support folder
  std::string report_dir;  // "fenra_logs" in the application-support folder
};
LogDirs LogDirsIn(const std::string& app_support_dir);

// The two preferences that switch the logs on ("shareLog", "enableDebugLog").
struct LogPreferences {
  bool share_log = true;
  bool enable_debug_log = false;
};

// All on the loop thread.
void InitLogger(runtime::Loop& loop, const LogDirs& dirs, const LogPreferences& prefs);
void SetDebugLoggerProduction(runtime::Loop& loop, const LogDirs& dirs);
void SetReportLogger(runtime::Loop& loop, const LogDirs& dirs);
// `SetReportLogger`, then the error hooks (once per process; they stay after `StopShareLog` and
// then write into an empty handle): GLib warnings and criticals into the debug log, exceptions
// that escape a task or a worker job into the report log.
void StartShareLog(runtime::Loop& loop, const LogDirs& dirs);
void StopShareLog();

}  // namespace corvane::utils
