/*
 * Sends HTTP and HTTPS requests, each over a connection of its own, and follows redirects. Fetch
 * arms one timer for the whole request and runs FetchLoop, which parses the URL and runs a new
 * Exchange for every hop; GetBody and DownloadToFile build on Fetch. The timer and the loop share
 * a Current: the loop puts the running exchange there, and the timer marks the timeout and closes
 * it. They use it without a lock, so the executor must not run their handlers in parallel.
 * Failures come back as error values.
 */
#include "ui/http/http_client.h"

#include "common/clock/timer.h"
#include "ui/utils/atomic_write.h"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/connect.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/ssl.hpp>
#include <boost/url/parse.hpp>
#include <boost/url/url.hpp>

#include <openssl/ssl.h>

#include <strings.h>
#include <algorithm>
#include <filesystem>
#include <memory>
#include <optional>

namespace corvane::http {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace bhttp = boost::beast::http;
using asio::ip::tcp;
using quarl::Error;
using quarl::Result;
using quarl::errors::New;

namespace {

// Makes each awaited operation return its error code as the first element of a tuple instead of
// throwing.
constexpr auto kTuple = asio::as_tuple(asio::use_awaitable);

// `host` is what gets resolved and matched against the certificate; `host_header` keeps an
// explicit port and the brackets of an IPv6 literal, as the Host field needs them.
struct Target {
  bool tls = false;
  std::string host;  // without brackets
  std::string port;
  std::string host_header;
  std::string path;  // path and query
};

Result<Target> ParseTarget(const std::string& text) {
  auto parsed = boost::urls::parse_uri(text);
  if (!parsed) return quarl::Err(New("invalid URL: " + text));
  const boost::urls::url_view& u = *parsed;
  Target t;
  std::string scheme(u.scheme());
  // Schemes are case-insensitive, so "HTTPS" has to be recognised as well.
  std::transform(scheme.begin(), scheme.end(), scheme.begin(), ::tolower);
  if (scheme == "https") {
    t.tls = true;
  } else if (scheme != "http") {
    return quarl::Err(New("unsupported protocol scheme \"" + scheme + "\""));
  }
  if (u.has_userinfo()) return quarl::Err(New("credentials in a URL are not sent"));
  t.host = u.host_address();
  if (t.host.empty()) return quarl::Err(New("invalid URL: no host: " + text));
  t.port = u.has_port() ? std::string(u.port()) : (t.tls ? "443" : "80");
  t.host_header = std::string(u.encoded_host_and_port());
  t.path = std::string(u.encoded_resource());
  // A request target must start with a slash: an empty path becomes "/", and a bare "?q=1" becomes
  // "/?q=1".
  if (t.path.empty() || t.path[0] != '/') t.path = "/" + t.path;
  // A fragment is for the client only and is not sent: "/a?b#c" is cut to "/a?b".
  if (auto hash = t.path.find('#'); hash != std::string::npos) t.path.resize(hash);
  return t;
}

bool IsIpLiteral(const std::string& host) {
  boost::system::error_code ec;
  asio::ip::make_address(host, ec);
  return !ec;
}

// One exchange on a fresh connection; closes it at the end.
class Exchange {
 public:
  explicit Exchange(asio::any_io_executor ex) : socket_(ex) {}

