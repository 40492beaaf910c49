#pragma once

// What both TLS connections (libssl's and our own TLS 1.3 client) do alike around the stream
// underneath: read what it has for the record layer, and let one caller run the handshake while
// the others wait for it.

#include "common/buf/multi_buffer.h"
#include "common/errors/errors.h"
#include "common/sync/wait_queue.h"

#include <boost/asio/awaitable.hpp>

#include <atomic>
#include <optional>

namespace quarl::buf {
class Conn;
class Reader;
}  // namespace quarl::buf

namespace quarl::security {

// One read from `inner` (a vectored read through `inner_reader` when the stream is one). The end
// of the stream is not an error: it sets `eof` and yields nothing, as does every read after it.
boost::asio::awaitable<Result<buf::MultiBuffer>> ReadInner(buf::Conn& inner,
                                                           buf::Reader* inner_reader, bool& eof);

// Who runs a connection's handshake and how it ended.
struct HandshakeGate {
  bool running = false;  // guarded by the connection's wait queue, as are the two below
  bool done = false;
  Error err;
  // Set once the handshake has succeeded: the data path's check without the lock.
  std::atomic<bool> established{false};

  bool Established() const { return established.load(std::memory_order_acquire); }
};

// Nothing when the caller is to run the handshake (and then end it with EndHandshake); else how
// the handshake ended, after waiting for the one under way.
boost::asio::awaitable<std::optional<Error>> JoinHandshake(HandshakeGate& gate,
                                                           sync::WaitQueue& wait);
// Records how the handshake ended and wakes those waiting for it.
void EndHandshake(HandshakeGate& gate, sync::WaitQueue& wait, const Error& err);

}  // namespace quarl::security
