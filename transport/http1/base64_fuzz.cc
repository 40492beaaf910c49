// Arbitrary text through both base64url decoders: a decoded value encodes back to the same text,
// so every accepted text stands for one byte string only.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "transport/http1/base64.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  for (bool pad : {true, false}) {
    auto got = quarl::http1::DecodeBase64Url(text, pad);
    if (!got) continue;
    auto back =
        quarl::http1::EncodeBase64Url(std::as_bytes(std::span(got->data(), got->size())), pad);
    if (back != text) std::abort();
  }
  return 0;
}
