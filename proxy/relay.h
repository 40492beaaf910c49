#pragma once

// The relays every outbound runs once a flow is established. The left side is the flow the
// dispatcher handed over (the user's side), the right side the connection to the remote server;
// "up" is left to right.

#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <cstdint>
#include <utility>

#include "common/buf/io.h"
#include "common/clock/clock.h"
#include "common/context/context.h"
#include "common/errors/errors.h"
#include "common/udp/packet.h"

namespace quarl::proxy {

// Copies both ways at once. A side that finishes sending has the other side's write half closed,
// so a half-close travels through. Returns none once both directions ended normally; the first
// direction error (errors::LeftToRightError / RightToLeftError around the cause) as soon as it
// happens; or ctx's error and cause joined when ctx ends first. The directions borrow the
// streams; the caller closes the connections after the call in every case.
boost::asio::awaitable<Error> Relay(Context ctx, buf::Reader& left_reader, buf::Writer& left_writer,
                                    buf::Reader& right_reader, buf::Writer& right_writer);

// Moves packets both ways until either side fails; the end of a stream counts as a failure, so the
// result is always an error.
boost::asio::awaitable<Error> RelayUDPPacketConn(Context ctx, udp::PacketReaderWriter& left,
                                                 udp::PacketReaderWriter& right);

// Whether a flow ended because the server's side broke mid-stream: the relay's downlink failed
// other than by writing to the application (a reset, a record that failed authentication or was
// cut short, a reset HTTP/2 stream). The application's connection then ends with a reset rather
// than an end of stream, so that it cannot take what it got for the whole.
bool DownlinkBroken(const Error& err);

// Makes the next close of the kernel TCP socket `fd` send a reset (SO_LINGER with no time).
void ResetOnClose(int fd);

// Whether KIVO_ENABLE_SPLICE switches kernel copies on ("1", "on", "yes", "true", trimmed, any
// case). The environment is read at the first call; later changes to it count only after
// ReloadSpliceSwitch.
bool UseSpliceCopy();

// Reads KIVO_ENABLE_SPLICE again and returns the new answer of UseSpliceCopy. For code (tests) that
// changes the environment after the first relay has run.
bool ReloadSpliceSwitch();

// One direction of a relay that hands over to a pull from the raw reader once every layer of the
// reader and writer stacks can be peeled off; between two kernel TCP sockets the pull runs as
// splice(2) through a pipe. Until then chunks pass through the full stacks. The end of the source
// is success.
boost::asio::awaitable<Error> SpliceCopy(Context ctx, buf::Reader& reader, buf::Writer& writer,
                                         bool up);

// How splice(2) paces a fast source: once a wake-up has found kSpliceFastRun bytes or more, the
// next wait asks the kernel to wake it only when kSpliceBatch bytes are there (the socket's
// SO_RCVLOWAT; less where a quarter of its receive buffer is less), for at most kSpliceBatchWait,
// so that a sender writing small pieces costs one wake-up per batch rather than one per piece.
// A wake-up costs about as much as splicing a hundred KiB, so the batch is what a flow of 500 MB/s
// brings within the wait; a slower flow is woken when the wait runs out, with what it brought. The
// wait is what a burst's tail may be held: 4 ms is below one round trip to nearly any server a
// proxy reaches, and a flow held that long loses no pace, since the window keeps the sender going
// while the bytes queue.
inline constexpr int kSpliceFastRun = 32 << 10;
inline constexpr int kSpliceBatch = 2 << 20;
inline constexpr clock::Duration kSpliceBatchWait = std::chrono::milliseconds(4);

}  // namespace quarl::proxy
