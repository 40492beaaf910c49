#pragma once

// GHASH, the authenticator of AES-GCM, on x86_64 CPUs with AVX2 and VPCLMULQDQ: sixteen blocks a
// round, two to a 256-bit carry-less multiply (three of them per pair of blocks, Karatsuba's way),
// against the hash key's first sixteen powers, with one reduction per round; a round waits on the
// one before only through that reduction, so the longer the round the less it waits.
// libgcrypt 1.10's own GHASH multiplies one 128-bit lane at a time and is the slower half of its
// AES-GCM on such CPUs; its VAES counter mode is the faster half, so AES-GCM there pairs the two
// (see cipher.cc).

#include <cstddef>
#include <cstdint>
#include <span>

namespace quarl::crypto {

class Ghash {
 public:
  // Whether this CPU (and this build) runs it.
  static bool Supported();
  // The powers of H kept: the blocks of one round.
  static constexpr int kPowers = 16;

  // Keyed with the hash key H (the block cipher's encryption of the zero block); only where
  // Supported(). Starts empty.
  explicit Ghash(std::span<const std::byte, 16> h);
  ~Ghash();
  Ghash(const Ghash&) = delete;
  Ghash& operator=(const Ghash&) = delete;

  // Empties the hash for the next message.
  void Reset();
  // Bytes of any length; a block cut between two updates is put together first.
  void Update(std::span<const std::byte> bytes);
  // Fills the block begun with zeros, as GCM pads its additional data and its ciphertext.
  void Pad();
  // The hash of what came, padded, and the lengths block (in bytes here, in bits on the wire).
  void Final(uint64_t ad_len, uint64_t text_len, std::byte out[16]);

 private:
  // The powers H^1..H^16, each multiplied by x, in the byte-reversed form the multiplies take;
  // powers_[2i] and powers_[2i+1] form one 256-bit operand: H^(16-2i) and H^(15-2i).
  alignas(32) uint64_t powers_[kPowers][2];
  // For each power, its two halves added, in both halves: Karatsuba's middle operand.
  alignas(32) uint64_t karatsuba_[kPowers][2];
  alignas(16) uint64_t state_[2];  // the running hash, byte-reversed
  std::byte held_[16];             // the start of a block cut between updates
  size_t held_len_ = 0;
};

}  // namespace quarl::crypto
