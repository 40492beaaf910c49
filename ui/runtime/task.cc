/*
 * Carries an exception that got out of a task or job to one process-wide handler, or to standard
 * error when none is set. `ReportEscape` turns the exception into text, copies the handler under a
 * mutex and calls the copy with the mutex free. `EndRoot` takes this path for a finished outermost
 * task, then runs its `on_end` and reports what that throws in the same way.
 */
#include "ui/runtime/task.h"

#include <mutex>

namespace corvane::runtime {

namespace {

std::mutex& HandlerMutex() {
  static std::mutex mu;
  return mu;
}

// Touched only with `HandlerMutex` held. Empty until a handler is set, which selects
// `DefaultReport`.
EscapeHandler& Handler() {
  static EscapeHandler handler;
  return handler;
}

void DefaultReport(EscapeSource source, std::string_view name, std::string_view what) {
  const char* kind = source == EscapeSource::kTask ? "task" : "job";
  // A string_view need not end in a zero byte, so `%.*s` gets an explicit length.
  std::fprintf(stderr, "corvane: %s %.*s: uncaught exception: %.*s\n", kind,
               static_cast<int>(name.size()), name.data(), static_cast<int>(what.size()),
               what.data());
}

}  // namespace

void SetEscapeHandler(EscapeHandler handler) {
  std::lock_guard lock(HandlerMutex());
  Handler() = std::move(handler);
}

std::string DescribeException(std::exception_ptr e) {
  if (!e) return "no exception";
  try {
    std::rethrow_exception(e);
  } catch (const std::exception& ex) {
    return ex.what();
  } catch (...) {
    return "unknown exception";
  }
}

void ReportEscape(EscapeSource source, std::string_view name, std::exception_ptr e) noexcept {
  try {
    const std::string what = DescribeException(e);
    // A copy, so that the handler may replace itself or log from other threads meanwhile.
    EscapeHandler handler;
    {
      std::lock_guard lock(HandlerMutex());
      handler = Handler();
    }
    if (handler) {
      handler(source, name, what);
    } else {
      DefaultReport(source, name, what);
    }
  } catch (...) {
    std::fputs("corvane: the escape handler failed\n", stderr);
  }
}

namespace detail {

void EndRoot(std::string_view name, std::exception_ptr escaped, bool owner_alive,
             const std::function<void()>& on_end) noexcept {
  if (escaped) ReportEscape(EscapeSource::kTask, name, escaped);
  if (!owner_alive || !on_end) return;
  try {
    on_end();
  } catch (...) {
    ReportEscape(EscapeSource::kTask, name, std::current_exception());
  }
}

}  // namespace detail

}  // namespace corvane::runtime
