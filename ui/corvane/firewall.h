#pragma once

// The exception firewall of the C entry points. GTK calls Corvane from C, and the runner is C on
// the other side of the call: an exception that left an entry point would end the process (or
// unwind through GLib's frames). Each entry point runs its body here; what escapes is logged with
// the entry's name and the entry returns its failure value.

#include <exception>
#include <string_view>
#include <type_traits>
#include <utility>

namespace corvane {

// Logs an exception that reached the C boundary at `entry`: its type's text for std::exception and
// Glib::Exception, "unknown exception" for anything else. Never throws.
void LogEscaped(std::string_view entry, std::exception_ptr error) noexcept;

// Runs `body` and returns its result; returns `failure` when it throws.
template <class R, class Fn>
R Firewall(std::string_view entry, R failure, Fn&& body) noexcept {
  try {
    return std::forward<Fn>(body)();
  } catch (...) {
    LogEscaped(entry, std::current_exception());
    return failure;
  }
}

// The same for an entry point without a result.
template <class Fn>
void Firewall(std::string_view entry, Fn&& body) noexcept {
  try {
    std::forward<Fn>(body)();
  } catch (...) {
    LogEscaped(entry, std::current_exception());
  }
}

}  // namespace corvane
