#pragma once

// The slice of STUN (RFC 5389) that address discovery needs: the binding request, the message
// header and attribute walk, and the mapped address of a binding success response. Integrity and
// fingerprint attributes are skipped; a reply is matched to its request by transaction id alone.

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "common/errors/errors.h"
#include "hysteria/extras/realm/candidates.h"

namespace quarl::realm {

inline constexpr uint32_t kStunMagicCookie = 0x2112A442;
inline constexpr size_t kStunHeaderLen = 20;
inline constexpr uint16_t kStunBindingRequest = 0x0001;
inline constexpr uint16_t kStunBindingSuccess = 0x0101;
inline constexpr uint16_t kStunAttrMappedAddress = 0x0001;
inline constexpr uint16_t kStunAttrXorMappedAddress = 0x0020;

using StunTxID = std::array<uint8_t, 12>;

// A mapped address as the attribute carried it: the family's bytes (already un-XORed) and port.
struct StunMappedAddress {
  uint8_t family = 0;
  std::vector<uint8_t> ip;
  uint16_t port = 0;
};

struct StunMessage {
  uint16_t type = 0;
  StunTxID transaction_id{};
  std::optional<StunMappedAddress> xor_mapped;
  std::optional<StunMappedAddress> mapped;
};

// A binding request with no attributes (20 bytes).
std::array<uint8_t, kStunHeaderLen> BuildBindingRequest(const StunTxID& id);
// A fresh transaction id from the cryptographic source.
Result<StunTxID> NewStunTxID();

// Whether the datagram could be STUN: at least 20 bytes with the magic cookie at bytes 4 to 7.
bool LooksLikeStun(std::span<const uint8_t> datagram);

// Header and attributes; a malformed message is an error.
Result<StunMessage> DecodeStunMessage(std::span<const uint8_t> datagram);

// A binding success response's mapped address (XOR-MAPPED-ADDRESS, else MAPPED-ADDRESS).
struct StunReply {
  StunMessage message;
  UdpAddr addr;
};
Result<StunReply> ParseBindingReply(std::span<const uint8_t> datagram);

// For tests and peers of our own: a binding success response carrying `addr`.
std::vector<uint8_t> BuildBindingSuccess(const StunTxID& id, const UdpAddr& addr, bool use_xor);

}  // namespace quarl::realm
