#include "hysteria/extras/realm/http_transport.h"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/connect.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http.hpp>

#include <fmt/format.h>

#include "common/context/wait.h"

namespace quarl::realm {

namespace asio = boost::asio;
namespace http = boost::beast::http;
using tcp = asio::ip::tcp;

namespace {

constexpr auto kAwait = asio::as_tuple(asio::use_awaitable);

struct Target {
  bool tls = false;
  std::string host;  // without brackets
  std::string port;
  std::string host_header;
  std::string path;
};

Result<Target> Split(std::string_view url) {
  Target t;
  size_t sep = url.find("://");
  if (sep == std::string_view::npos) return Err(errors::New("invalid rendezvous URL"));
  std::string_view scheme = url.substr(0, sep);
  t.tls = scheme == "https";
  if (!t.tls && scheme != "http") return Err(errors::New("invalid rendezvous URL scheme"));
  std::string_view rest = url.substr(sep + 3);
  size_t slash = rest.find('/');
  std::string_view authority = rest.substr(0, slash);
  t.path = slash == std::string_view::npos ? "/" : std::string(rest.substr(slash));
  t.host_header = std::string(authority);
  if (!authority.empty() && authority[0] == '[') {
    size_t close = authority.find(']');
    if (close == std::string_view::npos) return Err(errors::New("invalid rendezvous URL host"));
    t.host = std::string(authority.substr(1, close - 1));
    if (close + 1 < authority.size() && authority[close + 1] == ':') {
      t.port = std::string(authority.substr(close + 2));
    }
  } else {
    size_t c = authority.rfind(':');
    t.host = std::string(authority.substr(0, c));
    if (c != std::string_view::npos) t.port = std::string(authority.substr(c + 1));
  }
  if (t.port.empty()) t.port = t.tls ? "443" : "80";
  if (t.host.empty()) return Err(errors::New("invalid rendezvous URL host"));
  return t;
}

Error IoError(const char* what, const boost::system::error_code& ec, const Context& ctx) {
  if (ctx.Done()) return ctx.Err();
  return errors::New(fmt::format("realm rendezvous {}: {}", what, ec.message()));
}

// One connection, plain or TLS; closing it ends whatever waits on it.
struct Connection {
  explicit Connection(const asio::any_io_executor& ex) : socket(ex) {}
  tcp::socket socket;
  std::shared_ptr<asio::ssl::context> tls_ctx;
  std::unique_ptr<asio::ssl::stream<tcp::socket&>> tls;
  boost::beast::flat_buffer buffer;
  http::response_parser<http::buffer_body> parser;
  context::AfterFuncHandle watch;
  bool closed = false;

  void Close() {
    if (closed) return;
    closed = true;
    boost::system::error_code ec;
    socket.shutdown(tcp::socket::shutdown_both, ec);
    socket.close(ec);
  }
};

class Body final : public HttpBody {
 public:
  Body(std::shared_ptr<Connection> c, Context ctx) : c_(std::move(c)), ctx_(std::move(ctx)) {}
  ~Body() override { Close(); }

  asio::awaitable<Result<size_t>> Read(std::span<char> dst) override {
    if (c_->closed)
      co_return Err(ctx_.Done() ? ctx_.Err() : errors::New("realm rendezvous body closed"));
    if (c_->parser.is_done()) co_return Err(errors::Eof());
    if (dst.empty()) co_return size_t{0};
    for (;;) {
      c_->parser.get().body().data = dst.data();
      c_->parser.get().body().size = dst.size();
      // Some, not all: an event stream stays open, and a whole read would hold a short event
      // until the buffer filled or the server ended the body.
      boost::system::error_code ec;
      if (c_->tls) {
        std::tie(ec, std::ignore) =
            co_await http::async_read_some(*c_->tls, c_->buffer, c_->parser, kAwait);
      } else {
        std::tie(ec, std::ignore) =
            co_await http::async_read_some(c_->socket, c_->buffer, c_->parser, kAwait);
      }
      size_t n = dst.size() - c_->parser.get().body().size;
      if (ec == http::error::need_buffer) ec = {};
      if (ec) co_return Err(IoError("read", ec, ctx_));
      if (n > 0) co_return n;
      if (c_->parser.is_done()) co_return Err(errors::Eof());
    }
  }
  void Close() override { c_->Close(); }

