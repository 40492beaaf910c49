// Feeds arbitrary bytes to the three Clash rule readers; they must return a value or an error,
// never crash or hang.
#include <cstddef>
#include <cstdint>
#include <sstream>

#include "common/clashconfig/clashconfig.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string text(reinterpret_cast<const char*>(data), size);
  {
    std::istringstream in(text);
    (void)quarl::clashconfig::ExtractDomainsFromClashRules(in);
  }
  {
    std::istringstream in(text);
    (void)quarl::clashconfig::ExtractCidrFromClashRules(in);
  }
  {
    std::istringstream in(text);
    (void)quarl::clashconfig::ExtractAppsFromClashRules(in);
  }
  return 0;
}
