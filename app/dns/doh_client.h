#pragma once

// The HTTPS client of a DNS-over-HTTPS server: POST requests over pooled connections that come
// from a dial function (the server dials them through the core's dispatcher). Every connection
// offers HTTP/2 by ALPN and falls back to HTTP/1.1 with keep-alive when the server does not take
// it; an HTTP/2 connection carries parallel requests, an HTTP/1.1 one a request at a time.
//
// A reply body is bounded by the largest DNS message: a longer or endless body ends the request
// with an error instead of growing a buffer, and the connection it came on is dropped.
//
// Ownership: make it with `New`. Connections are the client's; `Close` ends them all and every
// request on them. The connections' flows run under a context of the client's own, so that a
// pooled connection outlives the request that dialled it; the request's context bounds only the
// dial and handshake it waits for, and the exchange itself.

#include <boost/asio/awaitable.hpp>

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <span>
#include <string>
#include <vector>

#include "app/util/http_client.h"
#include "common/buf/io.h"
#include "common/clock/clock.h"
#include "common/context/context.h"
#include "common/errors/errors.h"

namespace quarl::tls {
class Config;
}  // namespace quarl::tls

namespace quarl::dns {

// The largest DNS message, and so the largest reply body read.
inline constexpr size_t kMaxDohBody = 65535;

struct DohClientLimits {
  // Idle connections kept in all; beyond it the longest idle one goes.
  size_t max_idle_conns = 30;
  // An idle connection is closed once it has been idle this long.
  clock::Duration idle_timeout = std::chrono::seconds(90);
  clock::Duration tls_handshake_timeout = std::chrono::seconds(30);
  // One request from its dial to the end of its reply body.
  clock::Duration exchange_timeout = std::chrono::seconds(60);
};

struct DohHttpResponse {
  int status = 0;
  // At most kMaxDohBody bytes.
  std::vector<uint8_t> body;
};

class DohHttpClient : public std::enable_shared_from_this<DohHttpClient> {
 public:
  // Opens a connection to "host:port" under `ctx`, which lives as long as the connection.
  using DialFunc = std::function<boost::asio::awaitable<Result<std::shared_ptr<buf::Conn>>>(
      Context ctx, std::string addr)>;

  // `tls` null: the platform's roots, with the URL's host as the name sent and verified.
  static std::shared_ptr<DohHttpClient> New(DialFunc dial, std::shared_ptr<const tls::Config> tls,
                                            DohClientLimits limits = {});
  ~DohHttpClient();

  // POSTs `body` to `url` with the DNS message type as its Accept and Content-Type. A response of
  // any status comes back with its body; transport failures, a body beyond kMaxDohBody and the end
  // of `ctx` or of the exchange limit are errors reading "Post \"<url>\": <cause>".
  boost::asio::awaitable<Result<DohHttpResponse>> Post(Context ctx, const util::Url& url,
                                                       std::span<const std::byte> body);

  // Closes the connections idle for the idle limit or longer (the server's cleaner calls it).
  void CloseIdle();
  // Ends every connection; later requests dial again.
  void Close();

  // Open connections, and those of them idle now (for tests).
  size_t Connections() const;
  size_t IdleConnections() const;

  struct Pool;

 private:
  DohHttpClient(DialFunc dial, std::shared_ptr<const tls::Config> tls, DohClientLimits limits);

  const DialFunc dial_;
  const std::shared_ptr<const tls::Config> tls_;
  const DohClientLimits limits_;
  std::shared_ptr<Pool> pool_;
  // The connections' flows end with it.
  Context life_;
  context::CancelFunc end_life_;
};

}  // namespace quarl::dns
