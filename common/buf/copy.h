#pragma once

// The copy loop of every relay, and the one-read copy used to send a first payload early.

#include <boost/asio/awaitable.hpp>

#include <span>

#include "common/buf/io.h"

namespace quarl::buf {

// Reads MultiBuffers from `r` until it fails; each one holding data is shown to every handler in
// order and then written to `w`. The end of the stream is success; a read failure gives an
// errors::ReadError ("readError: " and the cause's text), a write failure an errors::WriteError
// ("writeError: " and the cause's text); both unwrap to their cause.
boost::asio::awaitable<Error> Copy(Reader& r, Writer& w,
                                   std::span<DataHandler* const> handlers = {});

// The errors Copy returns, for code that wraps failures the same way.
Error NewReadError(Error cause);
Error NewWriteError(Error cause);

// Copies at most one read from `r` to `w`, waiting at most `timeout`:
// - a TimeoutReader reads once with the time-out; data is written and the write's error returned,
//   no data returns the read's error;
// - a reader that takes read deadlines gets now + timeout ("failed to set read deadline: %w"),
//   reads once and has the deadline cleared; data is written; a time-out (ErrTimeout() in the
//   error's chain; its text alone does not count) is success with nothing written;
// - any other reader gives ErrNotTimeoutReader() without reading.
boost::asio::awaitable<Error> CopyOnceTimeout(Reader& r, Writer& w, clock::Duration timeout);

// "not a TimeoutReader".
const Error& ErrNotTimeoutReader();

}  // namespace quarl::buf
