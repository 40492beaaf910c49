#pragma once

// HMAC-SHA256 stacked on itself: each level is an HMAC (block size 64 bytes, output 32) whose
// hash function is the level below, down to SHA-256. This is the key derivation of the VMess AEAD
// header, where the innermost level is keyed with "VMess AEAD KDF" and each element of a path
// (labels, the authentication id, the connection nonce) keys one more level.

#include <array>
#include <cstdint>
#include <initializer_list>
#include <span>
#include <string_view>

namespace quarl::crypto {

using Sha256Digest = std::array<uint8_t, 32>;

// The bytes of a text, for keys and path elements given as labels.
inline std::span<const uint8_t> AsBytes(std::string_view s) noexcept {
  return {reinterpret_cast<const uint8_t*>(s.data()), s.size()};
}

// keys[0] keys the innermost HMAC (over SHA-256), keys[i] the HMAC over level i - 1; the outermost
// level hashes `message`. No keys is plain SHA-256. A key longer than the 64-byte block is
// replaced by its hash under the level below, as RFC 2104 does. The only failure is OpenSSL
// running out of memory, which throws std::bad_alloc like any other allocation.
Sha256Digest NestedHmacSha256(std::span<const std::span<const uint8_t>> keys,
                              std::span<const uint8_t> message);

inline constexpr std::string_view kVMessKDFSalt = "VMess AEAD KDF";

// The VMess AEAD KDF: NestedHmacSha256 with the salt, then the path elements in order, as keys,
// over `key`. An empty path is HMAC-SHA256 keyed with the salt.
Sha256Digest VMessKDF(std::span<const uint8_t> key, std::span<const std::span<const uint8_t>> path);
Sha256Digest VMessKDF(std::span<const uint8_t> key,
                      std::initializer_list<std::span<const uint8_t>> path);

}  // namespace quarl::crypto
