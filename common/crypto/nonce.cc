#include "common/crypto/nonce.h"

#include <memory>
#include <vector>

#include "common/rand/rand.h"

namespace quarl::crypto {

BytesGenerator GenerateIncreasingNonce(std::span<const std::byte> initial) {
  auto nonce = std::make_shared<std::vector<std::byte>>(initial.begin(), initial.end());
  return [nonce]() -> std::span<const std::byte> {
    for (std::byte& b : *nonce) {
      b = std::byte(uint8_t(b) + 1);
      if (b != std::byte{0}) break;
    }
    return *nonce;
  };
}

BytesGenerator GenerateInitialAEADNonce() {
  std::byte all_ones[12];
  for (std::byte& b : all_ones) b = std::byte{0xFF};
  return GenerateIncreasingNonce(all_ones);
}

BytesGenerator GenerateEmptyBytes() {
  return []() -> std::span<const std::byte> { return {}; };
}

int64_t RandBetween(int64_t from, int64_t to) {
  // Callers keep from <= to; a reversed range gets the lower bound rather than a value outside it.
  if (from >= to) return from;
  // The width of the range in unsigned arithmetic, which holds even for [INT64_MIN, INT64_MAX).
  const uint64_t n = uint64_t(to) - uint64_t(from);
  // Rejection keeps the draw uniform: values in the last partial run of n are drawn again.
  const uint64_t limit = UINT64_MAX - UINT64_MAX % n;
  for (;;) {
    auto v = rand::CryptoUint64();
    // The source only fails when the system cannot give entropy; the fast source still keeps the
    // result inside the range instead of ending the process.
    const uint64_t x = v ? *v : rand::Uint64();
    if (x < limit) return int64_t(uint64_t(from) + x % n);
  }
}

}  // namespace quarl::crypto
