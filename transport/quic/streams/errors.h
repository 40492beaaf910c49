#pragma once

// The errors of the stream layer. Those a peer causes close the connection with the transport
// code `CodeOf` gives; the local stream-limit error only fails the one open.

#include "common/errors/errors.h"
#include "transport/quic/wire/wire.h"

namespace quarl::quic::streams {

// "quic: flow control error": the peer sent beyond a window we gave it.
const Error& ErrFlowControl();
// "quic: stream limit error": the peer opened a stream beyond the limit we gave it.
const Error& ErrStreamLimit();
// "quic: final size error": a final size that moved, or data beyond it.
const Error& ErrFinalSize();
// "quic: stream state error": a frame for a stream in a state or direction that cannot take it.
const Error& ErrStreamState();
// "quic: too many open streams": opening a stream without waiting while the peer's limit is
// reached. Nothing is sent; the caller may wait for MAX_STREAMS instead.
const Error& ErrTooManyOpenStreams();

// The transport error code a connection closes with for one of these errors (INTERNAL_ERROR for
// any other).
wire::TransportCode CodeOf(const Error& err);

}  // namespace quarl::quic::streams
