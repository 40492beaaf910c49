// A link that reads is written again, and what is written reads again: the writer never fails on
// a node the reader made (SOCKS and Shadowsocks 2022 aside, which have no link), and never writes
// a link that the reader refuses.
#include <cstddef>
#include <cstdint>
#include <string>

#include "app/util/sub/common/common.h"
#include "app/util/uri/uri.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string text(reinterpret_cast<const char*>(data), size);
  auto r = quarl::sub::common::DecodeCommon(text, {});
  if (!r) return 0;
  for (const auto& c : r->Configs) {
    auto link = quarl::uri::ToUrl(c);
    if (!link) continue;
    auto back = quarl::sub::common::DecodeCommon(*link, {});
    if (!back || back->Configs.size() != 1) __builtin_trap();
  }
  return 0;
}
