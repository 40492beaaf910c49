#pragma once

// The symmetric and Diffie-Hellman steps of WireGuard's handshake: BLAKE2s-256 (HASH), keyed
// BLAKE2s with a 16-byte output (MAC), HMAC over BLAKE2s (HMAC), the HKDF of Noise (KDF1..3),
// ChaCha20-Poly1305 with WireGuard's nonce (a zero word, then the counter little-endian), and
// X25519 keys. All on libcrypto (OpenSSL 3's BLAKE2S-256 digest and BLAKE2SMAC), ChaCha20-Poly1305
// through the crypto layer.

#include <openssl/types.h>

#include <array>
#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <memory>
#include <optional>
#include <span>

#include "common/errors/errors.h"

namespace quarl::wireguard::engine {

using Key = std::array<uint8_t, 32>;
using Mac16 = std::array<uint8_t, 16>;
using Bytes = std::span<const uint8_t>;

inline constexpr size_t kTagSize = 16;

// BLAKE2s-256 of the parts joined.
Key Hash(std::initializer_list<Bytes> parts);
// Keyed BLAKE2s with a 16-byte output (key of 1 to 32 bytes).
Mac16 Mac(Bytes key, Bytes data);
// HMAC-BLAKE2s of the parts joined.
Key Hmac(Bytes key, std::initializer_list<Bytes> parts);
// Noise's HKDF: the first `outs.size()` (1 to 3) outputs of the chaining key and input.
void Kdf(const Key& chaining, Bytes input, std::span<Key* const> outs);

// ChaCha20-Poly1305 with WireGuard's 12-byte nonce. `out` holds plain.size() + 16 bytes.
// The AEAD nonce of a transport counter: four zero bytes, then the counter little-endian.
std::array<uint8_t, 12> CounterNonce(uint64_t counter);
Error Seal(const Key& key, uint64_t counter, Bytes plain, Bytes ad, std::span<uint8_t> out);
// The opened plaintext's length in `out` (sealed.size() - 16 bytes); an error when not authentic.
Error Open(const Key& key, uint64_t counter, Bytes sealed, Bytes ad, std::span<uint8_t> out);
// XChaCha20-Poly1305 (cookie replies).
Error XSeal(const Key& key, Bytes nonce24, Bytes plain, Bytes ad, std::span<uint8_t> out);
Error XOpen(const Key& key, Bytes nonce24, Bytes sealed, Bytes ad, std::span<uint8_t> out);

// An X25519 private key on libcrypto, clamped as RFC 7748 says.
class PrivateKey {
 public:
  static Result<PrivateKey> FromBytes(Bytes raw);
  // A new key from `random` (32 bytes).
  static Result<PrivateKey> Generate(Bytes random) { return FromBytes(random); }
  PrivateKey() = default;
  PrivateKey(PrivateKey&&) noexcept = default;
  PrivateKey& operator=(PrivateKey&&) noexcept = default;

  explicit operator bool() const { return pkey_ != nullptr; }
  const Key& Public() const { return public_; }
  // The shared secret with a peer's public key; none for a small-order point.
  std::optional<Key> Shared(Bytes peer_public) const;

 private:
  struct Free {
    void operator()(EVP_PKEY* k) const;
  };
  std::unique_ptr<EVP_PKEY, Free> pkey_;
  Key public_{};
};

// Constant-time equality.
bool Equal(Bytes a, Bytes b);
// Overwrites secret bytes.
void Wipe(std::span<uint8_t> bytes);

}  // namespace quarl::wireguard::engine
