/*
 * One pair of templates builds the CRC tables at compile time and runs both CRC widths over them,
 * while FNV-1a needs no table.
 */
#include "common/crypto/primitives/checksum.h"

#include <array>

namespace quarl::crypto {
namespace {

template <class T>
constexpr std::array<T, 256> ReflectedTable(T poly) {
  std::array<T, 256> t{};
  for (unsigned i = 0; i < 256; ++i) {
    T c = i;
    // For i = 128 only the eighth step finds the low bit set, so t[128] equals poly.
    for (int k = 0; k < 8; ++k) c = (c & 1) ? (c >> 1) ^ poly : c >> 1;
    t[i] = c;
  }
  return t;
}

constexpr auto kCrc32Table = ReflectedTable<uint32_t>(0xEDB88320u);
constexpr auto kCrc64Table = ReflectedTable<uint64_t>(0xD800000000000000ull);

template <class T>
T ReflectedCrc(const std::array<T, 256>& table, std::span<const uint8_t> data, T crc) noexcept {
  // Undoes the inversion that ended the previous call, so slices chain; empty data returns crc
  // unchanged.
  crc = ~crc;
  for (uint8_t b : data) crc = table[(crc ^ b) & 0xFF] ^ (crc >> 8);
  return ~crc;
}

}  // namespace

uint32_t Crc32(std::span<const uint8_t> data, uint32_t crc) noexcept {
  return ReflectedCrc(kCrc32Table, data, crc);
}

uint64_t Crc64Iso(std::span<const uint8_t> data, uint64_t crc) noexcept {
  return ReflectedCrc(kCrc64Table, data, crc);
}

uint32_t Fnv1a32(std::span<const uint8_t> data, uint32_t hash) noexcept {
  // Unsigned wraparound supplies the modulus, and with no final step the result can be passed
  // straight back in.
  for (uint8_t b : data) hash = (hash ^ b) * 16777619u;
  return hash;
}

uint64_t Fnv1a64(std::span<const uint8_t> data, uint64_t hash) noexcept {
  for (uint8_t b : data) hash = (hash ^ b) * 0x100000001B3ull;
  return hash;
}

}  // namespace quarl::crypto