 private:
  std::shared_ptr<Connection> c_;
  Context ctx_;
};

class DirectTransport final : public HttpTransport {
 public:
  explicit DirectTransport(bool insecure) : insecure_(insecure) {}

  asio::awaitable<Result<HttpReply>> Do(Context ctx, HttpRequest req) override {
    QUARL_CO_ASSIGN_OR_RETURN(Target t, Split(req.url));
    auto ex = co_await asio::this_coro::executor;
    auto c = std::make_shared<Connection>(ex);
    std::weak_ptr<Connection> weak = c;
    auto close_on_end = [weak] {
      if (auto c = weak.lock()) c->Close();
    };
    c->watch = context::AfterFunc(ctx, ex, close_on_end);

    tcp::resolver resolver(ex);
    auto [rec, endpoints] = co_await resolver.async_resolve(t.host, t.port, kAwait);
    if (rec) co_return Err(IoError("lookup", rec, ctx));
    auto [cec, ep] = co_await asio::async_connect(c->socket, endpoints, kAwait);
    if (cec) co_return Err(IoError("connect", cec, ctx));
    if (t.tls) {
      c->tls_ctx = std::make_shared<asio::ssl::context>(asio::ssl::context::tls_client);
      boost::system::error_code ec;
      if (!insecure_) {
        c->tls_ctx->set_default_verify_paths(ec);
        c->tls_ctx->set_verify_mode(asio::ssl::verify_peer, ec);
      } else {
        c->tls_ctx->set_verify_mode(asio::ssl::verify_none, ec);
      }
      c->tls = std::make_unique<asio::ssl::stream<tcp::socket&>>(c->socket, *c->tls_ctx);
      if (!insecure_) c->tls->set_verify_callback(asio::ssl::host_name_verification(t.host));
      boost::system::error_code bad;
      asio::ip::make_address(t.host, bad);
      if (bad) SSL_set_tlsext_host_name(c->tls->native_handle(), t.host.c_str());
      auto [hec] = co_await c->tls->async_handshake(asio::ssl::stream_base::client, kAwait);
      if (hec) co_return Err(IoError("TLS handshake", hec, ctx));
    }
    http::request<http::string_body> r{http::string_to_verb(req.method), t.path, 11};
    r.set(http::field::host, t.host_header);
    r.set(http::field::connection, "close");
    for (const auto& [k, v] : req.headers) r.set(k, v);
    if (!req.body.empty()) {
      r.body() = req.body;
      r.prepare_payload();
    }
    boost::system::error_code wec;
    if (c->tls) {
      std::tie(wec, std::ignore) = co_await http::async_write(*c->tls, r, kAwait);
    } else {
      std::tie(wec, std::ignore) = co_await http::async_write(c->socket, r, kAwait);
    }
    if (wec) co_return Err(IoError("write", wec, ctx));
    c->parser.body_limit(boost::none);
    boost::system::error_code hec;
    if (c->tls) {
      std::tie(hec, std::ignore) =
          co_await http::async_read_header(*c->tls, c->buffer, c->parser, kAwait);
    } else {
      std::tie(hec, std::ignore) =
          co_await http::async_read_header(c->socket, c->buffer, c->parser, kAwait);
    }
    if (hec) co_return Err(IoError("read", hec, ctx));
    int status = static_cast<int>(c->parser.get().result_int());
    co_return HttpReply{status, std::make_unique<Body>(c, ctx)};
  }

 private:
  bool insecure_;
};

}  // namespace

std::shared_ptr<HttpTransport> NewDirectHttpTransport(bool insecure) {
  return std::make_shared<DirectTransport>(insecure);
}

}  // namespace quarl::realm
