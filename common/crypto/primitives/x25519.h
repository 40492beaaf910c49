#pragma once

// X25519 Diffie-Hellman on libcrypto keys, as both HPKE and the TLS 1.3 key exchange use it.

#include <openssl/types.h>

#include <array>
#include <cstdint>
#include <optional>
#include <span>

namespace quarl::crypto {

inline constexpr size_t kX25519KeySize = 32;

// The shared secret of `ours` (an X25519 private key) and the peer's raw public key; nothing when
// the peer's key is not 32 bytes or is a small-order point (the secret would be all zeros).
std::optional<std::array<uint8_t, kX25519KeySize>> X25519Shared(EVP_PKEY* ours,
                                                                std::span<const uint8_t> peer);

}  // namespace quarl::crypto
