/*
 * Routes failed checks to one process-wide handler, kept in an atomic so it can be swapped while
 * other threads run checks.
 */
#include "common/errors/check.h"

#include <atomic>
#include <cstdio>
#include <cstdlib>

namespace quarl::errors {

namespace {
void AbortOnFailure(const char* what, const char* file, int line) {
  std::fprintf(stderr, "%s:%d: check failed: %s\n", file, line, what);
  std::fflush(stderr);
  std::abort();
}

std::atomic<CheckHandler> g_handler{&AbortOnFailure};
}  // namespace

CheckHandler SetCheckHandler(CheckHandler handler) noexcept {
  // Null becomes AbortOnFailure, so CheckFailed can call the stored pointer untested.
  return g_handler.exchange(handler ? handler : &AbortOnFailure);
}

namespace detail {
void CheckFailed(const char* what, const char* file, int line) noexcept {
  g_handler.load()(what, file, line);
}
}  // namespace detail

}  // namespace quarl::errors
