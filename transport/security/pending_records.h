#pragma once

// What a secured connection has sealed and not yet written, and the one flush that writes it. Both
// TLS connections (libssl's and our own TLS 1.3 client) seal records from several callers (data,
// alerts, handshake replies) while at most one coroutine may write to the stream underneath.

#include "common/buf/multi_buffer.h"
#include "common/errors/errors.h"
#include "common/sync/wait_queue.h"

#include <boost/asio/awaitable.hpp>

namespace quarl::buf {
class Conn;
class Writer;
}  // namespace quarl::buf

namespace quarl::security {

struct PendingRecords {
  buf::MultiBuffer records;  // sealed, in the order they must leave
  bool writing = false;      // a flush is under way; guarded by the connection's wait queue
  Error err;                 // the first write error; every later flush returns it
};

// Writes what `pending` holds to `inner` (whole buffers through `inner_writer` when the stream
// takes them). A caller that finds a flush under way waits on `wait` for it to end, then writes
// what was sealed meanwhile; records sealed during the write go out in the same flush. Ends with
// the first write error, which sticks.
boost::asio::awaitable<Error> FlushRecords(PendingRecords& pending, sync::WaitQueue& wait,
                                           buf::Conn& inner, buf::Writer* inner_writer);

}  // namespace quarl::security
