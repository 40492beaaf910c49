#pragma once

// XChaCha20-Poly1305: ChaCha20-Poly1305 with a 24-byte nonce, long enough to be drawn at random
// for every message. HChaCha20 turns the key and the first 16 nonce bytes into a subkey; the
// message is then sealed with ChaCha20-Poly1305 under that subkey and the nonce 00000000 followed
// by the last 8 nonce bytes. The subkey changes with every nonce, so each message pays one key
// setup; it serves datagram protocols, not bulk streams.

#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>

#include "common/crypto/cipher.h"
#include "common/errors/errors.h"

namespace quarl::crypto {

inline constexpr size_t kXChachaKeySize = 32;
inline constexpr size_t kXChachaNonceSize = 24;

// The HChaCha20 subkey of `key` and a 16-byte `nonce`.
std::array<uint8_t, 32> HChacha20(std::span<const uint8_t, 32> key,
                                  std::span<const uint8_t, 16> nonce) noexcept;

// XChaCha20-Poly1305 over `key` (32 bytes, else "chacha20poly1305: bad key length"): 24-byte
// nonce, 16-byte tag.
Result<std::shared_ptr<AEAD>> NewXChacha20Poly1305(std::span<const std::byte> key);

}  // namespace quarl::crypto
