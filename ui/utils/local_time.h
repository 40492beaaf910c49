#pragma once

#include <chrono>
#include <string>

namespace corvane::utils {

// The local time in ISO 8601 without a zone designator, milliseconds included
// ("2026-12-30T04:12:37.005"), as the hosted backend's columns take it.
std::string LocalIsoTime(std::chrono::system_clock::time_point t);

}  // namespace corvane::utils
