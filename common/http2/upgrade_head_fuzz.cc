// Arbitrary bytes as the start of a cleartext HTTP/2 connection: the head reader never crashes,
// never claims more bytes than it was given, and decides the same on the whole input as on any
// longer input once it has decided on a prefix.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <span>

#include "common/http2/http2.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  auto bytes = std::as_bytes(std::span(data, size));
  auto whole = quarl::http2::ParseUpgradeHead(bytes);
  if (whole && whole->consumed > size) std::abort();
  if (size < 2) return 0;
  // A decision on a prefix (other than "too large", which depends on the length) holds for the
  // whole: what follows a complete head belongs to HTTP/2.
  size_t cut = data[0] % size;
  auto part = quarl::http2::ParseUpgradeHead(bytes.first(cut));
  if (part && part->kind != quarl::http2::UpgradeHead::Kind::kBad) {
    if (!whole || whole->kind != part->kind || whole->consumed != part->consumed) std::abort();
  }
  return 0;
}
