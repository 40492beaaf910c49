#pragma once

// Checks of rules that only a programming error breaks (one strand per object, ...). They are on
// in every build, tests included (which run with NDEBUG), unless KIVO_NO_DEBUG_CHECKS is defined.
// A failed check goes to the check handler, which by default prints where it failed and aborts.

namespace quarl::errors {

// Called with what failed and where.
using CheckHandler = void (*)(const char* what, const char* file, int line);

// Replaces the handler (nullptr restores the default) and returns the previous one; tests install
// one that records the failure instead of ending the process.
CheckHandler SetCheckHandler(CheckHandler handler) noexcept;

namespace detail {
void CheckFailed(const char* what, const char* file, int line) noexcept;
}  // namespace detail

}  // namespace quarl::errors

#ifdef KIVO_NO_DEBUG_CHECKS
#define KIVO_DEBUG_CHECKS_ON 0
#define KIVO_DEBUG_CHECK(cond, what) static_cast<void>(0)
#else
#define KIVO_DEBUG_CHECKS_ON 1
#define KIVO_DEBUG_CHECK(cond, what) \
  ((cond) ? static_cast<void>(0) : ::quarl::errors::detail::CheckFailed(what, __FILE__, __LINE__))
#endif
