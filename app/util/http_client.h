#pragma once

// An HTTP/1.1 client whose connections come from a dial function, so that requests can run through
// an outbound handler (HandlerToHttpClient); HTTPS is spoken end to end with the real server over
// whatever the dial function returns, with the server's certificate verified against the system's
// roots.
//
// Each request opens its own connection and asks the server to close it afterwards: the probes
// built on this client must never share a connection, and nothing is kept between requests.

#include <boost/asio/awaitable.hpp>

#include <cstdint>
#include <functional>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "common/buf/io.h"
#include "common/clock/clock.h"
#include "common/context/context.h"
#include "common/errors/errors.h"
#include "i/handler.h"

namespace quarl::util {

// An absolute http or https URL, split.
struct Url {
  std::string text;    // as given
  std::string scheme;  // lower case
  std::string host;    // without brackets
  uint16_t port = 0;   // the scheme's default when the URL has none
  bool explicit_port = false;
  std::string target;  // path and query, at least "/"

  // "host:port", with brackets around an IPv6 host.
  std::string Address() const;
  // The Host header: the host, with the port only when the URL named one.
  std::string HostHeader() const;
};

// Fails on text that is no URL: control characters or spaces, no "scheme://", an unterminated
// IPv6 literal or a port that is no number up to 65535. The scheme is checked only when sent.
Result<Url> ParseUrl(std::string_view text);

// A request bound to a context: its end (cancel or deadline) ends the request and the reading of
// its body.
struct HttpRequest {
  Context ctx;
  std::string method;
  Url url;
  // Sent as given, in this order; a name the client sets by itself (User-Agent) is replaced.
  std::vector<std::pair<std::string, std::string>> headers;
  // Sent with its Content-Length when not empty.
  std::string body;
};
Result<HttpRequest> NewRequest(Context ctx, std::string method, std::string_view url);

// A response whose head has arrived; the body is read from it. Destroying it closes it.
// The first value of header `name` among `headers` (names compared without regard to case);
// empty when absent.
std::string FindHeader(const std::vector<std::pair<std::string, std::string>>& headers,
                       std::string_view name);

class HttpResponse {
 public:
  virtual ~HttpResponse() = default;
  // At least one byte of the body (unless `dst` is empty), errors::Eof() after the last one. A
  // body cut short fails with an error; one cut by the request's context fails with the
  // context's error.
  virtual boost::asio::awaitable<Result<size_t>> Read(std::span<std::byte> dst) = 0;
  // Releases the connection; later reads fail.
  virtual void Close() = 0;

  // The first value of the response header `name` (compared without regard to case); empty when
  // absent.
  std::string Header(std::string_view name) const;

  int status = 0;
  std::string reason;
  std::vector<std::pair<std::string, std::string>> headers;  // as received, in order
};

class HttpClient {
 public:
  // Opens a connection to "host:port".
  using DialFunc = std::function<boost::asio::awaitable<Result<std::shared_ptr<buf::Conn>>>(
      Context, std::string)>;

  explicit HttpClient(DialFunc dial) : dial_(std::move(dial)) {}

  // Sends the request and waits for the response head. Errors read "<Method> \"<url>\": <cause>".
  boost::asio::awaitable<Result<std::unique_ptr<HttpResponse>>> Do(HttpRequest req);
  boost::asio::awaitable<Result<std::unique_ptr<HttpResponse>>> Get(Context ctx,
                                                                    std::string_view url);

  // There is no pool; kept so callers can say that they are done with the client.
  void CloseIdleConnections() {}

  // The limit of one request from dialling to the end of the body; zero: none.
  clock::Duration timeout{};
  // The limit of the TLS handshake of an https request ("net/http: TLS handshake timeout");
  // zero: none besides `timeout`.
  clock::Duration tls_handshake_timeout{};
  // Certificates (PEM) trusted besides the system's roots; empty: the system's roots only.
  std::string extra_roots_pem;
  // Trust `extra_roots_pem` alone, without the system's roots.
  bool roots_only = false;
  // The name sent and verified instead of the URL's host; empty: the host.
  std::string tls_server_name;

 private:
  DialFunc dial_;
};

// A client whose connections are flows of `handler`, without a time limit.
std::shared_ptr<HttpClient> HandlerToHttpClient(std::shared_ptr<i::FlowHandler> handler);

// Fetches `url` with `client` and stores the body at `path`, replacing what was there at once: the
// body goes to a temporary file beside `path` that is renamed over it. Only a 2xx answer is
// stored; an error status, a failed request or a body cut short leaves `path` as it was and
// removes the temporary file.
boost::asio::awaitable<Error> DownloadToFile(Context ctx, std::string url, HttpClient& client,
                                             std::string path);

}  // namespace quarl::util
