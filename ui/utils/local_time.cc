#include "ui/utils/local_time.h"

#include <fmt/format.h>

#include <ctime>

namespace corvane::utils {

std::string LocalIsoTime(std::chrono::system_clock::time_point t) {
  const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(t.time_since_epoch());
  std::time_t secs = static_cast<std::time_t>(ms.count() / 1000);
  std::tm tm{};
  localtime_r(&secs, &tm);
  char buf[32];
  std::strftime(buf, sizeof buf, "%Y-%m-%dT%H:%M:%S", &tm);
  return fmt::format("{}.{:03}", buf, ms.count() % 1000);
}

}  // namespace corvane::utils
