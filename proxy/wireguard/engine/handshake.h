#pragma once

// WireGuard's messages and the initiator's half of Noise_IKpsk2_25519_ChaChaPoly_BLAKE2s: the
// handshake initiation (type 1), the response (2), the cookie reply (3) and the header of transport
// data (4), with their MAC1 and MAC2. Everything here is a function of its inputs: randomness and
// time come from the caller, so a handshake can be replayed from fixed values.
//
// Layouts (little-endian integers; the type is read as a 32-bit word, so bytes 1 to 3 are zero):
//   initiation   type | sender | ephemeral[32] | static[32+16] | timestamp[12+16] | mac1 | mac2
//   response     type | sender | receiver | ephemeral[32] | empty[0+16] | mac1 | mac2
//   cookie reply type | receiver | nonce[24] | cookie[16+16]
//   transport    type | receiver | counter[8] | packet[n+16]

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>

#include "common/errors/errors.h"
#include "proxy/wireguard/engine/primitives.h"

namespace quarl::wireguard::engine {

enum MessageType : uint32_t {
  kInitiation = 1,
  kResponse = 2,
  kCookieReply = 3,
  kTransport = 4,
};

inline constexpr size_t kInitiationSize = 148;
inline constexpr size_t kResponseSize = 92;
inline constexpr size_t kCookieReplySize = 64;
inline constexpr size_t kTransportHeaderSize = 16;
inline constexpr size_t kKeepaliveSize = kTransportHeaderSize + kTagSize;
inline constexpr size_t kTimestampSize = 12;
inline constexpr size_t kCookieNonceSize = 24;

inline constexpr char kConstruction[] = "Noise_IKpsk2_25519_ChaChaPoly_BLAKE2s";
inline constexpr char kIdentifier[] = "WireGuard v1 zx2c4 Jason@zx2c4.com";
inline constexpr char kLabelMac1[] = "mac1----";
inline constexpr char kLabelCookie[] = "cookie--";

using Timestamp = std::array<uint8_t, kTimestampSize>;

// TAI64N of a Unix time in nanoseconds: seconds plus 2^62, then nanoseconds, both big-endian.
Timestamp Tai64n(int64_t unix_nanos);

uint32_t ReadLE32(const uint8_t* p);
void WriteLE32(uint8_t* p, uint32_t v);
uint64_t ReadLE64(const uint8_t* p);
void WriteLE64(uint8_t* p, uint64_t v);

// The message type of a datagram: its first word when the datagram has that type's size (for
// transport data: at least a keep-alive's), else 0.
uint32_t TypeOf(Bytes datagram);

// The starting chaining key and hash of every handshake, and the hash mixed with the responder's
// static public key.
Key InitialChainingKey();
Key InitialHash(const Key& responder_public);

// Key under which MAC1 of messages to the owner of `public_key` is computed, and the key that
// seals the cookies that owner sends.
Key Mac1Key(const Key& public_key);
Key CookieKey(const Key& public_key);

// Writes MAC1 (and MAC2 from `cookie` when there is one, else zeros) into the last 32 bytes of
// `message`; gives MAC1.
Mac16 WriteMacs(std::span<uint8_t> message, const Key& mac1_key,
                const std::optional<Mac16>& cookie);
// Whether MAC1 (the 32nd to 17th last bytes) is right for `mac1_key`.
bool CheckMac1(Bytes message, const Key& mac1_key);
// Whether MAC2 (the last 16 bytes) is right for `cookie`.
bool CheckMac2(Bytes message, const Mac16& cookie);

// What the initiator keeps between its initiation and the response.
struct InitiatorState {
  Key chaining{};
  Key hash{};
  PrivateKey ephemeral;
  uint32_t local_index = 0;
};

// The two transport keys of a session, seen from the side that holds them.
struct SessionKeys {
  Key send{};
  Key receive{};
  uint32_t remote_index = 0;
};

// Fills `out` (kInitiationSize bytes) with an initiation without its MACs and keeps the state.
Error CreateInitiation(const PrivateKey& static_key, const Key& peer_public, PrivateKey ephemeral,
                       uint32_t sender_index, const Timestamp& timestamp, InitiatorState& state,
                       std::span<uint8_t> out);

// Consumes a response to `state` (MACs already checked): the session keys, or an error when it
// is not authentic. `state` is left spent either way only on success.
Result<SessionKeys> ConsumeResponse(InitiatorState& state, const PrivateKey& static_key,
                                    const Key& preshared_key, Bytes message);

// The cookie of a cookie reply, opened with the key of the peer that sent it and the MAC1 of the
// message it answers.
Result<Mac16> OpenCookieReply(Bytes message, const Key& cookie_key, const Mac16& last_mac1);

// Both transport keys from the final chaining key: the initiator sends with the first.
void DeriveTransportKeys(const Key& chaining, Key& first, Key& second);

}  // namespace quarl::wireguard::engine
