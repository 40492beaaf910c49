#pragma once

// The frames of QUIC v1 and DATAGRAM, each as a plain struct; `Frame` is their variant.
// Decoded frames refer to the packet's bytes (CRYPTO, STREAM, NEW_TOKEN, DATAGRAM data and the
// close reason are spans into the payload), so a decoded frame lives as long as its packet.
//
// `DecodeFrame` reads one frame (a run of PADDING bytes is one `Padding` frame);
// `EncodeFrame` writes one, and `FrameSize` tells its length beforehand so a packet packer can
// fit frames without trial writes. `FrameAllowedIn` is the table of which frames each packet type
// may carry.

#include <cstddef>
#include <cstdint>
#include <variant>
#include <vector>

#include "transport/quic/wire/header.h"
#include "transport/quic/wire/wire.h"

namespace quarl::quic::wire {

enum class FrameType : uint64_t {
  kPadding = 0x00,
  kPing = 0x01,
  kAck = 0x02,
  kAckEcn = 0x03,
  kResetStream = 0x04,
  kStopSending = 0x05,
  kCrypto = 0x06,
  kNewToken = 0x07,
  kStream = 0x08,  // 0x08..0x0f: with the OFF (0x04), LEN (0x02) and FIN (0x01) bits
  kMaxData = 0x10,
  kMaxStreamData = 0x11,
  kMaxStreamsBidi = 0x12,
  kMaxStreamsUni = 0x13,
  kDataBlocked = 0x14,
  kStreamDataBlocked = 0x15,
  kStreamsBlockedBidi = 0x16,
  kStreamsBlockedUni = 0x17,
  kNewConnectionId = 0x18,
  kRetireConnectionId = 0x19,
  kPathChallenge = 0x1a,
  kPathResponse = 0x1b,
  kConnectionCloseTransport = 0x1c,
  kConnectionCloseApplication = 0x1d,
  kHandshakeDone = 0x1e,
  kDatagram = 0x30,  // 0x30 without a length, 0x31 with one
  kDatagramWithLength = 0x31,
};

struct Padding {
  size_t count = 1;  // consecutive PADDING bytes
};
struct Ping {};

// One acknowledged range, both ends included.
struct AckRange {
  uint64_t smallest = 0;
  uint64_t largest = 0;
  friend bool operator==(const AckRange&, const AckRange&) = default;
};
struct EcnCounts {
  uint64_t ect0 = 0, ect1 = 0, ce = 0;
  friend bool operator==(const EcnCounts&, const EcnCounts&) = default;
};
struct Ack {
  // Descending and disjoint, with gaps of at least one packet between them (as on the wire):
  // ranges[0] holds the largest acknowledged packet. Never empty in a decoded frame.
  std::vector<AckRange> ranges;
  uint64_t ack_delay = 0;  // as encoded: scaled down by the sender's ack_delay_exponent
  bool has_ecn = false;
  EcnCounts ecn;
  uint64_t Largest() const { return ranges.empty() ? 0 : ranges.front().largest; }
};
struct ResetStream {
  uint64_t stream_id = 0;
  uint64_t error_code = 0;
  uint64_t final_size = 0;
};
struct StopSending {
  uint64_t stream_id = 0;
  uint64_t error_code = 0;
};
struct Crypto {
  uint64_t offset = 0;
  Bytes data;
};
struct NewToken {
  Bytes token;  // never empty
};
struct Stream {
  uint64_t stream_id = 0;
  uint64_t offset = 0;
  Bytes data;
  bool fin = false;
  // Encoding only: write the Length field. Without it the data runs to the end of the packet, so
  // only a packet's last frame may leave it out. Decoding sets it as it was on the wire.
  bool has_length = true;
};
struct MaxData {
  uint64_t maximum = 0;
};
struct MaxStreamData {
  uint64_t stream_id = 0;
  uint64_t maximum = 0;
};
struct MaxStreams {
  bool bidi = true;
  uint64_t maximum = 0;  // at most 2^60
};
struct DataBlocked {
  uint64_t limit = 0;
};
struct StreamDataBlocked {
  uint64_t stream_id = 0;
  uint64_t limit = 0;
};
struct StreamsBlocked {
  bool bidi = true;
  uint64_t limit = 0;  // at most 2^60
};
struct NewConnectionId {
  uint64_t sequence = 0;
  uint64_t retire_prior_to = 0;  // never above `sequence`
  ConnectionId cid;              // 1 to 20 bytes
  std::array<uint8_t, 16> reset_token{};
};
struct RetireConnectionId {
  uint64_t sequence = 0;
};
struct PathChallenge {
  std::array<uint8_t, 8> data{};
};
struct PathResponse {
  std::array<uint8_t, 8> data{};
};
struct ConnectionClose {
  bool application = false;  // 0x1d: an application error code, no frame type
  uint64_t error_code = 0;
  uint64_t frame_type = 0;  // transport closes only: the frame that caused it, 0 when none
  Bytes reason;             // UTF-8 text, not checked here
};
struct HandshakeDone {};
struct Datagram {
  Bytes data;
  bool has_length = true;  // as for Stream
};

using Frame = std::variant<Padding, Ping, Ack, ResetStream, StopSending, Crypto, NewToken, Stream,
                           MaxData, MaxStreamData, MaxStreams, DataBlocked, StreamDataBlocked,
                           StreamsBlocked, NewConnectionId, RetireConnectionId, PathChallenge,
                           PathResponse, ConnectionClose, HandshakeDone, Datagram>;

// The largest count of ACK ranges a decoded ACK frame may hold; a frame with more is refused
// (FRAME_ENCODING_ERROR) rather than allocated, since each range costs the sender two bytes and
// us a vector entry.
inline constexpr size_t kMaxAckRanges = 256;
// Stream identifiers, offsets and stream counts are bounded by the protocol.
inline constexpr uint64_t kMaxStreamCount = uint64_t{1} << 60;

// Reads one frame from `r`. On failure `r` is left anywhere, and the error is one of this layer's
// (`TransportCodeOf` gives the close code); `frame_type`, when not null, receives the type of the
// frame that failed (or the one read).
Result<Frame> DecodeFrame(Reader& r, uint64_t* frame_type = nullptr);

// The type byte (or varint) the frame is written with.
uint64_t FrameTypeOf(const Frame& f);
// The encoded length of `f`.
size_t FrameSize(const Frame& f);
// Writes `f`; a frame that breaks the encoding rules (an empty ACK, a connection identifier of 0
// bytes, an offset beyond 2^62) gives ErrFrameEncoding, one that does not fit ErrBufferTooSmall.
Error EncodeFrame(Writer& w, const Frame& f);

// Whether a frame of this type may travel in this packet type (0-RTT and 1-RTT are told apart;
// Retry and Version Negotiation carry none).
bool FrameAllowedIn(uint64_t frame_type, PacketType packet);
// Whether receiving the frame asks for an acknowledgement (all but ACK, PADDING and
// CONNECTION_CLOSE).
bool AckEliciting(uint64_t frame_type);

// What a packet's payload held, for acknowledgement and loss bookkeeping.
struct PayloadSummary {
  size_t frames = 0;
  bool ack_eliciting = false;
  // The type of the frame that failed, when the walk failed.
  uint64_t failed_frame_type = 0;
};
// Decodes every frame of a decrypted payload in order and hands each to `fn` (an `Error(Frame&&)`
// callable; an error from it ends the walk and is returned). A payload without frames and a frame
// its packet type may not carry are PROTOCOL_VIOLATION (ErrProtocolViolation); decoding errors are
// the decoder's.
template <class Fn>
Error ForEachFrame(Bytes payload, PacketType packet, Fn&& fn, PayloadSummary* summary = nullptr) {
  PayloadSummary local;
  PayloadSummary& s = summary ? *summary : local;
  s = {};
  if (payload.empty()) return ErrProtocolViolation();
  Reader r(payload);
  while (!r.Empty()) {
    uint64_t type = 0;
    auto f = DecodeFrame(r, &type);
    if (!f) {
      s.failed_frame_type = type;
      return f.error();
    }
    if (!FrameAllowedIn(type, packet)) {
      s.failed_frame_type = type;
      return ErrProtocolViolation();
    }
    ++s.frames;
    s.ack_eliciting = s.ack_eliciting || AckEliciting(type);
    if (Error e = fn(std::move(*f))) {
      s.failed_frame_type = type;
      return e;
    }
  }
  return {};
}

}  // namespace quarl::quic::wire
