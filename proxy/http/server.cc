#include "proxy/http/server.h"

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/this_coro.hpp>

#include <chrono>
#include <string>
#include <utility>

#include "common/buf/reader.h"
#include "common/buf/rw.h"
#include "common/buf/writer.h"
#include "common/context/context.h"
#include "common/log/log.h"
#include "common/log/log_context.h"
#include "common/pipe/link.h"
#include "common/protocol/http/http.h"
#include "common/task/task.h"
#include "proxy/context.h"
#include "proxy/http/basic_auth.h"
#include "proxy/http/headers.h"

namespace quarl::http {

namespace asio = boost::asio;
using namespace boost::asio::experimental::awaitable_operators;

namespace {

constexpr clock::Duration kDefaultHandshakeTimeout = std::chrono::seconds(4);
constexpr int32_t kPipeLimit = 8192;

constexpr std::string_view kConnectOK = "HTTP/1.1 200 Connection established\r\n\r\n";
constexpr std::string_view kBadRequest =
    "HTTP/1.1 400 Bad Request\r\nConnection: close\r\nProxy-Connection: close\r\n"
    "Content-Length: 0\r\n\r\n";
constexpr std::string_view kHeaderTooLarge =
    "HTTP/1.1 431 Request Header Fields Too Large\r\nConnection: close\r\n"
    "Proxy-Connection: close\r\nContent-Length: 0\r\n\r\n";
constexpr std::string_view kServiceUnavailable =
    "HTTP/1.1 503 Service Unavailable\r\nConnection: close\r\nProxy-Connection: close\r\n"
    "Content-Length: 0\r\n\r\n";
constexpr std::string_view kNotImplemented =
    "HTTP/1.1 501 Not Implemented\r\nConnection: close\r\nProxy-Connection: close\r\n"
    "Content-Length: 0\r\n\r\n";
// An origin that switches protocols is not relayed: the request went upstream without its
// upgrade, and the connection here is one of requests and responses.
constexpr std::string_view kUpgradeRefused =
    "HTTP/1.1 502 Bad Gateway\r\nConnection: close\r\nProxy-Connection: close\r\n"
    "Content-Type: text/plain\r\nContent-Length: 40\r\n\r\n"
    "protocol upgrade is not relayed by proxy";
constexpr std::string_view kAuthRequired =
    "HTTP/1.1 407 Proxy Authentication Required\r\nProxy-Authenticate: Basic realm=\"proxy\"\r\n"
    "Connection: close\r\nProxy-Connection: close\r\nContent-Length: 0\r\n\r\n";

asio::awaitable<Error> WriteText(buf::ByteWriter& w, std::string_view s) {
  return buf::WriteAllBytes(
      w, std::span<const std::byte>(reinterpret_cast<const std::byte*>(s.data()), s.size()));
}

bool IsOneXX(unsigned status) { return status >= 100 && status < 200 && status != 101; }

// Request bodies are forwarded in the framing they came with: a length, or chunks alone. A coding
// layered under the chunks (gzip, say) or a coding without chunks would leave the body's end
// unknown here.
bool PlainChunkedOrNone(const Header& h) {
  size_t fields = 0;
  bool chunked = false;
  for (const auto& f : h) {
    if (f.name() != beast_http::field::transfer_encoding) continue;
    ++fields;
    chunked = EqualFold(TrimSpace(f.value()), "chunked");
  }
  return fields == 0 || (fields == 1 && chunked);
}

// The dispatcher's flow of one forwarded request. Static with by-value parameters: it outlives
// the request that started it until the link is interrupted.
asio::awaitable<void> RunFlow(std::shared_ptr<i::Handler> handler, Context ctx,
                              net::Destination dest, std::shared_ptr<pipe::Link> far) {
  if (Error err = co_await handler->HandleFlow(ctx, dest, far)) {
    log::FromContext(ctx).Error("failed to handle", log::Err(err));
    far->Interrupt(err);
    co_return;
  }
  // What the flow wrote is still to be read: close, do not interrupt.
  far->Close();
}

// Holds a response head until the first part of the body, so that the two leave in one gathered
// write: one system call and one segment to the client instead of two. Flush sends a head whose
// body was empty.
class HeadFirstWriter final : public buf::Writer {
 public:
  HeadFirstWriter(buf::Writer& inner, std::string_view head)
      : inner_(inner), head_(ToBuffers(head)) {}
  ~HeadFirstWriter() override { head_.Release(); }
  HeadFirstWriter(const HeadFirstWriter&) = delete;
  HeadFirstWriter& operator=(const HeadFirstWriter&) = delete;

