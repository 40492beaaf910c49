#pragma once

// One request and its response as the XHTTP handler sees them, whichever HTTP version carries
// them: the HTTP/2 server gives one per stream, the HTTP/1.1 server one per request of a
// connection. The handler is written once against this.
//
// Threads: ReadBody, Respond and WriteBody may be called from any thread, one call of each kind
// at a time (a body read and a body write may be pending together). OnGone's callback runs on
// whichever thread notices that the client went away.

#include <boost/asio/awaitable.hpp>

#include <functional>
#include <optional>
#include <string>

#include "common/buf/multi_buffer.h"
#include "common/errors/errors.h"
#include "common/http2/http2.h"
#include "common/net/address.h"

namespace quarl::splithttp {

struct RequestInfo {
  std::string method;
  std::string host;    // the request's host, perhaps with a port
  std::string target;  // path and query
  std::optional<std::string> referer;
  std::optional<std::string> forwarded_for;  // the first X-Forwarded-For value
  net::Destination peer;                     // the socket's remote address
};

class Exchange {
 public:
  virtual ~Exchange() = default;
  virtual const RequestInfo& Info() const = 0;
  // The request body as it arrives; errors::Eof() after its end.
  virtual boost::asio::awaitable<Result<buf::MultiBuffer>> ReadBody() = 0;
  // Sends the status line and headers (names in any case). With `end` the response has no body;
  // otherwise the body streams, each write sent at once.
  virtual boost::asio::awaitable<Error> Respond(int status, const http2::Headers& headers,
                                                bool end) = 0;
  virtual boost::asio::awaitable<Error> WriteBody(buf::MultiBuffer mb) = 0;
  // Runs `fn` once the client has gone (its stream or its connection ended); at once when it has
  // already gone. At most one callback is kept.
  virtual void OnGone(std::function<void()> fn) = 0;
};

}  // namespace quarl::splithttp
