// Whatever a managed server prints as the output of the status script: neither kind of parser may
// crash, and a record they give stays within its ranges.
#include "common/sshhelper/status/status.h"

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace quarl::sshhelper::status;
  const std::string text(reinterpret_cast<const char*>(data), size);
  for (Kind kind : {Kind::kLinux, Kind::kBsd}) {
    // Twice on one parser, so that the second sample computes CPU and speeds from the first.
    auto parser = NewParser(kind, std::chrono::seconds(1));
    for (int i = 0; i < 2; ++i) {
      auto s = parser->Parse(text);
      if (s && s->cpu_usage > 100) std::abort();
      if (s && s->mem_avail > s->mem_all && kind == Kind::kBsd) std::abort();
    }
  }
  (void)GetCPUStats(text);
  (void)ParseMacCPUUsage(text);
  (void)ParseDfOutput(text);
  (void)ParseKB(text);
  (void)GetMemInfo(text);
  (void)ParsePhysMemInfoMac(text);
  (void)ParseNetDev(text);
  (void)ParseNetstatIbn(text);
  return 0;
}
