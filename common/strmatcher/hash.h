#pragma once

// Fast non-cryptographic hashing for the in-memory tables of this package. Nothing hashed here
// is ever stored, so the functions may change freely.

#include <cstdint>
#include <cstring>
#include <string_view>

namespace quarl::strmatcher::detail {

inline constexpr std::uint64_t kP0 = 0xa0761d6478bd642full;
inline constexpr std::uint64_t kP1 = 0xe7037ed1a0b428dbull;
inline constexpr std::uint64_t kP2 = 0x8ebc6af09c88c6e3ull;
inline constexpr std::uint64_t kP3 = 0x589965cc75374cc3ull;

// Multiplies to 128 bits and folds the halves.
inline std::uint64_t Mum(std::uint64_t a, std::uint64_t b) {
  unsigned __int128 r = static_cast<unsigned __int128>(a) * b;
  return static_cast<std::uint64_t>(r) ^ static_cast<std::uint64_t>(r >> 64);
}

inline std::uint64_t Read64(const char* p) {
  std::uint64_t v;
  std::memcpy(&v, p, 8);
  return v;
}

inline std::uint64_t Read32(const char* p) {
  std::uint32_t v;
  std::memcpy(&v, p, 4);
  return v;
}

// A seeded 64-bit hash of a byte string, in the multiply-fold family.
inline std::uint64_t HashBytes(std::string_view s, std::uint64_t seed) {
  const char* p = s.data();
  const std::size_t n = s.size();
  seed ^= Mum(seed ^ kP0, kP1);
  std::uint64_t a = 0, b = 0;
  if (n <= 16) {
    if (n >= 4) {
      const std::size_t off = (n >> 3) << 2;
      a = (Read32(p) << 32) | Read32(p + off);
      b = (Read32(p + n - 4) << 32) | Read32(p + n - 4 - off);
    } else if (n > 0) {
      a = (std::uint64_t{static_cast<unsigned char>(p[0])} << 16) |
          (std::uint64_t{static_cast<unsigned char>(p[n >> 1])} << 8) |
          static_cast<unsigned char>(p[n - 1]);
    }
  } else {
    std::size_t i = n;
    while (i > 16) {
      seed = Mum(Read64(p) ^ kP1, Read64(p + 8) ^ seed);
      p += 16;
      i -= 16;
    }
    a = Read64(p + i - 16);
    b = Read64(p + i - 8);
  }
  a ^= kP1;
  b ^= seed;
  const std::uint64_t m = Mum(a, b);
  return Mum(m ^ kP0 ^ n, b ^ kP1 ^ (a * kP3));
}

// A finaliser that spreads every input bit over the output.
inline std::uint64_t Fmix64(std::uint64_t k) {
  k ^= k >> 33;
  k *= 0xff51afd7ed558ccdull;
  k ^= k >> 33;
  k *= 0xc4ceb9fe1a85ec53ull;
  k ^= k >> 33;
  return k;
}

}  // namespace quarl::strmatcher::detail
