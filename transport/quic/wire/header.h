#pragma once

// QUIC v1 packet headers: long headers (Initial, 0-RTT, Handshake, Retry), short headers, Version
// Negotiation and stateless reset packets, packet-number truncation and recovery, and the splitter
// of a datagram into its coalesced packets.
//
// Parsing reads only what is not under header protection: the first byte's protected bits, the
// packet number and the key phase are known only after protection is removed (see
// transport/quic/protection). `PacketHeader::pn_offset` is where the protected packet number
// begins, and `packet_len` where the packet ends inside the datagram.

#include <cstddef>
#include <cstdint>
#include <vector>

#include "transport/quic/wire/wire.h"

namespace quarl::quic::wire {

enum class PacketType : uint8_t {
  kInitial,
  kZeroRtt,
  kHandshake,
  kRetry,
  kVersionNegotiation,
  kOneRtt,  // short header
};

// The form bit and fixed bit of the first byte.
inline constexpr uint8_t kLongHeaderBit = 0x80;
inline constexpr uint8_t kFixedBit = 0x40;
// The header-protected bits of the first byte: low 4 bits of a long header, low 5 of a short one.
inline constexpr uint8_t kLongProtectedBits = 0x0f;
inline constexpr uint8_t kShortProtectedBits = 0x1f;
inline constexpr uint8_t kKeyPhaseBit = 0x04;
inline constexpr size_t kRetryIntegrityTagLen = 16;
// A stateless reset is at least 21 bytes: 5 random bytes at least, then the 16-byte token.
inline constexpr size_t kStatelessResetTokenLen = 16;
inline constexpr size_t kMinStatelessResetLen = 21;

struct PacketHeader {
  PacketType type = PacketType::kOneRtt;
  uint8_t first_byte = 0;  // as received (still protected)
  uint32_t version = 0;    // 0 for short headers
  ConnectionId dcid;
  ConnectionId scid;  // long headers only
  Bytes token;        // Initial: the token; Retry: the retry token
  Bytes retry_tag;    // Retry only: the 16-byte integrity tag
  // Where the protected packet number starts (Initial, 0-RTT, Handshake, short header).
  size_t pn_offset = 0;
  // The Length field's value: packet number and payload (long headers with a length).
  uint64_t length = 0;
  // The bytes of the datagram this packet takes (all that remain for short headers, Retry and
  // Version Negotiation, which carry no length).
  size_t packet_len = 0;
};

// Reads the header of the packet at the front of `datagram`. `short_dcid_len` is the length of
// the connection identifiers this endpoint issues (short headers do not carry it). Long headers of
// a version other than 1 parse only up to the connection identifiers (`type` is then only
// meaningful for Version Negotiation); callers answer those with Version Negotiation.
// Connection identifiers longer than 20 bytes are refused in version 1 and in Version
// Negotiation (which echoes ours; ParseVersionNegotiation reads any length).
Result<PacketHeader> ParseHeader(Bytes datagram, size_t short_dcid_len);

// The version of a long-header packet, without parsing the rest; false for short headers and
// datagrams shorter than 5 bytes.
bool PeekLongHeaderVersion(Bytes datagram, uint32_t& version);

// The coalesced packets of one datagram, in order. Parsing stops at the first packet that does not
// parse or whose destination connection identifier differs from the first packet's, since a
// datagram carries one connection's packets only; `dropped` is then the count of trailing bytes
// left out. An empty result means the first packet does not parse.
struct Coalesced {
  std::vector<PacketHeader> packets;  // each header's offsets are relative to its own packet
  std::vector<Bytes> bytes;           // the packets' bytes, in the datagram
  size_t dropped = 0;
};
Coalesced SplitCoalesced(Bytes datagram, size_t short_dcid_len);

// Long headers: writes the header up to and including the packet number and a Length field of
// `length_len` bytes (2 by default, enough for any datagram) whose value is filled in by
// `SetLongHeaderLength` once the payload is known. Returns the offset of the packet number.
struct LongHeaderFields {
  PacketType type = PacketType::kInitial;  // Initial, 0-RTT or Handshake
  uint32_t version = kVersion1;
  ConnectionId dcid;
  ConnectionId scid;
  Bytes token;  // Initial only
  uint64_t truncated_pn = 0;
  size_t pn_len = 4;  // 1 to 4
  size_t length_len = 2;
  uint8_t reserved_bits = 0;  // must be 0 unless a test wants otherwise
};
Result<size_t> WriteLongHeader(Writer& w, const LongHeaderFields& h);
// Fills the Length field of the long header at the front of `packet` (written by WriteLongHeader
// with `length_len`) with `length` = packet number + payload + AEAD tag bytes.
Error SetLongHeaderLength(MutableBytes packet, size_t pn_offset, size_t pn_len, size_t length_len,
                          uint64_t length);

struct ShortHeaderFields {
  ConnectionId dcid;
  uint64_t truncated_pn = 0;
  size_t pn_len = 4;
  bool key_phase = false;
  bool spin = false;
};
// Writes a short header; returns the offset of the packet number.
Result<size_t> WriteShortHeader(Writer& w, const ShortHeaderFields& h);

// Retry: the packet without its integrity tag (the tag is computed over a pseudo-packet by
// transport/quic/protection and appended after it).
Error WriteRetryWithoutTag(Writer& w, uint32_t version, const ConnectionId& dcid,
                           const ConnectionId& scid, Bytes token, uint8_t unused_bits);

// Version Negotiation: the server's answer to a long header of a version it does not speak. Its
// connection identifiers are the client's, swapped, and may be up to 255 bytes long.
Error WriteVersionNegotiation(Writer& w, Bytes dcid, Bytes scid, std::span<const uint32_t> versions,
                              uint8_t unused_bits);
struct VersionNegotiation {
  Bytes dcid;
  Bytes scid;
  std::vector<uint32_t> versions;
};
Result<VersionNegotiation> ParseVersionNegotiation(Bytes packet);

// Stateless reset: looks like a short header; `unpredictable` fills everything but the first
// byte's top two bits and the trailing token, and must be at least 5 bytes so the packet is at
// least 21.
Error WriteStatelessReset(Writer& w, Bytes unpredictable, std::span<const uint8_t, 16> token);
// The last 16 bytes of a datagram that could be a stateless reset (short header form, at least 21
// bytes), or false. Callers compare the token in constant time with the ones they know.
bool StatelessResetToken(Bytes datagram, std::span<uint8_t, 16> token);

// Packet numbers.
// The packet-number length (1 to 4) that lets the peer recover `full_pn` given the largest
// packet number it has acknowledged (`largest_acked` < 0 when none).
size_t PacketNumberLen(uint64_t full_pn, int64_t largest_acked);
// The full packet number from its truncated form of `pn_len` bytes, given the largest packet
// number received so far in the space (`largest_pn` < 0 when none).
uint64_t DecodePacketNumber(int64_t largest_pn, uint64_t truncated_pn, size_t pn_len);

}  // namespace quarl::quic::wire
