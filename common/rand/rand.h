#pragma once

// Random numbers. The fast source is for choices that need no secrecy (picking a node, jitter,
// padding lengths); every thread has its own generator, so it is safe and cheap from any thread.
// The cryptographic source (OpenSSL's RAND_bytes) is for keys, nonces and identifiers.

#include "common/errors/errors.h"

#include <cstddef>
#include <cstdint>
#include <limits>
#include <span>

namespace quarl::rand {

uint64_t Uint64() noexcept;
uint32_t Uint32() noexcept;
// Non-negative, below 2^63.
int64_t Int63() noexcept;
// Uniform in [0, n); 0 when n <= 0.
int64_t Intn(int64_t n) noexcept;
// Uniform in [0, 1).
double Float64() noexcept;
void Fill(std::span<uint8_t> out) noexcept;

// The calling thread's fast generator as a UniformRandomBitGenerator, for <random>.
struct FastSource {
  using result_type = uint64_t;
  static constexpr result_type min() { return 0; }
  static constexpr result_type max() { return std::numeric_limits<result_type>::max(); }
  result_type operator()() const noexcept { return Uint64(); }
};

// Fills `out` from the cryptographic source; an error only when the source fails.
Error CryptoFill(std::span<uint8_t> out);
Result<uint64_t> CryptoUint64();

// The bytes a refill of the buffered cryptographic source draws at once.
inline constexpr size_t kCryptoBufferedBlock = 4096;

// Fills `out` from the cryptographic source through a buffer of the calling thread, refilled
// kCryptoBufferedBlock bytes at a time; an error only when the source fails. For bytes that are
// sent in the clear and protect nothing, such as padding, drawn a few at a time: one call of the
// source costs as much as a few kilobytes of its output. Never for keys, nonces or identifiers,
// which take CryptoFill. Every byte is handed out once; longer requests bypass the buffer.
Error CryptoFillBuffered(std::span<uint8_t> out);

}  // namespace quarl::rand
