/*
 * Parses a URL, opens a connection through a given dial function, wraps it in TLS for https, sends
 * one HTTP/1.1 request and hands back a response whose body is read piece by piece. Do passes the
 * request to Send, which dials and does the handshake, then Exchange1 writes it and reads the
 * head. An Exchange travels along this path owning the context and the connection; the response
 * keeps it until it is closed or destroyed. Downloads use the same client and move a temporary
 * file into place once the body has ended without error.
 */
#include "app/util/http_client.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/dispatch.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http.hpp>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstring>
#include <mutex>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "app/util/handler_adapters.h"
#include "common/buf/asio_stream.h"
#include "common/context/wait.h"
#include "common/log/log.h"
#include "common/task/task.h"

namespace quarl::util {
namespace asio = boost::asio;
namespace http = boost::beast::http;
using boost::system::error_code;

namespace {

// ---- URL ----

Error UrlError(std::string_view text, std::string_view why) {
  return errors::New(fmt::format("parse \"{}\": {}", text, why));
}

// A scheme must start with a letter; digits, '+', '-' and '.' are allowed after that.
bool ValidSchemeChar(char c, bool first) {
  if (std::isalpha(static_cast<unsigned char>(c))) return true;
  return !first &&
         (std::isdigit(static_cast<unsigned char>(c)) || c == '+' || c == '-' || c == '.');
}

using ConnStream = buf::AsioStream;

using TlsStream = asio::ssl::stream<ConnStream>;

// The TLS client settings: peer verification against the system's roots, plus `extra` when set.
Result<std::shared_ptr<asio::ssl::context>> TlsContext(const std::string& extra,
                                                       bool roots_only = false) {
  // The mutex guards the cached context, which every request without extra roots shares. A context
  // with extra roots is built anew on each call.
  static std::mutex mu;
  static std::shared_ptr<asio::ssl::context> system_only;
  std::lock_guard lock(mu);
  // With the system's roots excluded and none given, no certificate could ever be verified, so
  // this is refused at once instead of failing in each handshake.
  if (extra.empty() && roots_only) return Err(errors::New("no root certificates given"));
  if (extra.empty() && system_only) return system_only;
  auto c = std::make_shared<asio::ssl::context>(asio::ssl::context::tls_client);
  error_code ec;
  if (!roots_only) c->set_default_verify_paths(ec);
  if (ec)
    return Err(errors::Wrap("failed to load the system's root certificates: {}", ec.message()));
  c->set_verify_mode(asio::ssl::verify_peer, ec);
  if (!extra.empty()) {
    c->add_certificate_authority(asio::buffer(extra), ec);
    if (ec) return Err(errors::Wrap("failed to add a root certificate: {}", ec.message()));
  } else {
    // Only reached with `roots_only` false, since the other case was refused above, so the cached
    // context always has the system's roots.
    system_only = c;
  }
  return c;
}

// What one request holds for the life of its response.
struct Exchange {
  Context ctx;
  context::CancelFunc cancel;
  context::AfterFuncHandle close_on_done;
  std::shared_ptr<buf::Conn> conn;
  // Shared with the stream built in Send, so that Cause can report the connection's own error
  // instead of a bare code.
  std::shared_ptr<Error> last = std::make_shared<Error>();
  std::shared_ptr<asio::ssl::context> tls;

  // The error to report for a failed step: the end of the context when that is why it failed,
  // else the connection's own error, else the code.
  Error Cause(error_code ec) const {
    // Asked first because the end of the context closes the connection, and the failed step would
    // otherwise report only that closing.
    if (ctx.Done()) return ctx.Err();
    if (*last) return *last;
    if (ec == asio::error::eof || ec == http::error::partial_message) {
      return errors::New("unexpected EOF");
    }
    return errors::New(ec.message());
  }

  void Release() {
    // Stopped before the cancel, which ends the very context this callback is waiting for.
    close_on_done.Stop();
    cancel();
    if (conn) conn->Close();
  }
};

template <class Stream>
class ResponseOver final : public HttpResponse {
 public:
  ResponseOver(std::unique_ptr<Exchange> ex, std::unique_ptr<Stream> stream)
      : ex_(std::move(ex)), stream_(std::move(stream)) {
    // Lifts the parser's built-in body size limit, which would make a large download fail; Read
    // holds only what the caller's buffer takes.
    parser_.body_limit(boost::none);
  }
  ~ResponseOver() override { Close(); }

