// The reader of the preferences file: any bytes either fail or give entries whose written form
// reads back as the same entries.
#include "ui/pref_helper/preference_store.h"

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace corvane::pref_helper;
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  auto parsed = ParsePreferences(text);
  if (!parsed) return 0;
  auto back = ParsePreferences(SerializePreferences(parsed->values));
  if (!back || !back->dropped.empty() || back->values != parsed->values) std::abort();
  return 0;
}
