#pragma once

// Byte generators for nonces and additional data, and a random integer from the cryptographic
// source.

#include <cstddef>
#include <cstdint>
#include <functional>
#include <span>

namespace quarl::crypto {

// Returns the next byte string. The bytes belong to the generator and stay valid only until its
// next call: the caller neither keeps nor changes them.
using BytesGenerator = std::function<std::span<const std::byte>()>;

// Counts up from `initial` as a little-endian integer (byte 0 least significant, wrapping from all
// 0xFF to all 0); the first call returns initial + 1.
BytesGenerator GenerateIncreasingNonce(std::span<const std::byte> initial);
// 12-byte nonces 0, 1, 2, ...
BytesGenerator GenerateInitialAEADNonce();
// Always an empty byte string.
BytesGenerator GenerateEmptyBytes();

// `from` when from >= to; otherwise from + a uniform integer in [0, to - from) from the
// cryptographic source (the upper bound itself is never returned).
int64_t RandBetween(int64_t from, int64_t to);

}  // namespace quarl::crypto
