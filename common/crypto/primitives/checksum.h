#pragma once

// Non-cryptographic checksums and hashes that wire formats fix: CRC-32 (IEEE, as in zlib and
// Ethernet), CRC-64 (ISO 3309) and FNV-1a. Each takes the running value of the previous call, so
// a message may be fed in slices: Crc32(b, Crc32(a)) == Crc32(a + b).

#include <cstdint>
#include <span>
#include <string_view>

namespace quarl::crypto {

// Reflected polynomial 0xEDB88320, register preset to all ones and inverted at the end.
uint32_t Crc32(std::span<const uint8_t> data, uint32_t crc = 0) noexcept;

// Reflected polynomial 0xD800000000000000 (x^64 + x^4 + x^3 + x + 1), preset to all ones and
// inverted at the end.
uint64_t Crc64Iso(std::span<const uint8_t> data, uint64_t crc = 0) noexcept;

inline constexpr uint32_t kFnv32OffsetBasis = 0x811C9DC5;
inline constexpr uint64_t kFnv64OffsetBasis = 0xCBF29CE484222325;

// For each byte: xor, then multiply by the FNV prime, modulo 2^32 / 2^64.
uint32_t Fnv1a32(std::span<const uint8_t> data, uint32_t hash = kFnv32OffsetBasis) noexcept;
uint64_t Fnv1a64(std::span<const uint8_t> data, uint64_t hash = kFnv64OffsetBasis) noexcept;

}  // namespace quarl::crypto