  // The head; fills status and reason.
  asio::awaitable<Error> ReadHead() {
    // This may read past the head. The surplus stays in `buffer_`, which the body reads use before
    // asking the stream for more.
    auto [ec, n] = co_await http::async_read_header(*stream_, buffer_, parser_,
                                                    asio::as_tuple(asio::use_awaitable));
    (void)n;
    if (ec) co_return ex_->Cause(ec);
    status = static_cast<int>(parser_.get().result_int());
    reason = std::string(parser_.get().reason());
    for (const auto& field : parser_.get()) {
      // Repeated fields are kept as separate entries in the order they came; FindHeader returns
      // the first of them.
      headers.emplace_back(std::string(field.name_string()), std::string(field.value()));
    }
    co_return Error();
  }

  // Gives at least one byte, or an error, with EOF once the message is complete; an empty `dst`
  // yields 0. The checks run in the order closed, finished, empty, so a finished body reports EOF
  // even for an empty buffer.
  asio::awaitable<Result<size_t>> Read(std::span<std::byte> dst) override {
    if (closed_) co_return Err(errors::New("http: read on closed response body"));
    if (parser_.is_done()) co_return Err(errors::Eof());
    if (dst.empty()) co_return size_t{0};
    for (;;) {
      // Set again on each pass, as the parser moves both fields forward while it fills the buffer.
      parser_.get().body().data = dst.data();
      parser_.get().body().size = dst.size();
      // Returns once the parser made progress, so what has arrived is handed out at once.
      auto [ec, ignored] = co_await http::async_read_some(*stream_, buffer_, parser_,
                                                          asio::as_tuple(asio::use_awaitable));
      (void)ignored;
      // `size` now holds the room left: with a buffer of 1000 bytes and 400 left, 600 were
      // written.
      size_t n = dst.size() - parser_.get().body().size;
      // Bytes that came before a failure are handed out first; the failure shows next time.
      if (n > 0) co_return n;
      // `need_buffer` only means that the caller's buffer is used up, not that the transfer
      // failed. A pass that took in framing but no body bytes goes round again.
      if (ec && ec != http::error::need_buffer) co_return Err(ex_->Cause(ec));
      if (parser_.is_done()) co_return Err(errors::Eof());
    }
  }

  void Close() override {
    // Makes a second call harmless, which the destructor relies on after an explicit Close.
    if (closed_) return;
    closed_ = true;
    ex_->Release();
  }