  asio::awaitable<Result<bhttp::response<bhttp::string_body>>> Run(const Target& t,
                                                                   const std::string& method,
                                                                   const RequestOptions& o,
                                                                   std::string body) {
    auto ex = co_await asio::this_coro::executor;
    tcp::resolver resolver(ex);
    auto [rerr, endpoints] = co_await resolver.async_resolve(t.host, t.port, kTuple);
    if (rerr) co_return quarl::Err(New("dial tcp " + t.host + ": " + rerr.message()));
    auto [cerr, ep] = co_await asio::async_connect(socket_, endpoints, kTuple);
    if (cerr)
      co_return quarl::Err(New("dial tcp " + t.host + ":" + t.port + ": " + cerr.message()));

    bhttp::request<bhttp::string_body> req;
    req.method_string(method);
    req.target(t.path);
    req.version(11);
    // The caller's headers go in first. The set calls after them replace any field of the same
    // name, so Host, User-Agent and Connection cannot be overridden through o.headers.
    for (const auto& [name, value] : o.headers) req.insert(name, value);
    req.set(bhttp::field::host, t.host_header);
    req.set(bhttp::field::user_agent, o.user_agent);
    req.set(bhttp::field::connection, "close");
    req.body() = std::move(body);
    // Adds Content-Length. A POST or PUT without a body still gets "Content-Length: 0", which
    // servers may insist on, while a GET without a body gets no such field.
    if (!req.body().empty() || method == "POST" || method == "PUT") req.prepare_payload();

    bhttp::response_parser<bhttp::string_body> parser;
    // Has to be set before reading. A longer body ends the read with body_limit, which ReadError
    // turns into a message of its own.
    parser.body_limit(o.max_body);
    beast::flat_buffer buffer;

    if (!t.tls) {
      auto [werr, wn] = co_await bhttp::async_write(socket_, req, kTuple);
      if (werr) co_return quarl::Err(New("write: " + werr.message()));
      auto [herr, hn] = co_await bhttp::async_read(socket_, buffer, parser, kTuple);
      if (herr) co_return quarl::Err(ReadError(herr));
      co_return parser.release();
    }

    asio::ssl::context ctx(asio::ssl::context::tls_client);
    boost::system::error_code ec;
    // OpenSSL's default paths read SSL_CERT_FILE and SSL_CERT_DIR before the system's roots.
    ctx.set_default_verify_paths(ec);
    if (ec) co_return quarl::Err(New("cannot load the system's roots: " + ec.message()));
    ctx.set_verify_mode(asio::ssl::verify_peer);
    // From here on the stream owns the connection and socket_ is only a moved-from shell, which is
    // why Close looks at stream_ first.
    stream_.emplace(std::move(socket_), ctx);
    if (!IsIpLiteral(t.host)) {
      // The server name extension carries DNS names only, so it is left out for an IP address.
      SSL_set_tlsext_host_name(stream_->native_handle(), t.host.c_str());
    }
    // verify_peer alone checks the chain; this callback adds that the certificate was issued for
    // the host. It must be in place before the handshake.
    stream_->set_verify_callback(asio::ssl::host_name_verification(t.host));
    auto [hserr] = co_await stream_->async_handshake(asio::ssl::stream_base::client, kTuple);
    if (hserr) co_return quarl::Err(New("tls: " + hserr.message()));
    auto [werr, wn] = co_await bhttp::async_write(*stream_, req, kTuple);
    if (werr) co_return quarl::Err(New("write: " + werr.message()));
    auto [herr, hn] = co_await bhttp::async_read(*stream_, buffer, parser, kTuple);
    // A server that closes without close_notify after a complete body is common; the parser
    // has the whole message then.
    if (herr && !(herr == asio::ssl::error::stream_truncated && parser.is_done())) {
      co_return quarl::Err(ReadError(herr));
    }
    co_return parser.release();
  }

  // May run twice for one exchange, from the timer and then from FetchLoop. Errors land in `ec`
  // and are dropped, so the second call does no harm.
  void Close() {
    boost::system::error_code ec;
    if (stream_) {
      beast::get_lowest_layer(*stream_).close(ec);
    } else {
      socket_.close(ec);
    }
  }

 private:
  static Error ReadError(const boost::system::error_code& ec) {
    if (ec == bhttp::error::body_limit) return New("response body too large");
    return New("read: " + ec.message());
  }

