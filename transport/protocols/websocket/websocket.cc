#include "transport/protocols/websocket/websocket.h"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/websocket.hpp>

#include <fmt/format.h>

#include <atomic>

#include "common/buf/rw.h"
#include "common/buf/writer.h"
#include "common/http/forwarded.h"
#include "common/log/log.h"
#include "common/task/task.h"
#include "transport/http1/base64.h"
#include "transport/http1/delayed_conn.h"
#include "transport/http1/server.h"
#include "transport/protocols/websocket/conn.h"
#include "transport/protocols/websocket/stream.h"

namespace quarl::websocket {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace bhttp = boost::beast::http;
namespace bws = boost::beast::websocket;

namespace {

using WsStream = bws::stream<Stream>;

std::span<const std::byte> Bytes(std::string_view s) {
  return std::as_bytes(std::span(s.data(), s.size()));
}

struct Handshake {
  std::string host;    // the Host header (the configured one, else the URI's)
  std::string target;  // path and whatever follows it
  std::vector<std::pair<std::string, std::string>> headers;
};

// Splits "ws://host:port/path" into what the handshake sends.
Handshake HandshakeOf(const WebsocketConfig& config, std::string_view uri) {
  Handshake h;
  auto scheme_end = uri.find("://");
  std::string_view rest = uri.substr(scheme_end + 3);
  auto slash = rest.find('/');
  h.host = config.host().empty() ? std::string(rest.substr(0, slash)) : config.host();
  h.target = std::string(rest.substr(slash));
  bool host_header = false;
  for (const auto& kv : config.header()) {
    // One Host goes out: the configured host, else the first configured Host header, else the
    // URI's; a second one makes servers (nginx) refuse the request.
    if (http1::EqualFold(kv.key(), "Host")) {
      if (config.host().empty() && !host_header) h.host = kv.value();
      host_header = true;
      continue;
    }
    h.headers.emplace_back(http1::CanonicalKey(kv.key()), kv.value());
  }
  return h;
}

// Opens the WebSocket: the socket dial (bound to the caller's context), the security layer, then
// the handshake within kHandshakeTimeout.
asio::awaitable<Result<std::shared_ptr<Conn>>> Open(Context ctx, net::Destination dst,
                                                    std::shared_ptr<security::Engine> engine,
                                                    std::shared_ptr<i::Dialer> socket,
                                                    std::string fail_prefix, Handshake hs) {
  auto raw = co_await socket->Dial(ctx, dst);
  if (!raw) {
    if (engine) co_return Err(errors::Join(errors::New("dial TLS connection failed"), raw.error()));
    co_return Err(raw.error());
  }
  std::shared_ptr<buf::Conn> conn = std::move(*raw);
  if (engine) {
    std::vector<security::Option> opts;
    opts.emplace_back(security::OptionWithDestination{dst});
    opts.emplace_back(security::OptionWithALPN{{"http/1.1"}});
    auto secured = co_await security::Secure(ctx, *engine, conn, std::move(opts));
    if (!secured) {
      co_return Err(errors::Join(
          errors::New("unable to create security protocol client from security engine"),
          secured.error()));
    }
    conn = std::move(*secured);
  }
  auto ex = co_await asio::this_coro::executor;
  auto ws = std::make_unique<WsStream>(ex, conn, true);
  auto headers = hs.headers;
  auto host = hs.host;
  ws->set_option(bws::stream_base::decorator([headers, host](bws::request_type& req) {
    req.set(bhttp::field::host, host);
    req.set(bhttp::field::user_agent, http1::kUserAgent);
    bool ua = false;
    for (const auto& [k, v] : headers) {
      if (http1::EqualFold(k, "User-Agent") && !ua) {
        req.erase(bhttp::field::user_agent);
        ua = true;
      }
      req.insert(k, v);
    }
  }));
  conn->SetDeadline(clock::Now() + kHandshakeTimeout);
  bws::response_type res;
  auto [ec] =
      co_await ws->async_handshake(res, hs.host, hs.target, asio::as_tuple(asio::use_awaitable));
  conn->SetDeadline(clock::TimePoint{});
  if (ec) {
    Error cause = ws->next_layer().last() ? ws->next_layer().last()
                                          : errors::New("websocket: " + ec.message());
    std::string status;
    if (res.result_int() != 0) status = fmt::format("{} {}", res.result_int(), res.reason());
    conn->Close();
    co_return Err(errors::Join(errors::New(fail_prefix + status), cause));
  }
  net::Destination remote = conn->RemoteAddr();
  std::vector<std::byte> rest = ws->next_layer().TakeRest();
  co_return std::make_shared<Conn>(ex, conn, std::move(rest), true, std::move(remote));
}

// The delayed dial: the first write's bytes, up to the limit, in the handshake; the rest as one
// binary message after it.
asio::awaitable<Result<std::shared_ptr<buf::Conn>>> DialWithEarlyData(
    Context ctx, net::Destination dst, WebsocketConfig config,
    std::shared_ptr<security::Engine> engine, std::shared_ptr<i::Dialer> socket,
    std::string uri_base, std::span<const std::byte> early) {
  size_t k = 0;
  if (config.max_early_data() > 0) {
    k = std::min(early.size(), static_cast<size_t>(config.max_early_data()));
  }
  std::string text = http1::EncodeBase64Url(early.first(k), false);
  Handshake hs = HandshakeOf(config, uri_base);
  if (config.early_data_header_name().empty()) {
    hs.target += text;
  } else {
    std::string name = http1::CanonicalKey(config.early_data_header_name());
    std::erase_if(hs.headers, [&name](const auto& kv) { return http1::EqualFold(kv.first, name); });
    hs.headers.emplace_back(name, text);
  }
  std::string prefix = "failed to dial to (" + uri_base + ") with early data: ";
  auto conn = co_await Open(std::move(ctx), std::move(dst), std::move(engine), std::move(socket),
                            std::move(prefix), std::move(hs));
  if (!conn) co_return Err(conn.error());
  if (k < early.size()) {
    auto w = co_await (*conn)->Write(early.subspan(k));
    if (!w) {
      (*conn)->Close();
      co_return Err(errors::Join(errors::New("failed to dial to (" + uri_base +
                                             ") with early data as write of remainder early "
                                             "data failed: "),
                                 w.error()));
    }
  }
  co_return std::shared_ptr<buf::Conn>(std::move(*conn));
}

}  // namespace

std::string NormalizedPath(std::string_view path) {
  if (path.empty()) return "/";
  if (path.front() != '/') return "/" + std::string(path);
  return std::string(path);
}

std::string Uri(const net::Destination& dst, bool secure, std::string_view path) {
  std::string host = dst.NetAddr();
  uint16_t port = dst.port.Value();
  if ((!secure && port == 80) || (secure && port == 443)) {
    // NetAddr without its port: an IPv6 address keeps its brackets.
    host = host.substr(0, host.rfind(':'));
  }
  return std::string(secure ? "wss" : "ws") + "://" + host + NormalizedPath(path);
}

asio::awaitable<Result<std::shared_ptr<buf::Conn>>> Dialer::Dial(Context ctx,
                                                                 net::Destination dst) {
  log::Debug("websocket creating connection to ", log::F("dst", dst.NetAddr()));
  std::string uri = Uri(dst, engine_ != nullptr, config_.path());
  if (config_.max_early_data() != 0) {
    auto dial = [ctx, dst, config = config_, engine = engine_, socket = socket_,
                 uri](std::span<const std::byte> early) {
      return DialWithEarlyData(ctx, dst, config, engine, socket, uri, early);
    };
    co_return std::make_shared<http1::DelayedConn>(
        std::move(dial),
        http1::DelayedConn::Texts{
            .name = "websocket", .wrap_dial_error = false, .wrap_close_error = false});
  }
  Handshake hs = HandshakeOf(config_, uri);
  std::string prefix = "failed to dial to (" + uri + "): ";
  auto conn = co_await Open(std::move(ctx), std::move(dst), engine_, socket_, std::move(prefix),
                            std::move(hs));
  if (!conn) co_return Err(conn.error());
  co_return std::shared_ptr<buf::Conn>(std::move(*conn));
}

Route RouteRequest(const WebsocketConfig& config, const http1::Request& req) {
  const std::string path = NormalizedPath(config.path());
  std::string_view target = req.target();
  std::string_view url_path = target.substr(0, target.find('?'));
  Route r;
  if (config.max_early_data() == 0) {
    if (url_path != path) r.status = 404;
    return r;
  }
  const std::string& name = config.early_data_header_name();
  if (!name.empty()) {
    if (url_path != path) {
      r.status = 404;
      return r;
    }
    auto it = req.find(name);
    if (it != req.end()) r.early_text = std::string(it->value());
    if (http1::EqualFold(name, "Sec-WebSocket-Protocol")) r.echo_name = http1::CanonicalKey(name);
    return r;
  }
  if (!target.starts_with(path)) {
    r.status = 404;
    return r;
  }
  r.early_text = std::string(target.substr(path.size()));
  return r;
}

net::Destination PeerOf(const http1::Request& req, const net::Destination& socket_peer) {
  auto forwarded = http::ParseXForwardedFor(req.base());
  if (!forwarded.empty() && forwarded.front().IsIP()) {
    return net::TCPDestination(forwarded.front(), net::Port(0));
  }
  return socket_peer;
}

namespace {

asio::awaitable<void> Serve(WebsocketConfig config, AddConn add_conn,
                            std::shared_ptr<buf::Conn> c) {
  auto head = co_await http1::ReadRequestHead(c, kMaxHeaderBytes, kHeaderTimeout);
  if (!head) {
    c->Close();
    co_return;
  }
  Route route = RouteRequest(config, head->message);
  if (route.status != 0) {
    static constexpr std::string_view kNotFound =
        "HTTP/1.1 404 Not Found\r\nContent-Type: text/plain; charset=utf-8\r\n"
        "X-Content-Type-Options: nosniff\r\nContent-Length: 19\r\nConnection: close\r\n\r\n"
        "404 page not found\n";
    co_await buf::WriteAllBytes(*c, Bytes(kNotFound));
    c->Close();
    co_return;
  }
  net::Destination socket_peer = c->RemoteAddr();
  std::shared_ptr<buf::Conn> under = c;
  if (!head->rest.empty()) {
    under = std::make_shared<buf::MbConn>(c, buf::MergeBytes({}, Bytes(head->rest)));
  }
  auto ex = co_await asio::this_coro::executor;
  auto ws = std::make_unique<WsStream>(ex, under, false);
  if (!route.echo_name.empty()) {
    auto name = route.echo_name;
    auto value = route.early_text;
    ws->set_option(bws::stream_base::decorator(
        [name, value](bws::response_type& res) { res.set(name, value); }));
  }
  under->SetDeadline(clock::Now() + kServerHandshakeTimeout);
  auto [ec] = co_await ws->async_accept(head->message, asio::as_tuple(asio::use_awaitable));
  under->SetDeadline(clock::TimePoint{});
  if (ec) {
    Error err = ws->next_layer().last() ? ws->next_layer().last()
                                        : errors::New("websocket: " + ec.message());
    log::Error("failed to upgrade to WebSocket connection", log::Err(err));
    under->Close();
    co_return;
  }
  net::Destination peer = PeerOf(head->message, socket_peer);
  std::optional<std::string> early;
  if (config.max_early_data() != 0) early = std::move(route.early_text);
  std::vector<std::byte> rest = ws->next_layer().TakeRest();
  add_conn(
      std::make_shared<Conn>(ex, under, std::move(rest), false, std::move(peer), std::move(early)));
}

}  // namespace

Error Listener::Close() {
  closed_ = true;
  return inner_->Close();
}

net::Destination Listener::Addr() const { return inner_->Addr(); }

asio::awaitable<Result<std::shared_ptr<Listener>>> Listen(Context ctx, net::Destination dst,
                                                          WebsocketConfig config,
                                                          std::shared_ptr<i::Listener> inner,
                                                          AddConn add_conn) {
  auto l = co_await inner->Listen(std::move(ctx), std::move(dst));
  if (!l) co_return Err(l.error());
  auto listener = std::make_shared<Listener>();
  listener->inner_ = *l;
  http1::ServeConn serve = [config, add_conn](std::shared_ptr<buf::Conn> c) {
    return Serve(config, add_conn, std::move(c));
  };
  auto ex = co_await asio::this_coro::executor;
  task::Spawn(ex, http1::AcceptLoop(*l, std::move(serve)), "websocket accept");
  co_return listener;
}

}  // namespace quarl::websocket
