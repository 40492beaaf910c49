#include "ui/corvane/firewall.h"

#include "common/log/log.h"

#include <glibmm/exception.h>

#include <cstdio>
#include <string>

namespace corvane {
namespace {

std::string Describe(std::exception_ptr error) {
  try {
    std::rethrow_exception(error);
  } catch (const std::exception& e) {
    return e.what();
  } catch (const Glib::Exception& e) {
    return e.what();
  } catch (...) {
    return "unknown exception";
  }
}

}  // namespace

void LogEscaped(std::string_view entry, std::exception_ptr error) noexcept {
  try {
    const std::string what = Describe(error);
    quarl::log::Error("uncaught exception at the entry point", quarl::log::F("entry", entry),
                      quarl::log::F("error", what));
  } catch (...) {
    // Out of memory or a sink that throws: the log cannot take it, standard error still can.
    std::fputs("corvane: uncaught exception at the entry point\n", stderr);
  }
}

}  // namespace corvane
