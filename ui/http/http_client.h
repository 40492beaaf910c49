#pragma once

// The user interface's HTTP client for the services that reach the maker's servers and public
// sources directly (geo files, subscriptions, releases, log upload, ads). Requests are coroutines
// on the UI's I/O thread (`IoThread::Run`).
//
// - HTTPS verifies the server against the system's roots (OpenSSL's default paths, so
//   SSL_CERT_FILE and SSL_CERT_DIR name others) and its name; nothing is sent unverified.
// - A body counts only when the status is 2xx (`GetBody`, `DownloadToFile`): a provider's error
//   page never replaces stored data.
// - Bodies are capped (`max_body`); redirects are followed up to `max_redirects` times, to http
//   and https only.
// - One time limit covers the whole request, redirects included, on the core's clock.

#include "common/clock/clock.h"
#include "common/errors/errors.h"

#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <cstddef>
#include <string>
#include <utility>
#include <vector>

namespace corvane::http {

using Headers = std::vector<std::pair<std::string, std::string>>;

inline constexpr size_t kDefaultMaxBody = size_t{256} << 20;  // geo files run to tens of MB
inline constexpr int kDefaultMaxRedirects = 5;
inline constexpr quarl::clock::Duration kDefaultTimeout = std::chrono::minutes(5);

struct RequestOptions {
  std::string method = "GET";
  Headers headers;  // sent as given; Host, Content-Length and Connection are the client's
  std::string body;
  size_t max_body = kDefaultMaxBody;
  int max_redirects = kDefaultMaxRedirects;
  quarl::clock::Duration timeout = kDefaultTimeout;
  std::string user_agent = "Kivo";
};

struct Response {
  int status = 0;
  std::string reason;
  Headers headers;
  std::string body;
  std::string url;  // after redirects

  bool Ok() const { return status >= 200 && status <= 299; }
  // The first value of `name` (compared without regard to case); empty when absent.
  std::string Header(std::string_view name) const;
};

// Any status; fails only when no answer arrived (bad URL, connection, TLS, time limit, a body over
// the cap, too many redirects).
boost::asio::awaitable<quarl::Result<Response>> Fetch(std::string url, RequestOptions options = {});

// The body of a 2xx answer; any other status fails with "bad status code: <status>".
boost::asio::awaitable<quarl::Result<std::string>> GetBody(std::string url,
                                                           RequestOptions options = {});

// Stores the body of a 2xx answer at `path`: written to a temporary file beside it and renamed
// over it. On any failure nothing is left at `path` that was not there before, and no temporary
// file remains.
boost::asio::awaitable<quarl::Error> DownloadToFile(std::string url, std::string path,
                                                    RequestOptions options = {});

}  // namespace corvane::http
