// Arbitrary bytes through the importer, as a Clash document and as share links (both roads of
// Decode), with an extra query taken from the input's first line: a result or an error, never a
// crash, a hang, a node without a usable port or one holding text that is not UTF-8 (it could be
// stored but not read back); what Decode reports as failed is UTF-8 too.
#include <cstddef>
#include <cstdint>
#include <string>

#include "app/util/clash/clash.h"
#include "app/util/decode/decode.h"
#include "app/util/sub/sub.h"
#include "common/strings/strings.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string text(reinterpret_cast<const char*>(data), size);
  quarl::sub::common::ExtraQuery extra;
  if (!text.empty() && text[0] == '?') extra = {{"fp", "chrome"}, {"sni", "x"}};
  auto check = [](const quarl::Result<quarl::sub::common::DecodeResult>& r) {
    if (!r) return;
    for (const auto& c : r->Configs) {
      for (const auto& p : c.ports()) {
        if (p.from() == 0 || p.to() > 65535 || p.to() < p.from()) __builtin_trap();
      }
      if (c.port() > 65535) __builtin_trap();
      if (!quarl::sub::TextFieldsAreUtf8(c)) __builtin_trap();
    }
  };
  auto decoded = quarl::util::Decode(text, extra);
  check(decoded);
  if (decoded) {
    for (const auto& f : decoded->FailedNodes) {
      if (!quarl::strings::ValidUtf8(f)) __builtin_trap();
    }
    if (!quarl::strings::ValidUtf8(decoded->Description)) __builtin_trap();
  }
  check(quarl::sub::common::DecodeCommon(text, extra));
  check(quarl::clash::ParseClashConfig(text, extra));
  return 0;
}
