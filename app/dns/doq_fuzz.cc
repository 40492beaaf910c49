// The DNS-over-QUIC reply reader fed arbitrary bytes: a length, then what may be a message. It
// must refuse what is no reply with one of its texts, never read past the bytes, never crash.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <span>

#include "app/dns/doq.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  auto got = quarl::dns::ParseDoqReply(std::span<const uint8_t>(data, size));
  if (!got && got.error().Message().rfind("failed to ", 0) != 0) std::abort();
  return 0;
}
