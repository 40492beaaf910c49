/*
 * Keeps one shared instance of each stream-layer error, built on the first call as a
 * function-local static, and lets CodeOf match an error against them with errors::Is to choose the
 * code that closes the connection.
 */
#include "transport/quic/streams/errors.h"

namespace quarl::quic::streams {

const Error& ErrFlowControl() {
  static const Error e = errors::New("quic: flow control error");
  return e;
}
const Error& ErrStreamLimit() {
  static const Error e = errors::New("quic: stream limit error");
  return e;
}
const Error& ErrFinalSize() {
  static const Error e = errors::New("quic: final size error");
  return e;
}
const Error& ErrStreamState() {
  static const Error e = errors::New("quic: stream state error");
  return e;
}
const Error& ErrTooManyOpenStreams() {
  static const Error e = errors::New("quic: too many open streams");
  return e;
}

wire::TransportCode CodeOf(const Error& err) {
  if (errors::Is(err, ErrFlowControl())) return wire::TransportCode::kFlowControlError;
  if (errors::Is(err, ErrStreamLimit())) return wire::TransportCode::kStreamLimitError;
  if (errors::Is(err, ErrFinalSize())) return wire::TransportCode::kFinalSizeError;
  if (errors::Is(err, ErrStreamState())) return wire::TransportCode::kStreamStateError;
  // ErrTooManyOpenStreams has no test above, so it ends up here as well.
  return wire::TransportCode::kInternalError;
}

}  // namespace quarl::quic::streams
