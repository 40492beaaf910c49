/*
 * Reads and writes the parts of QUIC packets that precede the payload, along with Version
 * Negotiation, Retry and stateless reset packets. On receipt, `SplitCoalesced` cuts a datagram
 * into packets by calling `ParseHeader` on what is left; parsing stops at the packet number, whose
 * offset it reports. On sending, a long header is written with an empty Length that
 * `SetLongHeaderLength` fills in once the payload size is known. Two helpers shorten and restore
 * packet numbers. The functions keep no state between calls, and the parsed byte spans point into
 * the input, which has to outlive them.
 */
#include "transport/quic/wire/header.h"

#include <algorithm>

namespace quarl::quic::wire {

namespace {

// A connection identifier with its one-byte length; up to 255 bytes outside version 1.
bool ReadCid(Reader& r, size_t max_len, Bytes& out, bool& too_long) {
  uint8_t n;
  if (!r.ReadU8(n)) return false;
  // `too_long` separates a length above the limit from a packet that was cut short. It is set here
  // and never cleared, so callers start it as false.
  if (n > max_len) {
    too_long = true;
    return false;
  }
  return r.ReadBytes(n, out);
}

}  // namespace

// Needs the first byte and the four version bytes, read in big-endian order. On false, `version`
// is left as it was.
bool PeekLongHeaderVersion(Bytes datagram, uint32_t& version) {
  if (datagram.size() < 5 || (datagram[0] & kLongHeaderBit) == 0) return false;
  version = uint32_t(datagram[1]) << 24 | uint32_t(datagram[2]) << 16 | uint32_t(datagram[3]) << 8 |
            datagram[4];
  return true;
}

// Parses the packet at the start of `datagram`, which may have others behind it. A short header
// does not state the length of its identifier, so the caller has to pass the length it issues in
// `short_dcid_len`.
Result<PacketHeader> ParseHeader(Bytes datagram, size_t short_dcid_len) {
  PacketHeader h;
  Reader r(datagram);
  if (!r.ReadU8(h.first_byte)) return Err(ErrTruncated());
  if ((h.first_byte & kLongHeaderBit) == 0) {
    if ((h.first_byte & kFixedBit) == 0) return Err(ErrProtocolViolation());
    if (short_dcid_len > kMaxConnectionIdLen) return Err(ErrProtocolViolation());
    Bytes dcid;
    // A short header needs its packet number too: at least one byte after the identifier.
    if (!r.ReadBytes(short_dcid_len, dcid) || r.Empty()) return Err(ErrTruncated());
    h.type = PacketType::kOneRtt;
    h.dcid = ConnectionId(dcid);
    h.pn_offset = r.Position();
    // A short header has no Length field, so the packet takes all that is left of the datagram.
    h.packet_len = datagram.size();
    return h;
  }

  if (!r.ReadU32(h.version)) return Err(ErrTruncated());
  bool v1 = h.version == kVersion1;
  bool too_long = false;
  Bytes dcid, scid;
  // Versions 1 and 0 are held to `kMaxConnectionIdLen`; other versions may use all that the length
  // byte can express.
  size_t max_cid = v1 || h.version == 0 ? kMaxConnectionIdLen : 255;
  if (!ReadCid(r, max_cid, dcid, too_long) || !ReadCid(r, max_cid, scid, too_long)) {
    return Err(too_long ? ErrProtocolViolation() : ErrTruncated());
  }
  // Identifiers of other versions may exceed 20 bytes; they are kept whole only as far as a
  // ConnectionId holds, which is all a Version Negotiation answer of ours needs from a v1 peer.
  h.dcid = ConnectionId(dcid);
  h.scid = ConnectionId(scid);
  if (h.version == 0) {
    // What remains is a list of four-byte versions with at least one entry: 8 bytes are two
    // versions, 6 are an error.
    if (r.Remaining() % 4 != 0 || r.Empty()) return Err(ErrProtocolViolation());
    h.type = PacketType::kVersionNegotiation;
    h.packet_len = datagram.size();
    return h;
  }
  if (!v1) {
    // The layout after the identifiers is known for version 1 alone, so no end can be found and
    // the packet takes the whole datagram.
    h.packet_len = datagram.size();
    h.type = PacketType(((h.first_byte >> 4) & 3));
    return h;
  }
  if ((h.first_byte & kFixedBit) == 0) return Err(ErrProtocolViolation());
  h.type = PacketType((h.first_byte >> 4) & 3);
  if (h.type == PacketType::kRetry) {
    if (r.Remaining() < kRetryIntegrityTagLen) return Err(ErrTruncated());
    // A Retry has neither Length nor packet number. The tag is its last bytes and the token is all
    // that lies between the identifiers and the tag; the size check above makes both reads fit.
    size_t token_len = r.Remaining() - kRetryIntegrityTagLen;
    r.ReadBytes(token_len, h.token);
    r.ReadBytes(kRetryIntegrityTagLen, h.retry_tag);
    h.packet_len = datagram.size();
    return h;
  }
  if (h.type == PacketType::kInitial && !r.ReadVarintBytes(h.token)) return Err(ErrTruncated());
  if (!r.ReadVarint(h.length)) return Err(ErrTruncated());
  // The Length covers the packet number (at least one byte) and the payload.
  if (h.length > r.Remaining() || h.length < 1) return Err(ErrTruncated());
  h.pn_offset = r.Position();
  // The cast loses nothing, because `length` was just checked against the bytes remaining. Bytes
  // beyond `packet_len` belong to the next coalesced packet.
  h.packet_len = h.pn_offset + size_t(h.length);
  return h;
}

// `bytes[i]` is the packet whose header is `packets[i]`. The walk ends at the first part that does
// not parse or whose destination identifier differs from the first packet's, and the rest is
// counted as dropped. For example, packets of 300 and 500 bytes followed by 400 zero bytes give
// two packets and 400 dropped, since a zero byte has no fixed bit.
Coalesced SplitCoalesced(Bytes datagram, size_t short_dcid_len) {
  Coalesced out;
  size_t pos = 0;
  while (pos < datagram.size()) {
    Bytes rest = datagram.subspan(pos);
    auto h = ParseHeader(rest, short_dcid_len);
    if (!h || (!out.packets.empty() && !(h->dcid == out.packets.front().dcid))) break;
    // Packets of another version cannot be split further: what follows is theirs.
    bool known = h->version == kVersion1 || h->type == PacketType::kOneRtt;
    out.bytes.push_back(rest.first(h->packet_len));
    out.packets.push_back(*h);
    pos += h->packet_len;
    if (!known) break;
  }
  out.dropped = datagram.size() - pos;
  return out;
}

// Returns the packet number's offset from the start of this header, not of the writer, so it stays
// right when packets are coalesced into one buffer.
Result<size_t> WriteLongHeader(Writer& w, const LongHeaderFields& h) {
  if (h.type != PacketType::kInitial && h.type != PacketType::kZeroRtt &&
      h.type != PacketType::kHandshake) {
    return Err(ErrProtocolViolation());
  }
  // The number has to fit its width: 0x100 in one byte is refused, as 0x100 >> 8 is 1. The shift
  // is skipped for a width of 4.
  if (h.pn_len < 1 || h.pn_len > 4 || (h.pn_len < 4 && h.truncated_pn >> (8 * h.pn_len) != 0)) {
    return Err(ErrProtocolViolation());
  }
  if (h.type != PacketType::kInitial && !h.token.empty()) return Err(ErrProtocolViolation());
  size_t start = w.Written();
  w.PutU8(uint8_t(kLongHeaderBit | kFixedBit | uint8_t(h.type) << 4 | (h.reserved_bits & 3) << 2 |
                  (h.pn_len - 1)));
  w.PutU32(h.version);
  w.PutU8(uint8_t(h.dcid.size()));
  w.PutBytes(h.dcid.Span());
  w.PutU8(uint8_t(h.scid.size()));
  w.PutBytes(h.scid.Span());
  if (h.type == PacketType::kInitial) w.PutVarintBytes(h.token);
  // Reserves `length_len` bytes for the Length. The width is fixed now so that filling in the
  // value later moves nothing.
  w.PutVarintLen(0, h.length_len);
  size_t pn_offset = w.Written() - start;
  w.PutUint(h.truncated_pn, h.pn_len);
  // One check covers all the writes above; on failure the buffer may hold part of a header.
  if (w.Overflowed()) return Err(ErrBufferTooSmall());
  return pn_offset;
}

// Fills in the Length that `WriteLongHeader` left at 0; it sits directly before the packet number.
// `packet` has to start at that header, and `length` counts the packet number as well as the
// payload, so it cannot be below `pn_len`.
Error SetLongHeaderLength(MutableBytes packet, size_t pn_offset, size_t pn_len, size_t length_len,
                          uint64_t length) {
  if (pn_offset < length_len || pn_offset > packet.size() || length < pn_len) {
    return ErrProtocolViolation();
  }
  Writer w(packet.subspan(pn_offset - length_len, length_len));
  w.PutVarintLen(length, length_len);
  return w.Overflowed() ? ErrBufferTooSmall() : Error();
}

Result<size_t> WriteShortHeader(Writer& w, const ShortHeaderFields& h) {
  if (h.pn_len < 1 || h.pn_len > 4 || (h.pn_len < 4 && h.truncated_pn >> (8 * h.pn_len) != 0)) {
    return Err(ErrProtocolViolation());
  }
  size_t start = w.Written();
  w.PutU8(
      uint8_t(kFixedBit | (h.spin ? 0x20 : 0) | (h.key_phase ? kKeyPhaseBit : 0) | (h.pn_len - 1)));
  w.PutBytes(h.dcid.Span());
  size_t pn_offset = w.Written() - start;
  w.PutUint(h.truncated_pn, h.pn_len);
  if (w.Overflowed()) return Err(ErrBufferTooSmall());
  return pn_offset;
}

// Stops after the token; the integrity tag that `ParseHeader` expects at the end is left to the
// caller.
Error WriteRetryWithoutTag(Writer& w, uint32_t version, const ConnectionId& dcid,
                           const ConnectionId& scid, Bytes token, uint8_t unused_bits) {
  if (token.empty()) return ErrProtocolViolation();  // a Retry always carries a token
  w.PutU8(uint8_t(kLongHeaderBit | kFixedBit | uint8_t(PacketType::kRetry) << 4 |
                  (unused_bits & 0x0f)));
  w.PutU32(version);
  w.PutU8(uint8_t(dcid.size()));
  w.PutBytes(dcid.Span());
  w.PutU8(uint8_t(scid.size()));
  w.PutBytes(scid.Span());
  w.PutBytes(token);
  return w.Overflowed() ? ErrBufferTooSmall() : Error();
}

Error WriteVersionNegotiation(Writer& w, Bytes dcid, Bytes scid, std::span<const uint32_t> versions,
                              uint8_t unused_bits) {
  if (dcid.size() > 255 || scid.size() > 255 || versions.empty()) return ErrProtocolViolation();
  // Version 0 marks the packet as a negotiation, so of the first byte just the long header bit
  // matters and the caller may fill the other seven.
  w.PutU8(uint8_t(kLongHeaderBit | (unused_bits & 0x7f)));
  w.PutU32(0);
  w.PutU8(uint8_t(dcid.size()));
  w.PutBytes(dcid);
  w.PutU8(uint8_t(scid.size()));
  w.PutBytes(scid);
  for (uint32_t v : versions) w.PutU32(v);
  return w.Overflowed() ? ErrBufferTooSmall() : Error();
}

Result<VersionNegotiation> ParseVersionNegotiation(Bytes packet) {
  Reader r(packet);
  uint8_t first;
  uint32_t version;
  if (!r.ReadU8(first) || !r.ReadU32(version)) return Err(ErrTruncated());
  if ((first & kLongHeaderBit) == 0 || version != 0) return Err(ErrProtocolViolation());
  VersionNegotiation vn;
  bool too_long = false;
  // The limit of 255 is the most a length byte can hold, so `too_long` cannot be set and a failure
  // means the packet was cut.
  if (!ReadCid(r, 255, vn.dcid, too_long) || !ReadCid(r, 255, vn.scid, too_long)) {
    return Err(ErrTruncated());
  }
  if (r.Empty() || r.Remaining() % 4 != 0) return Err(ErrProtocolViolation());
  vn.versions.reserve(r.Remaining() / 4);
  uint32_t v;
  while (r.ReadU32(v)) vn.versions.push_back(v);
  return vn;
}

// Shapes the packet like a short header: the long bit is clear, the fixed bit set and the other
// six bits are the caller's. The result is as long as `unpredictable` plus the token, which the
// check keeps at or above the minimum `StatelessResetToken` accepts.
Error WriteStatelessReset(Writer& w, Bytes unpredictable, std::span<const uint8_t, 16> token) {
  if (unpredictable.size() < kMinStatelessResetLen - kStatelessResetTokenLen) {
    return ErrProtocolViolation();
  }
  w.PutU8(uint8_t(kFixedBit | (unpredictable[0] & 0x3f)));
  w.PutBytes(unpredictable.subspan(1));
  w.PutBytes(token);
  return w.Overflowed() ? ErrBufferTooSmall() : Error();
}

// Copies out the last bytes, which would be the token if this is a reset. True says no more than
// that the shape fits; the caller still has to compare the token.
bool StatelessResetToken(Bytes datagram, std::span<uint8_t, 16> token) {
  if (datagram.size() < kMinStatelessResetLen || (datagram[0] & kLongHeaderBit) != 0) return false;
  std::copy_n(datagram.end() - kStatelessResetTokenLen, kStatelessResetTokenLen, token.begin());
  return true;
}

// Picks the fewest bytes whose range is more than twice the distance to the largest acknowledged
// number, so the receiver can restore it. A negative `largest_acked` means none yet. A distance of
// 127 fits one byte, 128 needs two.
size_t PacketNumberLen(uint64_t full_pn, int64_t largest_acked) {
  uint64_t unacked = largest_acked < 0 ? full_pn + 1 : full_pn - uint64_t(largest_acked);
  for (size_t len = 1; len < 4; ++len) {
    if (unacked < (uint64_t{1} << (8 * len - 1))) return len;
  }
  return 4;
}

// Takes the number nearest to the expected one whose low bytes match. With one byte and a largest
// of 250, a received 3 gives candidate 3, far below 251, so the result is 3 + 256 = 259. With a
// largest of 256, a received 254 gives 510, too far above 257, so the result is 254.
uint64_t DecodePacketNumber(int64_t largest_pn, uint64_t truncated_pn, size_t pn_len) {
  int64_t expected = largest_pn + 1;
  int64_t win = int64_t{1} << (8 * pn_len);
  int64_t hwin = win / 2;
  int64_t mask = win - 1;
  int64_t candidate = (expected & ~mask) | int64_t(truncated_pn & uint64_t(mask));
  // The second conditions keep the result within 0 to 2^62 - 1 when the window is moved up or
  // down.
  if (candidate <= expected - hwin && candidate < (int64_t{1} << 62) - win) return candidate + win;
  if (candidate > expected + hwin && candidate >= win) return candidate - win;
  return candidate;
}

}  // namespace quarl::quic::wire
