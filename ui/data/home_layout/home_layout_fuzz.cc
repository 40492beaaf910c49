// Any text either fails with "Invalid JSON" or gives a layout whose JSON form reads back as the
// same layout.
#include "ui/data/home_layout/home_layout.h"

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using corvane::home::HomeLayout;
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  auto layout = HomeLayout::fromJson(text);
  if (!layout) {
    if (layout.error().Message() != "Invalid JSON") std::abort();
    return 0;
  }
  auto back = HomeLayout::fromJson(layout->toJson());
  // Card names that are not UTF-8 cannot come from a parse, so the round trip is exact.
  if (!back || !(*back == *layout)) std::abort();
  return 0;
}
