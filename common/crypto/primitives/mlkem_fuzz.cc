// Hostile input into ML-KEM-768 decapsulation, both variants. The first byte picks what the rest
// is:
//   0: a ciphertext (any length) for a fixed key; whatever it is, the secret is the key's own
//      deterministic answer, and a wrong length is refused without output;
//   1: a decapsulation key (any bytes, coefficients up to 4095 included) with a fixed ciphertext;
//   2: an encapsulation message, and where to flip one ciphertext bit: the honest ciphertext must
//      give the encapsulated secret, the flipped one the implicit-rejection secret (a different
//      one);
//   3: an encapsulation key (any bytes): refused by the modulus check or encapsulated to, never a
//      crash.
// Bit 2 of the first byte picks the round-3 variant.

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "common/crypto/primitives/mlkem.h"

namespace {

using namespace quarl::crypto::mlkem768;

struct Fixed {
  std::vector<uint8_t> ek = std::vector<uint8_t>(kEncapsKeySize);
  std::vector<uint8_t> dk = std::vector<uint8_t>(kDecapsKeySize);
  std::vector<uint8_t> ct = std::vector<uint8_t>(kCiphertextSize);
  explicit Fixed(Variant v) {
    std::vector<uint8_t> seed(kSeedSize, 0x5a);
    KeyGen(std::span<const uint8_t, kSeedSize>(seed.data(), kSeedSize),
           std::span<uint8_t, kEncapsKeySize>(ek.data(), kEncapsKeySize),
           std::span<uint8_t, kDecapsKeySize>(dk.data(), kDecapsKeySize), v);
    std::vector<uint8_t> m(kMessageSize, 0x33), k(kSharedSize);
    Encaps(std::span<const uint8_t, kEncapsKeySize>(ek.data(), kEncapsKeySize),
           std::span<const uint8_t, kMessageSize>(m.data(), kMessageSize),
           std::span<uint8_t, kCiphertextSize>(ct.data(), kCiphertextSize),
           std::span<uint8_t, kSharedSize>(k.data(), kSharedSize), v);
  }
};

std::vector<uint8_t> Padded(const uint8_t* data, size_t size, size_t n) {
  std::vector<uint8_t> out(n);
  std::memcpy(out.data(), data, std::min(size, n));
  return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1) return 0;
  static const Fixed kMlKem(Variant::kMlKem);
  static const Fixed kKyber(Variant::kKyberRound3);
  const uint8_t mode = data[0] & 3;
  const Variant v = (data[0] & 4) ? Variant::kKyberRound3 : Variant::kMlKem;
  const Fixed& f = v == Variant::kMlKem ? kMlKem : kKyber;
  ++data;
  --size;
  std::vector<uint8_t> k(kSharedSize, 0xee), k2(kSharedSize);
  switch (mode) {
    case 0: {
      std::vector<uint8_t> in(data, data + size);
      bool ok = DecapsChecked(f.dk, in, k, v);
      if (ok != (size == kCiphertextSize)) std::abort();
      if (!ok && k != std::vector<uint8_t>(kSharedSize, 0xee)) std::abort();
      if (ok) {
        DecapsChecked(f.dk, in, k2, v);
        if (k != k2) std::abort();
      }
      break;
    }
    case 1: {
      std::vector<uint8_t> dk = Padded(data, size, kDecapsKeySize);
      DecapsChecked(dk, f.ct, k, v);
      break;
    }
    case 2: {
      std::vector<uint8_t> m = Padded(data, size, kMessageSize + 2);
      std::vector<uint8_t> ct(kCiphertextSize);
      if (!Encaps(std::span<const uint8_t, kEncapsKeySize>(f.ek.data(), kEncapsKeySize),
                  std::span<const uint8_t, kMessageSize>(m.data(), kMessageSize),
                  std::span<uint8_t, kCiphertextSize>(ct.data(), kCiphertextSize),
                  std::span<uint8_t, kSharedSize>(k.data(), kSharedSize), v)) {
        std::abort();
      }
      DecapsChecked(f.dk, ct, k2, v);
      if (k != k2) std::abort();
      const size_t bit =
          (size_t(m[kMessageSize]) << 8 | m[kMessageSize + 1]) % (kCiphertextSize * 8);
      ct[bit / 8] ^= uint8_t(1 << (bit % 8));
      DecapsChecked(f.dk, ct, k2, v);
      if (k == k2) std::abort();
      break;
    }
    default: {
      std::vector<uint8_t> ek = Padded(data, size, kEncapsKeySize);
      std::vector<uint8_t> m(kMessageSize, 1), ct(kCiphertextSize);
      std::span<const uint8_t, kEncapsKeySize> key(ek.data(), kEncapsKeySize);
      bool ok = Encaps(key, std::span<const uint8_t, kMessageSize>(m.data(), kMessageSize),
                       std::span<uint8_t, kCiphertextSize>(ct.data(), kCiphertextSize),
                       std::span<uint8_t, kSharedSize>(k.data(), kSharedSize), v);
      if (ok != CheckEncapsKey(key)) std::abort();
      break;
    }
  }
  return 0;
}
