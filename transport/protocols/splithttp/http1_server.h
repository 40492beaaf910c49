#pragma once

// The HTTP/1.1 side of the XHTTP server: the requests of one connection, one after another
// (keep-alive), each handed to the handler as an Exchange. Request bodies, sized or chunked, are
// read as they arrive while the response streams (chunked), which a stream-one upload needs.
//
// Every read and write of the connection runs on the serving task's executor (which must be
// serial); the handler's body reads and writes reach it through bounded pipes, so the core may
// drive them from any thread. While a request's body is still arriving the connection is read
// for it; once it has ended the connection is read on, so that a client that goes away ends its
// request (OnGone) and the bytes of its next request are kept.

#include <boost/asio/awaitable.hpp>

#include <cstddef>
#include <functional>
#include <memory>
#include <vector>

#include "common/buf/io.h"
#include "common/clock/clock.h"
#include "transport/protocols/splithttp/exchange.h"

namespace quarl::splithttp {

// A request head must be complete this long after its first byte (the first request's: after
// the connection came).
inline constexpr clock::Duration kHeaderTimeout = std::chrono::seconds(4);
// A handler that ends before the request body does leaves the connection reusable only when the
// rest of the body (at most this much) arrives within kHeaderTimeout; otherwise it is closed.
inline constexpr size_t kMaxDrainBytes = 256 * 1024;

using ExchangeHandler = std::function<boost::asio::awaitable<void>(std::shared_ptr<Exchange>)>;

// Serves until the connection ends, a request asks to close it, or a request is malformed (then
// answered 400, or 431 for a head over kMaxHeaderBytes, and closed). `first` holds bytes already
// read from `conn`; the first head must be complete by `head_deadline`. The connection is closed
// on return; the error tells why serving ended (none for an orderly end).
boost::asio::awaitable<Error> ServeHttp1(std::shared_ptr<buf::Conn> conn, ExchangeHandler handler,
                                         std::vector<std::byte> first,
                                         clock::TimePoint head_deadline);

}  // namespace quarl::splithttp
