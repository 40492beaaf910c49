#pragma once

// The data block behind a frame's metadata (a 2-byte length, then that many bytes), as both ends
// read it: copied on to a sub-session, or dropped.

#include <boost/asio/awaitable.hpp>

#include "common/buf/io.h"
#include "common/buf/reader.h"
#include "common/errors/errors.h"

namespace quarl::mux {

struct BlockResult {
  Error read;   // reading the stream failed: the stream is broken
  Error write;  // handing the data on failed: the rest of the block was dropped
};

// Reads one data block and writes it to `w` as it comes; once a write fails (or without `w`) the
// rest is read and dropped. With `whole` the block goes on as one buffer (a datagram).
boost::asio::awaitable<BlockResult> CopyBlock(buf::BufferedReader& r, buf::Writer* w, bool whole);

// Reads one data block and drops it.
boost::asio::awaitable<Error> DiscardBlock(buf::BufferedReader& r);

}  // namespace quarl::mux