 private:
  // Declared before the stream so that it is destroyed after it: the connection and the TLS
  // context outlive the stream that uses them.
  std::unique_ptr<Exchange> ex_;
  std::unique_ptr<Stream> stream_;
  boost::beast::flat_buffer buffer_;
  http::response_parser<http::buffer_body> parser_;
  bool closed_ = false;
};

template <class Stream>
asio::awaitable<Result<std::unique_ptr<HttpResponse>>> Exchange1(const HttpRequest& req,
                                                                 std::unique_ptr<Exchange> ex,
                                                                 std::unique_ptr<Stream> stream) {
  http::request<http::string_body> head;
  head.method_string(req.method);
  head.target(req.url.target);
  head.version(11);
  head.set(http::field::host, req.url.HostHeader());
  head.set(http::field::user_agent, "Kivo");
  // Each connection serves one exchange, since the response closes it when done.
  head.set(http::field::connection, "close");
  for (const auto& [name, value] : req.headers) {
    // A line break in a name or value could start a header or request of its own, and a colon
    // would end the name early, so such fields are refused before anything is sent.
    if (name.find_first_of(":\r\n") != std::string::npos ||
        value.find_first_of("\r\n") != std::string::npos) {
      ex->Release();
      co_return Err(errors::New(fmt::format("net/http: invalid header field \"{}\"", name)));
    }
    // `set` replaces, so a caller's header overrides the defaults above, Host included, and of two
    // headers with the same name the last one is sent.
    head.set(name, value);
  }
  if (!req.body.empty()) {
    head.body() = req.body;
    // Called after the caller's headers, so the Content-Length computed from the body replaces one
    // given by hand.
    head.prepare_payload();
  }
  auto [ec, n] = co_await http::async_write(*stream, head, asio::as_tuple(asio::use_awaitable));
  (void)n;
  if (ec) {
    Error err = ex->Cause(ec);
    ex->Release();
    co_return Err(err);
  }
  // From here the response owns the exchange. If reading the head fails, its destructor releases
  // the connection, so no explicit Release is needed.
  auto resp = std::make_unique<ResponseOver<Stream>>(std::move(ex), std::move(stream));
  if (Error err = co_await resp->ReadHead()) co_return Err(err);
  co_return std::unique_ptr<HttpResponse>(std::move(resp));
}

// Takes the request through scheme check, dial and optional TLS, then hands over to Exchange1.
// Redirects are not followed: a 302 is returned like any other response.
asio::awaitable<Result<std::unique_ptr<HttpResponse>>> Send(
    const HttpClient::DialFunc& dial, const HttpRequest& req, clock::Duration timeout,
    clock::Duration handshake_timeout, const std::string& extra_roots, bool roots_only,
    const std::string& server_name) {
  const Url& url = req.url;
  if (url.scheme != "http" && url.scheme != "https") {
    co_return Err(errors::New(fmt::format("unsupported protocol scheme \"{}\"", url.scheme)));
  }
  if (url.host.empty()) co_return Err(errors::New("http: no Host in request URL"));

  auto ex = std::make_unique<Exchange>();
  if (url.scheme == "https") {
    // Done before the context and connection exist, so a failure here has nothing to release.
    auto tls = TlsContext(extra_roots, roots_only);
    if (!tls) co_return Err(tls.error());
    ex->tls = *tls;
  }
  // The limit spans the whole exchange, reading the body included, because the response keeps this
  // context. Zero or less sets no limit, leaving only the caller's own context.
  std::tie(ex->ctx, ex->cancel) = timeout > clock::Duration::zero()
                                      ? context::WithTimeout(req.ctx, timeout)
                                      : context::WithCancel(req.ctx);
  auto conn = co_await dial(ex->ctx, url.Address());
  if (!conn) {
    // When the context ended during the dial, its error is the real cause and is reported in place
    // of the dialer's.
    Error err = ex->ctx.Done() ? ex->ctx.Err() : conn.error();
    ex->Release();
    co_return Err(err);
  }
  ex->conn = *conn;
  auto exec = co_await asio::this_coro::executor;
  // The end of the context (its deadline, the caller's cancel) ends every wait on the connection.
  ex->close_on_done = context::AfterFunc(ex->ctx, exec, [c = ex->conn] { c->Close(); });
  ConnStream plain(exec, ex->conn, ex->last);
  if (url.scheme == "http") {
    co_return co_await Exchange1(req, std::move(ex), std::make_unique<ConnStream>(plain));
  }
  auto tls = std::make_unique<TlsStream>(std::move(plain), *ex->tls);
  // An override replaces the URL's host both in the name sent to the server and in the certificate
  // check; the Host header still comes from the URL.
  const std::string& name = server_name.empty() ? url.host : server_name;
  // The server name extension carries host names only, so none is sent for an IP address. The
  // certificate is checked against the address all the same.
  bool ip = net::ParseIPFromString(name).IsIP();
  if (!ip && !SSL_set_tlsext_host_name(tls->native_handle(), name.c_str())) {
    ex->Release();
    co_return Err(errors::New("tls: bad server name"));
  }
  tls->set_verify_callback(asio::ssl::host_name_verification(name));
  // A server that accepts the connection and never finishes the handshake is given up on after
  // the handshake's own limit, read from the injectable clock like every other wait.
  Context hs_ctx;
  context::CancelFunc hs_cancel;
  context::AfterFuncHandle hs_close;
  if (handshake_timeout > clock::Duration::zero()) {
    std::tie(hs_ctx, hs_cancel) = context::WithTimeout(ex->ctx, handshake_timeout);
    hs_close = context::AfterFunc(hs_ctx, exec, [c = ex->conn] { c->Close(); });
  }
  auto [ec] = co_await tls->async_handshake(asio::ssl::stream_base::client,
                                            asio::as_tuple(asio::use_awaitable));
  // Worked out before `hs_cancel`, which ends `hs_ctx` and would make every handshake look timed
  // out. The outer context is asked too, because its end also ends `hs_ctx`, and then the
  // request's own error is the right one.
  const bool handshake_timed_out =
      handshake_timeout > clock::Duration::zero() && hs_ctx.Done() && !ex->ctx.Done();
  // Stopped before the cancel below; otherwise cancelling `hs_ctx` could run the callback and
  // close the connection that the request is about to use.
  hs_close.Stop();
  hs_cancel();
  // The timeout counts even if the handshake itself succeeded, as its callback closes the
  // connection.
  if (ec || handshake_timed_out) {
    Error err = ex->Cause(ec);
    if (handshake_timed_out) {
      err = errors::New("net/http: TLS handshake timeout");
    } else if (!ex->ctx.Done() && ec.category() == asio::error::get_ssl_category()) {
      err = errors::New(fmt::format("tls: {}", ec.message()));
    }
    ex->Release();
    co_return Err(err);
  }
  co_return co_await Exchange1(req, std::move(ex), std::move(tls));
}

// Writes the digits from the lowest up and then reverses them: 37 gives '1', then 1 leaves another
// '1', so "11". The loop tests at its end so that 0 still gives "0".
std::string Base36(uint64_t v) {
  static constexpr char kDigits[] = "0123456789abcdefghijklmnopqrstuvwxyz";
  std::string out;
  do {
    out.push_back(kDigits[v % 36]);
    v /= 36;
  } while (v > 0);
  std::reverse(out.begin(), out.end());
  return out;
}

Error SysError(std::string_view op, const std::string& path, int err) {
  return errors::New(fmt::format("{} {}: {}", op, path, std::strerror(err)));
}

}  // namespace

// Compares names without regard to case and returns the first match. A missing header and one with
// an empty value both give an empty string.
std::string FindHeader(const std::vector<std::pair<std::string, std::string>>& headers,
                       std::string_view name) {
  for (const auto& [n, v] : headers) {
    if (n.size() == name.size() && std::equal(n.begin(), n.end(), name.begin(), [](char a, char b) {
          return std::tolower(static_cast<unsigned char>(a)) ==
                 std::tolower(static_cast<unsigned char>(b));
        })) {
      return v;
    }
  }
  return {};
}

std::string HttpResponse::Header(std::string_view name) const { return FindHeader(headers, name); }

// The form that is dialed: the port is always present, and a host with a colon is bracketed, so
// "::1" with port 443 gives "[::1]:443".
std::string Url::Address() const {
  if (host.find(':') != std::string::npos) return fmt::format("[{}]:{}", host, port);
  return fmt::format("{}:{}", host, port);
}

std::string Url::HostHeader() const {
  const bool v6 = host.find(':') != std::string::npos;
  if (!explicit_port) return v6 ? fmt::format("[{}]", host) : host;
  return v6 ? fmt::format("[{}]:{}", host, port) : fmt::format("{}:{}", host, port);
}

Result<Url> ParseUrl(std::string_view text) {
  for (char c : text) {
    // Space is 0x20 and so is caught by the first test. Refusing these characters also keeps line
    // breaks out of the request line that the target goes into.
    if (static_cast<unsigned char>(c) < 0x21 || c == 0x7f) {
      return Err(UrlError(text, "invalid control character or space in URL"));
    }
  }
  Url u;
  u.text = std::string(text);
  size_t sep = text.find("://");
  if (sep == std::string_view::npos || sep == 0)
    return Err(UrlError(text, "missing protocol scheme"));
  for (size_t i = 0; i < sep; ++i) {
    if (!ValidSchemeChar(text[i], i == 0)) return Err(UrlError(text, "invalid protocol scheme"));
    u.scheme.push_back(static_cast<char>(std::tolower(static_cast<unsigned char>(text[i]))));
  }
  std::string_view rest = text.substr(sep + 3);
  // The authority ends at the first of these, so a colon or '@' later in the path or query is not
  // taken for a port or credentials.
  size_t end = rest.find_first_of("/?#");
  std::string_view authority = rest.substr(0, end);
  std::string_view tail = end == std::string_view::npos ? std::string_view() : rest.substr(end);
  // The last '@' is the separator, so one inside the credentials does not cut the host short.
  if (size_t at = authority.rfind('@'); at != std::string_view::npos) {
    authority = authority.substr(at + 1);  // credentials are not sent
  }
  std::string_view port_text;
  if (!authority.empty() && authority.front() == '[') {
    size_t close = authority.find(']');
    if (close == std::string_view::npos) return Err(UrlError(text, "missing ']' in host"));
    // The host is stored without its brackets; Address and HostHeader add them again.
    u.host = std::string(authority.substr(1, close - 1));
    std::string_view after = authority.substr(close + 1);
    if (!after.empty()) {
      if (after.front() != ':') return Err(UrlError(text, "invalid port after host"));
      port_text = after.substr(1);
      u.explicit_port = true;
    }
  } else {
    size_t colon = authority.rfind(':');
    if (colon != std::string_view::npos) {
      port_text = authority.substr(colon + 1);
      u.explicit_port = true;
      authority = authority.substr(0, colon);
    }
    u.host = std::string(authority);
    if (u.host.find_first_of("[]") != std::string::npos) {
      return Err(UrlError(text, "invalid character in host name"));
    }
  }
  if (u.explicit_port) {
    if (port_text.empty()) {
      u.explicit_port = false;
    } else {
      uint32_t p = 0;
      for (char c : port_text) {
        // The range is tested before each further digit, so `p` stays below 655360 and cannot wrap
        // however long the text is. The test after the loop catches a last digit that crosses the
        // limit, as in 65536.
        if (!std::isdigit(static_cast<unsigned char>(c)) || p > 65535) {
          return Err(UrlError(text, fmt::format("invalid port \":{}\" after host", port_text)));
        }
        p = p * 10 + static_cast<uint32_t>(c - '0');
      }
      if (p > 65535) {
        return Err(UrlError(text, fmt::format("invalid port \":{}\" after host", port_text)));
      }
      u.port = static_cast<uint16_t>(p);
    }
  }
  if (!u.explicit_port) u.port = u.scheme == "https" ? 443 : 80;
  // The fragment is cut off because it is not part of what is sent to the server.
  if (size_t hash = tail.find('#'); hash != std::string_view::npos) tail = tail.substr(0, hash);
  u.target = std::string(tail);
  // A request target has to begin with a slash: an empty one becomes "/", and "?x=1" becomes
  // "/?x=1".
  if (u.target.empty() || u.target.front() == '?') u.target.insert(0, "/");
  return u;
}

Result<HttpRequest> NewRequest(Context ctx, std::string method, std::string_view url) {
  // The method is written into the request line as given, so a space or line break in it would
  // change that line's structure.
  if (method.empty() || method.find_first_of(" \t\r\n") != std::string::npos) {
    return Err(errors::New(fmt::format("net/http: invalid method \"{}\"", method)));
  }
  auto u = ParseUrl(url);
  if (!u) return Err(u.error());
  return HttpRequest{std::move(ctx), std::move(method), std::move(*u)};
}

asio::awaitable<Result<std::unique_ptr<HttpResponse>>> HttpClient::Do(HttpRequest req) {
  // As the error names it: "Get", "Post", ...
  std::string method = req.method;
  // Starts at 1 to leave the first letter alone, so "GET" becomes "Get".
  for (size_t i = 1; i < method.size(); ++i) {
    method[i] = static_cast<char>(std::tolower(static_cast<unsigned char>(method[i])));
  }
  std::string what = fmt::format("{} \"{}\"", method, req.url.text);
  // `Send` takes the request by reference; it stays valid because `req` lives in this coroutine
  // until the await ends.
  auto r = co_await Send(dial_, req, timeout, tls_handshake_timeout, extra_roots_pem, roots_only,
                         tls_server_name);
  if (!r) co_return Err(errors::Wrap("{}: {}", what, r.error()));
  co_return std::move(*r);
}

asio::awaitable<Result<std::unique_ptr<HttpResponse>>> HttpClient::Get(Context ctx,
                                                                       std::string_view url) {
  auto req = NewRequest(std::move(ctx), "GET", url);
  if (!req) co_return Err(req.error());
  co_return co_await Do(std::move(*req));
}

// The client keeps the dialer, and through it the handler, alive by way of the captured pointer.
// Since that dialer reports no handler failure from Dial, a failing handler shows up later, as an
// error of the handshake, the write or the read.
std::shared_ptr<HttpClient> HandlerToHttpClient(std::shared_ptr<i::FlowHandler> handler) {
  auto dialer = std::make_shared<FlowHandlerToDialer>(std::move(handler));
  return std::make_shared<HttpClient>(
      [dialer](Context ctx,
               std::string addr) -> asio::awaitable<Result<std::shared_ptr<buf::Conn>>> {
        log::Debug("dialing", log::F("addr", addr));
        auto dst = net::ParseDestination(addr);
        if (!dst) co_return Err(errors::Wrap("failed to parse destination: {}", dst.error()));
        // Forced to TCP because the address carries no network name, and a UDP destination would
        // give a connection with datagram behaviour.
        dst->network = net::Network::TCP;
        co_return co_await dialer->Dial(std::move(ctx), std::move(*dst));
      });
}

// Writes to a temporary file next to `path` and renames it at the end, so an existing file stays
// as it was when the request or the transfer fails. File calls go through RunBlocking to keep them
// off the coroutine's own thread.
asio::awaitable<Error> DownloadToFile(Context ctx, std::string url, HttpClient& client,
                                      std::string path) {
  const auto since_epoch = clock::WallNow().time_since_epoch();
  // The wall clock in nanoseconds gives each download its own name, and staying in the same folder
  // keeps the rename within one file system.
  const std::string tmp =
      path + ".tmp" +
      Base36(static_cast<uint64_t>(
          std::chrono::duration_cast<std::chrono::nanoseconds>(since_epoch).count()));
  // Not following a link at the last component: the core may run as root, and the folder may be
  // writable by others.
  auto open_tmp = [tmp]() -> Result<int> {
    int fd = ::open(tmp.c_str(), O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0644);
    if (fd < 0) return Err(SysError("open", tmp, errno));
    return fd;
  };
  auto fd = co_await task::RunBlocking(open_tmp);
  if (!fd) co_return fd.error();
  int file = *fd;
  auto close_file = [file]() -> Error {
    if (::close(file) != 0) return errors::New(fmt::format("close: {}", std::strerror(errno)));
    return {};
  };
  auto drop_tmp = [tmp] { ::unlink(tmp.c_str()); };

  Error failure;
  auto resp = co_await client.Get(ctx, url);
  if (!resp) {
    failure = resp.error();
  } else if ((*resp)->status < 200 || (*resp)->status > 299) {
    failure = errors::New(fmt::format("bad status: {} {}", (*resp)->status, (*resp)->reason));
  } else {
    std::vector<std::byte> chunk(32 * 1024);
    for (;;) {
      auto n = co_await (*resp)->Read(chunk);
      if (!n) {
        // EOF is the normal end of the body. A transfer cut short carries another error and so
        // counts as a failure.
        if (!errors::Is(n.error(), errors::Eof())) failure = n.error();
        break;
      }
      // Capturing `chunk` by reference is sound because the coroutine waits for this job before
      // reading into the buffer again.
      auto write_chunk = [file, &chunk, len = *n, tmp]() -> Error {
        size_t done = 0;
        while (done < len) {
          ssize_t w = ::write(file, chunk.data() + done, len - done);
          if (w < 0) {
            // A signal interrupted the call before anything was written, so the same bytes are
            // tried again.
            if (errno == EINTR) continue;
            return SysError("write", tmp, errno);
          }
          // A write may take only part of the data; the loop goes on from there until the whole
          // chunk is stored.
          done += static_cast<size_t>(w);
        }
        return {};
      };
      if (Error err = co_await task::RunBlocking(write_chunk)) {
        failure = err;
        break;
      }
    }
  }
  if (resp) (*resp)->Close();
  if (failure) {
    // The first failure is the one returned; the results of closing and deleting are ignored.
    co_await task::RunBlocking(close_file);
    co_await task::RunBlocking(drop_tmp);
    co_return failure;
  }
  // Checked before the rename, as an error in storing the data may surface only when the file is
  // closed.
  if (Error err = co_await task::RunBlocking(close_file)) co_return err;
  auto rename_tmp = [tmp, path]() -> Error {
    // Replaces an existing file in one step, so a reader opening `path` finds either the old
    // content or the complete new one.
    if (::rename(tmp.c_str(), path.c_str()) != 0) return SysError("rename", tmp, errno);
    return {};
  };
  co_return co_await task::RunBlocking(rename_tmp);
}

}  // namespace quarl::util
