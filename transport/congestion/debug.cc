#include "transport/congestion/debug.h"

#include <fmt/format.h>

#include <cstdio>
#include <ctime>

#include "common/clock/clock.h"
#include "common/platform/env/env.h"

namespace quarl::congestion {

DebugSink StdoutDebugSink(std::string name) {
  return [name = std::move(name)](std::string_view line) {
    std::time_t now = std::chrono::system_clock::to_time_t(clock::WallNow());
    std::tm local{};
    localtime_r(&now, &local);
    std::string text = fmt::format("[{}] [{:02}:{:02}:{:02}] {}\n", name, local.tm_hour,
                                   local.tm_min, local.tm_sec, line);
    std::fwrite(text.data(), 1, text.size(), stdout);
    std::fflush(stdout);
  };
}

bool EnvDebugFlag(const std::string& variable) {
  platform::EnvFlag flag{variable, variable};
  std::string value = flag.GetValue([] { return std::string(); });
  return value == "1" || value == "t" || value == "T" || value == "TRUE" || value == "true" ||
         value == "True";
}

std::string FormatBitRate(uint64_t bits_per_second) {
  static constexpr const char* kUnits[] = {"bps", "Kbps", "Mbps", "Gbps"};
  double value = static_cast<double>(bits_per_second);
  size_t unit = 0;
  while (value > 1000 && unit + 1 < std::size(kUnits)) {
    value /= 1000;
    ++unit;
  }
  return fmt::format("{:.2f} {}", value, kUnits[unit]);
}

}  // namespace quarl::congestion
