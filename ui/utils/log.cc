#include "ui/utils/log.h"

#include "common/clock/clock.h"
#include "ui/runtime/task.h"

#include <glib.h>

#include <mutex>

namespace corvane::utils {

void LevelLogger::Log(Level level, const LogMessage& message, std::string_view error,
                      std::string_view stack_trace) {
  if (level < min_level_) return;
  LogEvent event;
  event.level = level;
  event.message = message.Text();
  event.error = std::string(error);
  event.stack_trace = std::string(stack_trace);
  event.time = quarl::clock::WallNow();
  std::vector<std::string> lines;
  {
    std::lock_guard lock(print_mu_);
    lines = printer_->Print(event);
  }
  output_->Write(level, lines);
}

void LoggerWrapper::Set(std::shared_ptr<LevelLogger> logger) {
  std::shared_ptr<LevelLogger> old;
  {
    std::lock_guard lock(mu_);
    old = std::move(logger_);
  }
  // The old one is closed before the new one takes over.
  if (old) old->Close();
  std::lock_guard lock(mu_);
  logger_ = std::move(logger);
}

bool LoggerWrapper::Empty() const {
  std::lock_guard lock(mu_);
  return logger_ == nullptr;
}

void LoggerWrapper::Log(Level level, const LogMessage& message, std::string_view error,
                        std::string_view stack) {
  std::shared_ptr<LevelLogger> logger;
  {
    std::lock_guard lock(mu_);
    logger = logger_;
  }
  if (logger) logger->Log(level, message, error, stack);
}

LoggerWrapper& Logger() {
  static LoggerWrapper* wrapper = new LoggerWrapper();  // never destroyed: threads may log at exit
  return *wrapper;
}

LoggerWrapper& ReportLogger() {
  static LoggerWrapper* wrapper = new LoggerWrapper();
  return *wrapper;
}

void ReportError(std::string_view context, std::string_view error, std::string_view stack) {
  ReportLogger().E(LogMessage(context), error, stack);
}

void ReportError(std::string_view context, const quarl::Error& error) {
  ReportError(context, error ? std::string_view(error.Message()) : std::string_view());
}

LogDirs LogDirsIn(const std::string& app_support_dir) {
  return LogDirs{app_support_dir + "/debug_fenra_logs", app_support_dir + "/fenra_logs"};
}

void SetDebugLoggerProduction(runtime::Loop& loop, const LogDirs& dirs) {
  auto output = std::make_unique<FileOutput>(loop, dirs.debug_dir);
  Logger().Set(std::make_shared<LevelLogger>(Level::kDebug, std::make_unique<SimplePrinter>(),
                                             std::move(output)));
  Logger().D(LogMessage("Logger initialized in debug mode - output to console and file: " +
                        dirs.report_dir));
}

void SetReportLogger(runtime::Loop& loop, const LogDirs& dirs) {
  auto output = std::make_unique<FileOutput>(loop, dirs.report_dir);
  ReportLogger().Set(std::make_shared<LevelLogger>(Level::kError, std::make_unique<FramedPrinter>(),
                                                   std::move(output)));
}

namespace {

GLogWriterOutput WriteGlibLog(GLogLevelFlags level, const GLogField* fields, gsize n_fields,
                              gpointer data) {
  if (level & (G_LOG_LEVEL_ERROR | G_LOG_LEVEL_CRITICAL | G_LOG_LEVEL_WARNING)) {
    std::string message;
    std::string domain;
    for (gsize i = 0; i < n_fields; ++i) {
      const std::string_view key = fields[i].key;
      if (fields[i].length >= 0) continue;  // only text fields
      const char* value = static_cast<const char*>(fields[i].value);
      if (key == "MESSAGE") message = value;
      if (key == "GLIB_DOMAIN") domain = value;
    }
    const std::string summary = message.substr(0, message.find('\n'));
    Logger().E(
        LogMessage("FenraError: " + message + ". line: " + domain + ". summary: " + summary + "."),
        message);
  }
  // GLib still prints it, and G_DEBUG=fatal-criticals still stops the program.
  return g_log_writer_default(level, fields, n_fields, data);
}

void InstallHooks() {
  static std::once_flag once;
  std::call_once(once, [] {
    // GLib takes one writer per process; it stays for the process's life.
    g_log_set_writer_func(WriteGlibLog, nullptr, nullptr);
    runtime::SetEscapeHandler([](runtime::EscapeSource source, std::string_view name,
                                 std::string_view what) {
      if (source == runtime::EscapeSource::kJob) {
        ReportError("uncaught error of a worker job", std::string(name) + ": " + std::string(what));
        return;
      }
      if (what.find("UUID") != std::string_view::npos) {
        // Left to the default report: a line on standard error.
        std::fprintf(stderr, "corvane: task %.*s: uncaught exception: %.*s\n",
                     static_cast<int>(name.size()), name.data(), static_cast<int>(what.size()),
                     what.data());
        return;
      }
      ReportError("uncaught error of a task", std::string(name) + ": " + std::string(what));
    });
  });
}

}  // namespace

void StartShareLog(runtime::Loop& loop, const LogDirs& dirs) {
  SetReportLogger(loop, dirs);
  InstallHooks();
}

void StopShareLog() { ReportLogger().Set(nullptr); }

void InitLogger(runtime::Loop& loop, const LogDirs& dirs, const LogPreferences& prefs) {
  if (prefs.share_log) StartShareLog(loop, dirs);
  if (prefs.enable_debug_log) SetDebugLoggerProduction(loop, dirs);
}

}  // namespace corvane::utils
