#pragma once

// Punch packets: the small datagrams both realm peers send from their QUIC socket towards each
// other's candidate addresses until one arrives. On the wire:
//   salt (8, clear) | magic "HYRLMv1\0" (8) | type (1) | nonce (16) | padding (0..1024)
// Everything after the salt is XORed with SHA-256(obfs key || salt), repeated every 32 bytes, so
// the packets look like noise to anyone without the attempt's key.

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "common/errors/errors.h"

namespace quarl::realm {

inline constexpr uint8_t kPunchHello = 1;
inline constexpr uint8_t kPunchAck = 2;
inline constexpr size_t kPunchSaltLen = 8;
inline constexpr size_t kPunchHeaderLen = 33;  // salt, magic, type, nonce
inline constexpr size_t kPunchMaxPadding = 1024;
inline constexpr size_t kPunchMaxLen = kPunchHeaderLen + kPunchMaxPadding;  // 1,057

// The nonce and the per-attempt key of one punch attempt, as lowercase hexadecimal texts (16 and
// 32 bytes). The nonce also names the attempt.
struct PunchMetadata {
  std::string nonce;
  std::string obfs;
};

// A fresh pair from the cryptographic random source.
Result<PunchMetadata> NewPunchMetadata();

// The metadata as bytes; errors of kind PunchPacketError: "invalid nonce" (not hexadecimal),
// "invalid nonce length" (not 16 bytes), and the same for "obfs" (32 bytes).
struct PunchKey {
  std::array<uint8_t, 16> nonce;
  std::array<uint8_t, 32> obfs;
};
Result<PunchKey> ParsePunchMetadata(std::string_view nonce, std::string_view obfs);

struct PunchPacket {
  uint8_t type = 0;
  int padding_length = 0;
};

// A datagram with fresh salt and a padding length drawn from 0 to 1,024.
Result<std::vector<uint8_t>> EncodePunchPacket(uint8_t type, std::string_view nonce,
                                               std::string_view obfs);
// The same with the metadata already checked.
Result<std::vector<uint8_t>> EncodePunchPacket(uint8_t type, const PunchKey& key);
// The same with a chosen padding length (at most 1,024).
Result<std::vector<uint8_t>> EncodePunchPacketPadded(uint8_t type, const PunchKey& key,
                                                     size_t padding_length);

// Errors of kind PunchPacketError: "packet too short" (under 33 bytes), "packet too long" (over
// 1,057), the metadata errors, "bad magic" (another key), "unknown packet type", "nonce mismatch".
Result<PunchPacket> DecodePunchPacket(std::span<const uint8_t> datagram, std::string_view nonce,
                                      std::string_view obfs);
// With the metadata already checked: the receive path of a shared socket calls this per attempt.
Result<PunchPacket> DecodePunchPacket(std::span<const uint8_t> datagram, const PunchKey& key);

}  // namespace quarl::realm
