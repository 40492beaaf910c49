// Hostile CompressedCertificate messages: any algorithm, stated length and compressed bytes. A
// decoded certificate is exactly the stated length and never above the limit; whatever decodes
// compresses back and decodes to the same bytes.
// Input: a limit byte (the limit is 64 bytes times it), then the message body.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "transport/security/tls13/cert_compression.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace quarl::tls13;
  if (size < 1) return 0;
  size_t limit = size_t(data[0]) * 64;
  std::string_view body(reinterpret_cast<const char*>(data + 1), size - 1);
  const uint16_t offered[] = {kCertCompressionZlib, kCertCompressionBrotli, kCertCompressionZstd};
  auto out = DecodeCompressedCertificate(body, offered, limit);
  if (!out) return 0;
  uint32_t stated =
      uint32_t(uint8_t(body[2])) << 16 | uint32_t(uint8_t(body[3])) << 8 | uint8_t(body[4]);
  if (out->size() != stated || out->size() > limit || out->empty()) abort();
  uint16_t alg = uint16_t(uint8_t(body[0]) << 8 | uint8_t(body[1]));
  auto again = EncodeCompressedCertificate(alg, *out);
  if (!again) abort();
  auto back = DecodeCompressedCertificate(*again, offered, limit);
  if (!back || *back != *out) abort();
  return 0;
}
