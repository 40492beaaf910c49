#pragma once

// Key material that the application API hands to the user interface: Encrypted Client Hello key
// sets for the user's servers, and X25519 key pairs (RFC 7748) as base64 text.

#include <array>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "common/errors/errors.h"

namespace quarl::util {

// One ECHConfig (version 0xfe0d) of the TLS Encrypted Client Hello extension.
struct ECHConfig {
  struct CipherSuite {
    uint16_t kdf_id = 0;
    uint16_t aead_id = 0;
  };
  uint16_t version = 0xfe0d;
  uint8_t config_id = 0;
  uint16_t kem_id = 0;
  std::vector<uint8_t> public_key;
  std::vector<CipherSuite> cipher_suites;
  uint8_t max_name_length = 0;
  std::string public_name;          // kept as given, case included
  std::vector<uint8_t> extensions;  // their encoded list; none in the configurations made here
};

// HPKE identifiers (RFC 9180).
inline constexpr uint16_t kKemX25519HkdfSha256 = 0x0020;

// A new X25519 key pair and its configuration: every (KDF, AEAD) pair of HKDF-SHA256/384/512 and
// AES-128-GCM, AES-256-GCM, ChaCha20-Poly1305; `kem_id` is stored as given. The private key is the
// 32 bytes as drawn. A public name over 255 bytes does not fit the configuration and is refused.
Result<std::pair<ECHConfig, std::array<uint8_t, 32>>> GenerateECHKeySet(uint8_t config_id,
                                                                        std::string_view domain,
                                                                        uint16_t kem_id);

// The wire form of one configuration, "version, length, contents".
Result<std::vector<uint8_t>> MarshalBinary(const ECHConfig& config);

struct ECHKeySet {
  std::vector<uint8_t> config_list;  // 2-byte length, then the one configuration
  std::vector<uint8_t> key;          // 2-byte length, private key, 2-byte length, configuration
};
// A new key set for `domain` with config id 0 and DHKEM(X25519, HKDF-SHA256).
Result<ECHKeySet> ExecuteECH(std::string_view domain);

// X25519(scalar, u) of RFC 7748; fails when the result is all zeros (a point of small order).
Result<std::array<uint8_t, 32>> X25519(std::span<const uint8_t, 32> scalar,
                                       std::span<const uint8_t, 32> u);

struct X25519KeyPair {
  std::string public_key;
  std::string private_key;
};
// The public key of `private_key` (base64 of 32 bytes), or of a new key when it is empty; the
// private key comes back clamped. Text is standard base64 with padding when `std_encoding`, else
// URL-safe base64 without padding.
Result<X25519KeyPair> Curve25519Genkey(bool std_encoding, std::string_view private_key);

}  // namespace quarl::util
