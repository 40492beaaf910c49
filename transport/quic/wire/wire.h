#pragma once

// The QUIC v1 wire layer's ground: variable-length integers, connection identifiers, a bounds-
// checked reader and writer over caller-owned bytes, and the transport error codes that a decoder
// reports. Nothing here allocates or throws; every decoder of the layer reads through `Reader`, so
// hostile bytes end in an error value.
//
// Error values carry the transport error code a receiver closes the connection with
// (`TransportCodeOf`), so the connection core turns any decoder failure into CONNECTION_CLOSE
// without a table of its own.

#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <span>
#include <string_view>

#include "common/errors/errors.h"

namespace quarl::quic::wire {

using Bytes = std::span<const uint8_t>;
using MutableBytes = std::span<uint8_t>;

// The project's buffers hold std::byte; the codecs read and write octets.
inline Bytes AsOctets(std::span<const std::byte> b) {
  return {reinterpret_cast<const uint8_t*>(b.data()), b.size()};
}
inline MutableBytes AsOctets(std::span<std::byte> b) {
  return {reinterpret_cast<uint8_t*>(b.data()), b.size()};
}

// The largest value a variable-length integer holds (2^62 - 1).
inline constexpr uint64_t kMaxVarint = (uint64_t{1} << 62) - 1;
inline constexpr uint32_t kVersion1 = 0x00000001;
// Connection identifiers of version 1 are at most 20 bytes; the invariants allow 255 in long
// headers of other versions, which only Version Negotiation needs to echo.
inline constexpr size_t kMaxConnectionIdLen = 20;

// The bytes a variable-length integer of this value takes (1, 2, 4 or 8), or 0 beyond kMaxVarint.
constexpr size_t VarintLen(uint64_t v) {
  if (v < (uint64_t{1} << 6)) return 1;
  if (v < (uint64_t{1} << 14)) return 2;
  if (v < (uint64_t{1} << 30)) return 4;
  if (v <= kMaxVarint) return 8;
  return 0;
}

// Transport error codes (the ones the wire layer and the connection core raise).
enum class TransportCode : uint64_t {
  kNoError = 0x00,
  kInternalError = 0x01,
  kConnectionRefused = 0x02,
  kFlowControlError = 0x03,
  kStreamLimitError = 0x04,
  kStreamStateError = 0x05,
  kFinalSizeError = 0x06,
  kFrameEncodingError = 0x07,
  kTransportParameterError = 0x08,
  kConnectionIdLimitError = 0x09,
  kProtocolViolation = 0x0a,
  kInvalidToken = 0x0b,
  kApplicationError = 0x0c,
  kCryptoBufferExceeded = 0x0d,
  kKeyUpdateError = 0x0e,
  kAeadLimitReached = 0x0f,
  kNoViablePath = 0x10,
  // 0x0100 + TLS alert.
  kCryptoErrorBase = 0x0100,
};

// "quic: truncated": the bytes end inside a field (a packet header, a frame, a parameter).
const Error& ErrTruncated();
// "quic: frame encoding error": a frame that is malformed beyond truncation.
const Error& ErrFrameEncoding();
// "quic: transport parameter error": a parameter block that is malformed, repeated or out of range.
const Error& ErrTransportParameter();
// "quic: protocol violation": a header or frame that breaks the protocol's rules (a reserved
// value, a frame type that does not exist, a connection identifier too long).
const Error& ErrProtocolViolation();
// "quic: buffer too small": an encoder's destination cannot take the encoding.
const Error& ErrBufferTooSmall();
// The transport error code to close the connection with for an error of this layer (of
// `ErrTruncated` and `ErrFrameEncoding` FRAME_ENCODING_ERROR, and so on); INTERNAL_ERROR for any
// other error.
TransportCode TransportCodeOf(const Error& err);

// A connection identifier: up to 20 bytes held by value (zero-length identifiers are valid).
class ConnectionId {
 public:
  ConnectionId() = default;
  // The first min(len, 20) bytes of `b`; use `FromBytes` to refuse longer ones.
  explicit ConnectionId(Bytes b) : len_(uint8_t(std::min(b.size(), kMaxConnectionIdLen))) {
    std::copy_n(b.data(), len_, bytes_.data());
  }
  static Result<ConnectionId> FromBytes(Bytes b) {
    if (b.size() > kMaxConnectionIdLen) return Err(ErrProtocolViolation());
    return ConnectionId(b);
  }
  Bytes Span() const { return Bytes(bytes_.data(), len_); }
  const uint8_t* data() const { return bytes_.data(); }
  size_t size() const { return len_; }
  bool empty() const { return len_ == 0; }
  friend bool operator==(const ConnectionId& a, const ConnectionId& b) {
    return a.len_ == b.len_ && std::memcmp(a.bytes_.data(), b.bytes_.data(), a.len_) == 0;
  }

