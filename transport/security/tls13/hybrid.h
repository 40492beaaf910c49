#pragma once

// The hybrid post-quantum groups: X25519 combined with ML-KEM-768 (X25519MLKEM768) and with the
// round-3 Kyber768 (X25519Kyber768Draft00, still offered by browsers of 2023 and 2024).
//
// The two differ in the order of their parts. X25519MLKEM768 puts the ML-KEM part first in the
// client share (encapsulation key || X25519 key), the server share (ciphertext || X25519 key) and
// the shared secret (ML-KEM secret || X25519 secret); X25519Kyber768Draft00 puts X25519 first in
// all three.

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "common/errors/errors.h"
#include "transport/security/tls13/keys.h"

namespace quarl::tls13 {

inline constexpr size_t kHybridClientShareSize = 1184 + 32;
inline constexpr size_t kHybridServerShareSize = 1088 + 32;
inline constexpr size_t kHybridPrivateSize = 64 + 32;  // the ML-KEM seed d || z, the X25519 key

bool IsHybridGroup(uint16_t group);

// The client's key for a hybrid group. `private_raw`, when not empty, fixes the key: the 64-byte
// ML-KEM seed and the 32-byte X25519 private key, in the order of the group's share.
Result<std::shared_ptr<KeyExchange>> MakeHybridKeyExchange(uint16_t group,
                                                           std::string_view private_raw = {});

// The server's side: the share answering `client_share` and the shared secret. The encapsulation
// key must pass the modulus check. `server_raw`, when not empty, fixes the randomness: the 32-byte
// ML-KEM message and the 32-byte X25519 private key, in the order of the group's share.
struct HybridAnswer {
  std::string share;
  std::string shared;
};
Result<HybridAnswer> AnswerHybridShare(uint16_t group, std::string_view client_share,
                                       std::string_view server_raw = {});

}  // namespace quarl::tls13
