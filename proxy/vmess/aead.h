#pragma once

// The sealed form of a VMess request header: a 16-byte authentication id that the server opens
// with the user's command key, then the header's length and the header, each sealed with
// AES-128-GCM under keys derived from the command key by the nested-HMAC KDF. The KDF also keys
// the response header and the authenticated chunk lengths.
//
// Everything here is a pure function of its arguments, the clock and the random source; both of
// those come in through `Entropy`, so a test can fix them and compare bytes with another
// implementation.

#include <array>
#include <cstdint>
#include <functional>
#include <initializer_list>
#include <span>
#include <vector>

#include "common/crypto/primitives/nested_hmac.h"
#include "common/errors/errors.h"

namespace quarl::vmess {

using Key16 = std::array<uint8_t, 16>;

// Fills its argument with random bytes; an error only when the source fails.
using RandomSource = std::function<Error(std::span<uint8_t>)>;
// Whole Unix seconds.
using UnixClock = std::function<int64_t()>;

// Where a session takes its randomness and its time from.
struct Entropy {
  RandomSource random;
  UnixClock now;
};

// The cryptographic random source and the core's clock (which tests may run manually).
Entropy DefaultEntropy();

// The KDF: 32 bytes.
crypto::Sha256Digest KDF(std::span<const uint8_t> key,
                         std::initializer_list<std::span<const uint8_t>> path);
// The first 16 bytes of the KDF (a key) and its first 12 (a GCM nonce).
Key16 KDF16(std::span<const uint8_t> key, std::initializer_list<std::span<const uint8_t>> path);
std::array<uint8_t, 12> KDF12(std::span<const uint8_t> key,
                              std::initializer_list<std::span<const uint8_t>> path);

inline constexpr std::string_view kAuthIDEncryptionLabel = "AES Auth ID Encryption";

// The authentication id of `time` with the four random bytes `random`: time, randomness and their
// CRC-32, encrypted as one AES block under the KDF of the command key.
Key16 CreateAuthID(const Key16& cmd_key, int64_t time, std::array<uint8_t, 4> random);

// The sealed header: auth id (time from `entropy.now`, then 4 random bytes), sealed length,
// 8 random nonce bytes (drawn after the auth id's), sealed header; header.size() + 58 bytes.
// "header too long" above 65535 bytes; the random source's error when it fails.
Result<std::vector<uint8_t>> SealVMessAEADHeader(const Key16& cmd_key,
                                                 std::span<const uint8_t> header,
                                                 const Entropy& entropy);

// The same with the auth id's randomness and the nonce given, for known-answer comparisons.
Result<std::vector<uint8_t>> SealVMessAEADHeaderWith(const Key16& cmd_key,
                                                     std::span<const uint8_t> header, int64_t time,
                                                     std::array<uint8_t, 4> auth_random,
                                                     std::array<uint8_t, 8> nonce);

// AES-128-GCM with a 12-byte nonce, no additional data unless given; the sealed bytes
// (plaintext.size() + 16), or the plaintext of `sealed` (ErrOpen when it does not open).
Result<std::vector<uint8_t>> GcmSeal(const Key16& key, std::span<const uint8_t> nonce,
                                     std::span<const uint8_t> plaintext,
                                     std::span<const uint8_t> additional_data = {});
Result<std::vector<uint8_t>> GcmOpen(const Key16& key, std::span<const uint8_t> nonce,
                                     std::span<const uint8_t> sealed,
                                     std::span<const uint8_t> additional_data = {});

}  // namespace quarl::vmess