  asio::awaitable<Error> WriteMultiBuffer(buf::MultiBuffer mb) override {
    if (!head_.IsEmpty())
      mb = buf::MergeMulti(std::exchange(head_, buf::MultiBuffer()), std::move(mb));
    co_return co_await inner_.WriteMultiBuffer(std::move(mb));
  }
  asio::awaitable<Error> CloseWrite() override { co_return co_await inner_.CloseWrite(); }
  asio::awaitable<Error> Flush() {
    if (head_.IsEmpty()) co_return Error();
    co_return co_await inner_.WriteMultiBuffer(std::exchange(head_, buf::MultiBuffer()));
  }

 private:
  buf::Writer& inner_;
  buf::MultiBuffer head_;
};

// kAbandon: the answer was the proxy's own (503, 400, 502); the flow is cut off.
enum class ResponseEnd { kKeepAlive, kClose, kAbandon };

}  // namespace

const Error& ErrKeepAlive() {
  static const Error e = errors::New("keep alive");
  return e;
}

void Server::WarnIfOpen(const net::Address& listen) const {
  const bool loopback =
      (listen.IsIPv4() && listen.IP()[0] == 127) || listen == net::Address::LocalHostIPv6();
  if (PasswordRequired() || loopback) return;
  log::Warn("proxy reachable beyond loopback without authentication", log::F("protocol", "http"),
            log::F("address", listen.String()));
}

std::vector<net::Network> Server::Network() const {
  return {net::Network::TCP, net::Network::UNIX};
}

asio::awaitable<Error> Server::Process(Context ctx, proxy::ConnPtr conn) {
  const clock::Duration timeout = settings_.PolicyManager
                                      ? settings_.PolicyManager->HandshakeTimeout()
                                      : kDefaultHandshakeTimeout;
  auto logger = log::FromContext(ctx);
  InputBuffer in(conn);
  for (;;) {
    if (timeout > clock::Duration::zero()) {
      if (Error e = conn->SetReadDeadline(clock::Now() + timeout)) {
        logger.Error("failed to set deadline", log::Err(e));
      }
    }
    auto parser = NewRequestParser();
    if (Error e = co_await ReadRequestHead(in, *parser)) {
      // A broken request is answered before the connection ends; a silent or closed one is not.
      std::string_view answer;
      if (errors::Is(e, ErrHeaderTooLarge())) {
        answer = kHeaderTooLarge;
      } else if (errors::Is(e, ErrMalformed()) || errors::Is(e, ErrRequestLineTooLong())) {
        answer = kBadRequest;
      }
      if (!answer.empty()) (void)co_await WriteText(*conn, answer);
      co_return errors::Wrap("failed to read http request: {}", e);
    }
    auto& req = parser->get();
    const std::string method(req.method_string());
    const bool connect = EqualFold(method, "connect");
    const Target target = ParseTarget(req.target(), connect);
    std::string host = target.host;
    if (host.empty()) host = std::string(req[beast_http::field::host]);
    logger.Debug("http request", log::F("method", method), log::F("host", host),
                 log::F("url", std::string(req.target())));
    if (Error e = conn->SetReadDeadline(clock::TimePoint{})) {
      logger.Error("failed to clear read deadline", log::Err(e));
    }

    const net::Port default_port(EqualFold(target.scheme, "https") ? 443 : 80);
    auto dest = ParseHost(host, default_port);
    // A request in origin form without a Host line has no host at all; Forward answers it.
    if (dest && !host.empty() && dest->address.IsDomain() && dest->address.Domain().empty()) {
      dest = Err(errors::New("empty host"));
    }
    if (!dest) {
      (void)co_await WriteText(*conn, kBadRequest);
      co_return errors::Wrap("malformed proxy host: {}", dest.error());
    }

    Context flow_ctx = ctx;
    if (settings_.Authenticate) {
      std::shared_ptr<const i::User> user;
      if (auto creds = ParseBasicAuthorization(req[beast_http::field::proxy_authorization])) {
        user = settings_.Authenticate(creds->first, creds->second);
      }
      if (!user) {
        (void)co_await WriteText(*conn, kAuthRequired);
        co_return errors::New("proxy authentication required");
      }
      flow_ctx = proxy::ContextWithUser(ctx, std::move(user));
    }

    if (connect) co_return co_await Tunnel(flow_ctx, *dest, in, conn);

    const bool keep_alive = EqualFold(TrimSpace(req["Proxy-Connection"]), "keep-alive");
    Error result = co_await Forward(flow_ctx, *dest, in, *parser, target, keep_alive, conn);
    if (result == ErrKeepAlive()) {
      if (keep_alive) continue;
      co_return Error();
    }
    co_return result;
  }
}

asio::awaitable<Error> Server::Tunnel(Context ctx, net::Destination dest, InputBuffer& in,
                                      proxy::ConnPtr conn) {
  if (Error e = co_await WriteText(*conn, kConnectOK)) {
    co_return errors::Base("failed to write back OK response", e);
  }
  // A client may send its first bytes (a TLS hello) behind the request head without waiting for
  // the answer: they go first, then the connection is read directly.
  auto reader = std::make_shared<buf::BufferedReader>(buf::NewReader(conn), in.TakeHeld());
  auto rw = std::make_shared<buf::RWD>(std::move(reader), buf::NewConnWriter(conn), conn);
  co_return co_await settings_.Handler->HandleFlow(std::move(ctx), std::move(dest), std::move(rw));
}

asio::awaitable<Error> Server::Forward(Context ctx, net::Destination dest, InputBuffer& in,
                                       RequestParser& parser, const Target& target, bool keep_alive,
                                       proxy::ConnPtr conn) {
  if (target.host.empty()) {
    co_return co_await WriteText(*conn, kBadRequest);
  }
  auto& req = parser.get();
  if (!PlainChunkedOrNone(req)) {
    (void)co_await WriteText(*conn, kNotImplemented);
    co_return errors::New("unsupported transfer encoding");
  }
  const bool request_chunked = parser.chunked();
  const bool head_request = EqualFold(req.method_string(), "head");
  const std::string host = target.host;
  Header& header = req;
  RemoveHopByHopHeaders(header);

  // Named, not bound: the request and response coroutines below capture them.
  auto links = pipe::NewLinks(kPipeLimit, false);
  std::shared_ptr<pipe::Link> near = std::move(links.first);
  std::shared_ptr<pipe::Link> far = std::move(links.second);
  auto ex = co_await asio::this_coro::executor;
  // The flow may outlive this connection by the moment its origin takes to hang up after the
  // response: the end of the connection does not cancel it then. It is cut off below when the
  // exchange failed.
  auto [flow_ctx, cancel_flow] = context::WithCancel(context::WithoutCancel(ctx));
  task::Spawn(ex, RunFlow(settings_.Handler, flow_ctx, dest, far), "http flow");
  far.reset();
  auto logger = log::FromContext(ctx);

  // Set when the client's body broke its framing: the answer is then the client's fault (400), not
  // the flow's (503).
  bool bad_body = false;

  auto write_request = [&]() -> asio::awaitable<Error> {
    header.set(beast_http::field::connection, "close");
    std::string head;
    head.append(req.method_string()).append(" ").append(target.path_query).append(" HTTP/1.1\r\n");
    head.append("Host: ").append(host).append("\r\n");
    auto ua = header.find(beast_http::field::user_agent);
    if (ua != header.end()) head.append("User-Agent: ").append(ua->value()).append("\r\n");
    for (const auto& f : header) {
      if (f.name() == beast_http::field::host || f.name() == beast_http::field::user_agent) {
        continue;
      }
      head.append(f.name_string()).append(": ").append(f.value()).append("\r\n");
    }
    if (request_chunked) head.append("Transfer-Encoding: chunked\r\n");
    head.append("\r\n");
    // The request direction stays open: the message carries its own end, and a server that reads
    // an end of the connection (nginx does) takes it for a client gone and cuts its answer short.
    // It is closed once the response has been read.
    Error e = co_await near->WriteMultiBuffer(ToBuffers(head));
    if (!e) e = co_await CopyRequestBody(in, parser, *near, request_chunked);
    if (e) {
      if (errors::Is(e, ErrMalformed())) bad_body = true;
      near->Interrupt(e);
      co_return errors::Wrap("failed to write whole request: {}", e);
    }
    co_return Error();
  };

  auto write_response = [&]() -> asio::awaitable<Result<ResponseEnd>> {
    InputBuffer rin(std::make_shared<buf::BufferedReader>(near));
    auto client = buf::NewConnWriter(conn);
    for (;;) {
      auto rp = NewResponseParser(head_request);
      if (Error e = co_await ReadResponseHead(rin, *rp)) {
        if (bad_body) {
          (void)co_await WriteText(*conn, kBadRequest);
          co_return ResponseEnd::kAbandon;
        }
        logger.Error("failed to read response", log::F("host", host), log::Err(e));
        (void)co_await WriteText(*conn, kServiceUnavailable);
        co_return ResponseEnd::kAbandon;
      }
      auto& resp = rp->get();
      if (resp.result_int() == 101) {
        logger.Warn("origin switched protocols; not relayed", log::F("host", host));
        (void)co_await WriteText(*conn, kUpgradeRefused);
        co_return ResponseEnd::kAbandon;
      }
      const bool chunked = rp->chunked();
      const bool known = !chunked && (rp->content_length().has_value() || rp->is_done());
      Header& rh = resp;
      RemoveHopByHopHeaders(rh);
      if (known && keep_alive) {
        rh.set("Proxy-Connection", "keep-alive");
        rh.set(beast_http::field::connection, "keep-alive");
        rh.set("Keep-Alive", "timeout=4");
      } else if (known) {
        // The connection ends after this response (the client did not ask to keep it): saying
        // keep-alive would have the client send its next request into a closing connection.
        rh.set(beast_http::field::connection, "close");
      } else {
        rh.set(beast_http::field::connection, "close");
        if (chunked) rh.set(beast_http::field::transfer_encoding, "chunked");
      }
      std::string head = fmt::format("HTTP/{}.{} {:03d} ", resp.version() / 10, resp.version() % 10,
                                     resp.result_int());
      head.append(resp.reason()).append("\r\n");
      AppendFields(head, rh);
      head.append("\r\n");
      HeadFirstWriter out(*client, head);
      Error e = co_await CopyResponseBody(rin, *rp, out, chunked);
      // Also when the body failed: the head goes out before the connection ends, as it would
      // have on its own.
      Error flushed = co_await out.Flush();
      if (!e) e = flushed;
      if (e) {
        // The request side may wait on the client for a body that will never be needed.
        (void)conn->SetReadDeadline(clock::Now());
        near->Interrupt(e);
        co_return Err(errors::Wrap("failed to write response: {}", e));
      }
      // An interim answer (100 Continue) is followed by the real one.
      if (IsOneXX(resp.result_int())) continue;
      (void)co_await near->CloseWrite();
      co_return known ? ResponseEnd::kKeepAlive : ResponseEnd::kClose;
    }
  };

  auto [req_err, resp_end] = co_await (write_request() && write_response());
  if (req_err || !resp_end || *resp_end == ResponseEnd::kAbandon) {
    near->Interrupt();
    cancel_flow();
    if (req_err) co_return errors::Wrap("connection ends: {}", req_err);
    if (!resp_end) co_return errors::Wrap("connection ends: {}", resp_end.error());
    co_return Error();
  }
  // The whole response is in and the request has gone: the flow ends as the origin closes, and
  // whatever it would still send has nobody to read it.
  near->Close();
  co_return *resp_end == ResponseEnd::kKeepAlive ? ErrKeepAlive() : Error();
}

}  // namespace quarl::http