 private:
  std::array<uint8_t, kMaxConnectionIdLen> bytes_{};
  uint8_t len_ = 0;
};

// Reads fields off the front of a byte span. Every read checks the remaining length; on failure it
// returns false and leaves the position where it was.
class Reader {
 public:
  explicit Reader(Bytes b) : b_(b) {}
  size_t Remaining() const { return b_.size() - pos_; }
  size_t Position() const { return pos_; }
  bool Empty() const { return pos_ == b_.size(); }
  Bytes Rest() const { return b_.subspan(pos_); }
  const uint8_t* Peek() const { return b_.data() + pos_; }

  bool ReadU8(uint8_t& v) {
    if (Remaining() < 1) return false;
    v = b_[pos_++];
    return true;
  }
  bool ReadUint(size_t n, uint64_t& v) {  // big-endian, n <= 8
    if (Remaining() < n) return false;
    uint64_t x = 0;
    for (size_t i = 0; i < n; ++i) x = x << 8 | b_[pos_ + i];
    pos_ += n;
    v = x;
    return true;
  }
  bool ReadU32(uint32_t& v) {
    uint64_t x;
    if (!ReadUint(4, x)) return false;
    v = uint32_t(x);
    return true;
  }
  bool ReadVarint(uint64_t& v) {
    if (Remaining() < 1) return false;
    size_t n = size_t{1} << (b_[pos_] >> 6);
    if (Remaining() < n) return false;
    uint64_t x = b_[pos_] & 0x3f;
    for (size_t i = 1; i < n; ++i) x = x << 8 | b_[pos_ + i];
    pos_ += n;
    v = x;
    return true;
  }
  bool ReadBytes(size_t n, Bytes& out) {
    if (Remaining() < n) return false;
    out = b_.subspan(pos_, n);
    pos_ += n;
    return true;
  }
  // A length-prefixed (varint) run of bytes.
  bool ReadVarintBytes(Bytes& out) {
    size_t start = pos_;
    uint64_t n;
    if (!ReadVarint(n)) return false;
    if (n > Remaining()) {
      pos_ = start;
      return false;
    }
    return ReadBytes(size_t(n), out);
  }
  bool Skip(size_t n) {
    if (Remaining() < n) return false;
    pos_ += n;
    return true;
  }

 private:
  Bytes b_;
  size_t pos_ = 0;
};

// Writes fields into caller-owned bytes. A write that does not fit sets `Overflowed` and writes
// nothing further; callers check once at the end.
class Writer {
 public:
  explicit Writer(MutableBytes b) : b_(b) {}
  size_t Written() const { return pos_; }
  size_t Remaining() const { return b_.size() - pos_; }
  bool Overflowed() const { return overflow_; }
  MutableBytes Data() const { return b_.first(pos_); }
  uint8_t* Cursor() { return b_.data() + pos_; }

  void PutU8(uint8_t v) {
    if (!Room(1)) return;
    b_[pos_++] = v;
  }
  void PutUint(uint64_t v, size_t n) {  // big-endian, the low n bytes
    if (!Room(n)) return;
    for (size_t i = 0; i < n; ++i) b_[pos_ + i] = uint8_t(v >> (8 * (n - 1 - i)));
    pos_ += n;
  }
  void PutU32(uint32_t v) { PutUint(v, 4); }
  // A varint in its shortest form; values beyond kMaxVarint set the overflow flag.
  void PutVarint(uint64_t v) { PutVarintLen(v, VarintLen(v)); }
  // A varint in exactly `len` bytes (1, 2, 4 or 8), as a Length field that is filled in later
  // needs; a value that does not fit sets the overflow flag.
  void PutVarintLen(uint64_t v, size_t len) {
    static constexpr uint8_t kPrefix[9] = {0, 0x00, 0x40, 0, 0x80, 0, 0, 0, 0xc0};
    bool valid_len = len == 1 || len == 2 || len == 4 || len == 8;
    if (!valid_len || VarintLen(v) == 0 || VarintLen(v) > len) {
      overflow_ = true;
      return;
    }
    if (!Room(len)) return;
    PutUint(v, len);
    b_[pos_ - len] |= kPrefix[len];
  }
  void PutBytes(Bytes v) {
    if (!Room(v.size())) return;
    if (!v.empty()) std::memcpy(b_.data() + pos_, v.data(), v.size());
    pos_ += v.size();
  }
  void PutVarintBytes(Bytes v) {
    PutVarint(v.size());
    PutBytes(v);
  }
  void PutZeros(size_t n) {
    if (!Room(n)) return;
    std::memset(b_.data() + pos_, 0, n);
    pos_ += n;
  }

 private:
  bool Room(size_t n) {
    if (overflow_ || Remaining() < n) {
      overflow_ = true;
      return false;
    }
    return true;
  }
  MutableBytes b_;
  size_t pos_ = 0;
  bool overflow_ = false;
};

// A whole varint from `b` (exactly one, no bytes after it), for tables and parameters.
Result<uint64_t> DecodeVarint(Bytes b);

}  // namespace quarl::quic::wire
