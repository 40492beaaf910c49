/*
 * Turns a subscription URL into a fully read response through outbound handlers.
 * `Downloader::Download` parses the URL and asks the router for one handler,
 * `Downloader0::Download` brings its own list, and both end in `DownloadThrough`. That walks the
 * handlers in order, building a fresh HTTP client and request for each in `DownloadOne`, which
 * reads the body through `ReadBody`. An oversized body ends the walk early; other failures are
 * logged with the URL hidden before the next handler is tried.
 */
#include "app/subscription/downloader/downloader.h"

#include <algorithm>
#include <array>
#include <cctype>

#include "app/util/http_client.h"
#include "common/log/log.h"
#include "common/net/address.h"
#include "common/session/session.h"
#include "i/router.h"

namespace quarl::downloader {
namespace asio = boost::asio;

const Error& ErrBodyTooLarge() {
  // Never freed: a download ending during the process's exit may still compare against it.
  static const Error* e = new Error(errors::New("subscription body too large"));
  return *e;
}

Error HideInError(const Error& err, std::string_view text, std::string_view shown) {
  if (!err || text.empty()) return err;
  std::string message = err.Message();
  bool found = false;
  // The search resumes after the inserted text, so a `shown` that itself contains `text` is not
  // replaced again without end.
  for (size_t at = message.find(text); at != std::string::npos;
       at = message.find(text, at + shown.size())) {
    message.replace(at, text.size(), shown);
    found = true;
  }
  if (!found) return err;
  return errors::detail::MakeWrapped(std::move(message), {err});
}

std::string Response::Header(std::string_view name) const {
  return util::FindHeader(headers, name);
}

std::string CanonicalHeaderName(std::string_view name) {
  std::string out(name);
  bool upper = true;
  for (char& c : out) {
    // std::toupper and std::tolower are undefined for negative values, which a plain char above
    // 0x7F may be.
    auto u = static_cast<unsigned char>(c);
    c = static_cast<char>(upper ? std::toupper(u) : std::tolower(u));
    upper = c == '-';
  }
  return out;
}

namespace {

// The body whole, or ErrBodyTooLarge() once it passes the limit.
asio::awaitable<Result<std::string>> ReadBody(util::HttpResponse& resp) {
  std::string body;
  std::array<std::byte, 16384> chunk;
  for (;;) {
    auto n = co_await resp.Read(chunk);
    if (!n) {
      // The end of the body arrives as an Eof error, so it is the one error that means success; on
      // others the partial body is dropped.
      if (errors::Is(n.error(), errors::Eof())) co_return body;
      co_return Err(n.error());
    }
    // Checked before appending, so `body` stays within the limit: exactly 16777216 bytes pass, and
    // one more fails.
    if (body.size() + *n > kMaxBodySize) co_return Err(ErrBodyTooLarge());
    body.append(reinterpret_cast<const char*>(chunk.data()), *n);
  }
}

asio::awaitable<Result<Response>> DownloadOne(Context ctx, const std::string& url,
                                              const Headers& headers, i::OutboundPtr handler) {
  auto client = util::HandlerToHttpClient(std::move(handler));
  client->tls_handshake_timeout = kTlsHandshakeTimeout;
  client->timeout = kDownloadTimeout;
  auto req = util::NewRequest(std::move(ctx), "GET", url);
  if (!req) co_return Err(req.error());
  for (const auto& [name, value] : headers)
    req->headers.emplace_back(CanonicalHeaderName(name), value);
  auto resp = co_await client->Do(std::move(*req));
  if (!resp) co_return Err(resp.error());
  // The response is closed before the body's error is looked at, so it is closed whether or not
  // the read succeeded.
  auto body = co_await ReadBody(**resp);
  (*resp)->Close();
  if (!body) co_return Err(body.error());
  Response out;
  out.status = (*resp)->status;
  out.reason = (*resp)->reason;
  out.headers = std::move((*resp)->headers);
  out.body = std::move(*body);
  co_return out;
}

}  // namespace

// The arguments are taken by value so that the coroutine's frame owns them across its suspensions.
asio::awaitable<Result<Response>> DownloadThrough(Context ctx, std::string url, Headers headers,
                                                  std::vector<i::OutboundPtr> handlers) {
  if (handlers.empty()) co_return Err(errors::New("no handlers"));
  for (const auto& h : handlers) {
    auto r = co_await DownloadOne(ctx, url, headers, h);
    if (r) co_return r;
    // Past the body limit the provider is at fault, not the handler: no other handler helps.
    if (errors::Is(r.error(), ErrBodyTooLarge())) co_return r;
    log::Error("failed to download through handler", log::Err(HideInError(r.error(), url, "***")),
               log::F("handler", h->Tag()));
  }
  // The separate reasons are only in the log; the caller gets this one error.
  co_return Err(errors::New("all handlers failed"));
}

asio::awaitable<Result<Response>> Downloader0::Download(Context ctx, std::string url,
                                                        Headers headers) {
  // `handlers_` is copied, not moved, so the next call finds the list intact.
  co_return co_await DownloadThrough(std::move(ctx), std::move(url), std::move(headers), handlers_);
}

asio::awaitable<Result<Response>> Downloader::Download(Context ctx, std::string url,
                                                       Headers headers) {
  auto u = util::ParseUrl(url);
  if (!u) co_return Err(u.error());
  // Routed by the host alone and the port the request goes to, so that domain and IP rules match
  // the server as they would any other connection to it.
  session::Info info;
  info.target.address = net::ParseAddress(u->host);
  info.target.port = u->port;
  info.target.network = net::Network::TCP;
  auto h = co_await router_->PickHandler(ctx, info);
  if (!h) co_return Err(h.error());
  // A list of one gives the same limits and logging, and a refusal by the picked handler comes
  // back as "all handlers failed".
  std::vector<i::OutboundPtr> one{std::move(*h)};
  co_return co_await DownloadThrough(std::move(ctx), std::move(url), std::move(headers),
                                     std::move(one));
}

}  // namespace quarl::downloader
