#pragma once

// Subscription downloads. `Downloader` sends the request through the outbound handler that the
// router picks for the subscription's host; `Downloader0` tries a list of handlers in order until
// one completes the request. Both give back the whole body with the status and headers, whatever
// the status: the caller decides what a status means.
//
// Limits: a TLS handshake of 15 s, a whole download of 60 s (unless the caller's context ends
// sooner) and a body of 16 MiB ("subscription body too large"); all waits read the injectable
// clock. The downloaders keep no state between calls and may be used from many tasks at once.

#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <cstddef>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "common/context/context.h"
#include "common/errors/errors.h"
#include "i/handler.h"

namespace quarl::i {
class Router;
}  // namespace quarl::i

namespace quarl::downloader {

inline constexpr std::chrono::seconds kTlsHandshakeTimeout{15};
inline constexpr std::chrono::seconds kDownloadTimeout{60};
inline constexpr size_t kMaxBodySize = 16 << 20;

// "subscription body too large": the body passed kMaxBodySize.
const Error& ErrBodyTooLarge();

// `err` with every copy of `text` in its message shown as `shown`, its causes kept for errors::Is:
// the HTTP client quotes the link in its errors, and a link may carry a token or a password.
Error HideInError(const Error& err, std::string_view text, std::string_view shown);

// Request header names to values; names are sent in canonical form ("user-agent" as
// "User-Agent").
using Headers = std::map<std::string, std::string>;

struct Response {
  int status = 0;
  std::string reason;
  std::string body;
  std::vector<std::pair<std::string, std::string>> headers;  // as received

  // The first value of header `name`, compared without regard to case; empty when absent.
  std::string Header(std::string_view name) const;
  bool Ok() const { return status >= 200 && status <= 299; }
};

class Interface {
 public:
  virtual ~Interface() = default;
  virtual boost::asio::awaitable<Result<Response>> Download(Context ctx, std::string url,
                                                            Headers headers) = 0;
};
using InterfacePtr = std::shared_ptr<Interface>;

// Through the handler the router picks for the URL's host (port and network TCP of the URL).
class Downloader final : public Interface {
 public:
  explicit Downloader(std::shared_ptr<i::Router> router) : router_(std::move(router)) {}
  boost::asio::awaitable<Result<Response>> Download(Context ctx, std::string url,
                                                    Headers headers) override;

 private:
  std::shared_ptr<i::Router> router_;
};

// Through each handler in order until one completes the request: "no handlers" for an empty
// list, "all handlers failed" when none does.
class Downloader0 final : public Interface {
 public:
  explicit Downloader0(std::vector<i::OutboundPtr> handlers) : handlers_(std::move(handlers)) {}
  boost::asio::awaitable<Result<Response>> Download(Context ctx, std::string url,
                                                    Headers headers) override;

 private:
  std::vector<i::OutboundPtr> handlers_;
};

// "user-agent" -> "User-Agent".
std::string CanonicalHeaderName(std::string_view name);

// The download through the handlers in order (what Downloader0 does).
boost::asio::awaitable<Result<Response>> DownloadThrough(Context ctx, std::string url,
                                                         Headers headers,
                                                         std::vector<i::OutboundPtr> handlers);

}  // namespace quarl::downloader