  tcp::socket socket_;
  std::optional<asio::ssl::stream<tcp::socket>> stream_;
};

bool IsRedirect(int status) {
  return status == 301 || status == 302 || status == 303 || status == 307 || status == 308;
}

// The exchange under way, which the time limit closes.
struct Current {
  // Empty between two hops, so the timer has to check it before closing.
  std::shared_ptr<Exchange> exchange;
  bool timed_out = false;
};

asio::awaitable<Result<Response>> FetchLoop(std::string url, RequestOptions o,
                                            std::shared_ptr<Current> current) {
  auto ex = co_await asio::this_coro::executor;
  std::string method = o.method;
  std::string body = o.body;
  // `hop` is the number of redirects already followed. With max_redirects = 2, hops 0 and 1 may
  // redirect and a redirect answered at hop 2 is an error; with 0, the first one is.
  for (int hop = 0;; ++hop) {
    auto target = ParseTarget(url);
    if (!target) co_return quarl::Err(target.error());
    // If the timer fired while no exchange was set, there was nothing to close. The flag then
    // keeps a new connection from being opened.
    if (current->timed_out) co_return quarl::Err(New("timeout"));
    auto exchange = std::make_shared<Exchange>(ex);
    current->exchange = exchange;
    // The body is passed as a copy, because a 307 or 308 has to send it again at the next hop.
    auto r = co_await exchange->Run(*target, method, o, body);
    exchange->Close();
    current->exchange.reset();
    if (!r) co_return quarl::Err(quarl::errors::Wrap("{} \"{}\": {}", method, url, r.error()));
    int status = static_cast<int>(r->result_int());
    if (IsRedirect(status)) {
      auto location = (*r)[bhttp::field::location];
      // A redirect status without a Location is returned to the caller as an ordinary response.
      if (!location.empty()) {
        if (hop >= o.max_redirects) {
          co_return quarl::Err(New(method + " \"" + url + "\": stopped after " +
                                   std::to_string(o.max_redirects) + " redirects"));
        }
        auto base = boost::urls::parse_uri(url);
        auto ref = boost::urls::parse_uri_reference(std::string(location));
        if (!base || !ref) co_return quarl::Err(New("invalid redirect location"));
        boost::urls::url next;
        // Location may be relative: "/b" keeps the scheme and host of the current URL. The result
        // goes through ParseTarget at the next hop, so its scheme is checked again.
        boost::urls::resolve(*base, *ref, next);
        url = std::string(next.buffer());
        // After a 303, and after a 301 or 302 to a POST, the request goes on as a GET without a
        // body. Other combinations keep both method and body.
        if (status == 303 || ((status == 301 || status == 302) && method == "POST")) {
          method = "GET";
          body.clear();
        }
        continue;
      }
    }
    Response out;
    out.status = status;
    out.reason = std::string(r->reason());
    for (const auto& field : *r) {
      out.headers.emplace_back(std::string(field.name_string()), std::string(field.value()));
    }
    out.body = std::move(r->body());
    // The URL that finally answered, which differs from the one asked for after a redirect.
    out.url = url;
    co_return out;
  }
}

}  // namespace

// Compares names without regard to case and returns the first match. An absent header and an empty
// one both give an empty string.
std::string Response::Header(std::string_view name) const {
  for (const auto& [n, v] : headers) {
    if (n.size() == name.size() && ::strncasecmp(n.data(), name.data(), n.size()) == 0) return v;
  }
  return {};
}

asio::awaitable<Result<Response>> Fetch(std::string url, RequestOptions options) {
  auto ex = co_await asio::this_coro::executor;
  // The whole request, redirects included, within one limit: the timer closes the connection
  // under way, which fails its pending operation.
  auto current = std::make_shared<Current>();
  quarl::clock::Timer timer(ex, options.timeout);
  auto on_timer = [current](boost::system::error_code ec) {
    // Cancelling the timer also calls this handler, with an error code set; that must not count as
    // a timeout.
    if (ec) return;
    current->timed_out = true;
    if (current->exchange) current->exchange->Close();
  };
  timer.async_wait(on_timer);
  // Copied because the options are moved into FetchLoop, and the timeout message still needs the
  // method.
  const std::string method = options.method;
  auto fetch = FetchLoop(url, std::move(options), current);
  auto r = co_await std::move(fetch);
  timer.cancel();
  // Closing the connection makes the pending operation fail with a read or write error; the flag
  // replaces that error with the real cause.
  if (current->timed_out) co_return quarl::Err(New(method + " \"" + url + "\": timeout"));
  co_return r;
}

asio::awaitable<Result<std::string>> GetBody(std::string url, RequestOptions options) {
  auto fetch = Fetch(url, std::move(options));
  auto r = co_await std::move(fetch);
  if (!r) co_return quarl::Err(r.error());
  if (!r->Ok()) co_return quarl::Err(New("bad status code: " + std::to_string(r->status)));
  co_return std::move(r->body);
}

// The body is held in memory in full, up to max_body, and the file is written only after a
// successful response. A failed download leaves a file already at `path` as it was.
asio::awaitable<Error> DownloadToFile(std::string url, std::string path, RequestOptions options) {
  auto get = GetBody(url, std::move(options));
  auto body = co_await std::move(get);
  if (!body) co_return body.error();
  std::filesystem::path p(path);
  co_return utils::AtomicWriteFile(p.parent_path().string(), p.filename().string(), *body, 0644);
}

}  // namespace corvane::http
