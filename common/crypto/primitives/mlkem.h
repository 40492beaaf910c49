#pragma once

// ML-KEM-768 (FIPS 203) and the Kyber768 of the third NIST round, which hybrid TLS groups still
// deployed by browsers use. The two share the lattice arithmetic and the key layout and differ only
// in how seeds and shared secrets are hashed.
//
// Everything that touches secret data (the decapsulation key, the message, the shared secret) runs
// in constant time: no branch and no table index depends on it. Public data (the matrix seed, the
// encapsulation key, the ciphertext length) may steer branches.
//
// The randomness is an input (the 64-byte key seed d || z and the 32-byte encapsulation message),
// so callers draw it from their random source and tests replay known answers.

#include <cstddef>
#include <cstdint>
#include <span>

namespace quarl::crypto::mlkem768 {

inline constexpr size_t kSeedSize = 64;  // d || z
inline constexpr size_t kMessageSize = 32;
inline constexpr size_t kEncapsKeySize = 1184;
inline constexpr size_t kDecapsKeySize = 2400;
inline constexpr size_t kCiphertextSize = 1088;
inline constexpr size_t kSharedSize = 32;

enum class Variant {
  kMlKem,        // FIPS 203
  kKyberRound3,  // CRYSTALS-Kyber round 3 (version 3.02)
};

using Seed = std::span<const uint8_t, kSeedSize>;
using Message = std::span<const uint8_t, kMessageSize>;
using EncapsKey = std::span<const uint8_t, kEncapsKeySize>;
using DecapsKey = std::span<const uint8_t, kDecapsKeySize>;
using Ciphertext = std::span<const uint8_t, kCiphertextSize>;

// The key pair of `seed` (d || z).
void KeyGen(Seed seed, std::span<uint8_t, kEncapsKeySize> ek, std::span<uint8_t, kDecapsKeySize> dk,
            Variant v = Variant::kMlKem) noexcept;

// Whether every coefficient of the key is reduced modulo q (the modulus check an encapsulating
// side must make on a key it was sent).
bool CheckEncapsKey(EncapsKey ek) noexcept;

// Whether the hash of the encapsulation key inside `dk` matches the one stored beside it.
bool CheckDecapsKey(DecapsKey dk) noexcept;

// Encapsulates to `ek` with the message `m`. False (and nothing written) when `ek` fails the
// modulus check. For the round-3 variant `m` is hashed before use, as that version did with its
// random coins.
bool Encaps(EncapsKey ek, Message m, std::span<uint8_t, kCiphertextSize> ct,
            std::span<uint8_t, kSharedSize> shared, Variant v = Variant::kMlKem) noexcept;

// Decapsulates `ct`. A ciphertext that does not re-encrypt to itself yields the implicit-rejection
// secret, which depends on the key's secret z and the ciphertext, so the caller learns nothing.
void Decaps(DecapsKey dk, Ciphertext ct, std::span<uint8_t, kSharedSize> shared,
            Variant v = Variant::kMlKem) noexcept;

// Length-checked forms for bytes from outside: false (and nothing written) when a length is wrong.
bool KeyGenChecked(std::span<const uint8_t> seed, std::span<uint8_t> ek, std::span<uint8_t> dk,
                   Variant v = Variant::kMlKem) noexcept;
bool DecapsChecked(std::span<const uint8_t> dk, std::span<const uint8_t> ct,
                   std::span<uint8_t> shared, Variant v = Variant::kMlKem) noexcept;

}  // namespace quarl::crypto::mlkem768
