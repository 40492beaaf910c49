/*
 * Holds the wire layer's shared error values, their mapping to close codes and the whole-buffer
 * varint decoder. Each error is a function-local static, built on the first call, so static
 * initialisers elsewhere can use it in any order.
 */
#include "transport/quic/wire/wire.h"

namespace quarl::quic::wire {

const Error& ErrTruncated() {
  static const Error e = errors::New("quic: truncated");
  return e;
}

const Error& ErrFrameEncoding() {
  static const Error e = errors::New("quic: frame encoding error");
  return e;
}

const Error& ErrTransportParameter() {
  static const Error e = errors::New("quic: transport parameter error");
  return e;
}

const Error& ErrProtocolViolation() {
  static const Error e = errors::New("quic: protocol violation");
  return e;
}

const Error& ErrBufferTooSmall() {
  static const Error e = errors::New("quic: buffer too small");
  return e;
}

// Errors are matched by comparison with the shared values, so a new one falls through to
// kInternalError until it gets a line here.
TransportCode TransportCodeOf(const Error& err) {
  if (!err) return TransportCode::kNoError;
  if (err == ErrTruncated() || err == ErrFrameEncoding()) return TransportCode::kFrameEncodingError;
  if (err == ErrTransportParameter()) return TransportCode::kTransportParameterError;
  if (err == ErrProtocolViolation()) return TransportCode::kProtocolViolation;
  return TransportCode::kInternalError;
}

Result<uint64_t> DecodeVarint(Bytes b) {
  Reader r(b);
  uint64_t v;
  if (!r.ReadVarint(v)) return Err(ErrTruncated());
  // Leftover bytes are an error: 2500 reads as 37 with one byte remaining.
  if (!r.Empty()) return Err(ErrFrameEncoding());
  return v;
}

}  // namespace quarl::quic::wire
