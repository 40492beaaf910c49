#include "transport/protocols/splithttp/listener.h"

#include <boost/asio/deferred.hpp>
#include <boost/asio/experimental/parallel_group.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <cstring>

#include "common/clock/timer.h"
#include "common/done/done.h"
#include "common/http/forwarded.h"
#include "common/log/log.h"
#include "common/pipe/pipe.h"
#include "common/task/task.h"
#include "transport/http1/server.h"
#include "transport/protocols/splithttp/http1_server.h"
#include "transport/security/engine.h"

namespace quarl::splithttp {

namespace asio = boost::asio;

namespace {

constexpr std::string_view kPreface = "PRI * HTTP/2.0\r\n\r\nSM\r\n\r\n";

// One request seen as a connection end: its body is read, its response written at once; once
// closed, writes fail and the request's handler ends.
class ServerConn final : public ClosableReader, public ClosableWriter {
 public:
  explicit ServerConn(std::shared_ptr<Exchange> x) : x_(std::move(x)) {}

  asio::awaitable<Result<size_t>> Read(std::span<std::byte> dst) override {
    if (dst.empty()) co_return 0;
    while (rest_.IsEmpty()) {
      auto mb = co_await x_->ReadBody();
      if (!mb) co_return Err(mb.error());
      rest_ = std::move(*mb);
    }
    auto [left, n] = buf::SplitBytes(std::move(rest_), dst);
    rest_ = std::move(left);
    co_return n;
  }
  asio::awaitable<Result<size_t>> Write(std::span<const std::byte> src) override {
    if (done_.Done()) co_return Err(pipe::ErrClosedPipe());
    buf::MultiBuffer mb = buf::MergeBytes(buf::MultiBuffer(), src);
    if (Error e = co_await x_->WriteBody(std::move(mb))) co_return Err(e);
    co_return src.size();
  }
  Error Close() override {
    done_.Close();
    return Error();
  }
  done::Instance& Done() { return done_; }

 private:
  std::shared_ptr<Exchange> x_;
  buf::MultiBuffer rest_;
  done::Instance done_;
};

// A request of an HTTP/2 stream. The library reports no reset to a stream nobody reads, so such a
// client's going away shows as the failure of the next write instead.
class H2Exchange final : public Exchange {
 public:
  H2Exchange(std::shared_ptr<http2::Stream> s, net::Destination peer) : s_(std::move(s)) {
    const http2::Request& req = s_->RequestHead();
    info_.method = req.method;
    info_.host = req.authority;
    info_.target = req.path;
    if (const std::string* v = http2::FindHeader(req.headers, "referer")) info_.referer = *v;
    if (const std::string* v = http2::FindHeader(req.headers, "x-forwarded-for")) {
      info_.forwarded_for = *v;
    }
    info_.peer = std::move(peer);
  }
  const RequestInfo& Info() const override { return info_; }
  asio::awaitable<Result<buf::MultiBuffer>> ReadBody() override {
    co_return co_await s_->ReadMultiBuffer();
  }
  asio::awaitable<Error> Respond(int status, const http2::Headers& headers, bool end) override {
    http2::Response r{status, headers};
    for (auto& e : r.headers) {
      for (char& ch : e.name) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
    }
    co_return co_await s_->Respond(std::move(r), end);
  }
  asio::awaitable<Error> WriteBody(buf::MultiBuffer mb) override {
    co_return co_await s_->WriteMultiBuffer(std::move(mb));
  }
  void OnGone(std::function<void()>) override {}

 private:
  std::shared_ptr<http2::Stream> s_;
  RequestInfo info_;
};

http2::Headers ResponseHeaders(const SplitHttpConfig& c, Answer kind) {
  http2::Headers h;
  WriteResponseHeader(c, h, kind);
  return h;
}

// A head-only answer; with the common response headers unless `c` is null.
asio::awaitable<void> Reply(std::shared_ptr<Exchange> x, int status, const SplitHttpConfig* c) {
  http2::Headers h = c ? ResponseHeaders(*c, Answer::kPlain) : http2::Headers{};
  (void)co_await x->Respond(status, h, true);
}

// The socket's peer, or the first X-Forwarded-For entry when that is an IP address.
net::Destination RemoteOf(const RequestInfo& info) {
  net::Destination remote = info.peer.address.IsIP()
                                ? net::TCPDestination(info.peer.address, info.peer.port)
                                : net::TCPDestination(net::Address::AnyIP(), net::Port(0));
  if (info.forwarded_for) {
    boost::beast::http::fields h;
    h.set("X-Forwarded-For", *info.forwarded_for);
    auto forwarded = http::ParseXForwardedFor(h);
    if (!forwarded.empty() && forwarded.front().IsIP()) {
      remote = net::TCPDestination(forwarded.front(), net::Port(0));
    }
  }
  return remote;
}

// Keeps a stream-up upload's response busy for proxies that drop quiet ones: a run of "X" at
// once and again after each pause, until a write fails or the request ends.
asio::awaitable<void> PadStreamUp(std::shared_ptr<ServerConn> sc, SplitHttpConfig c) {
  auto ex = co_await asio::this_coro::executor;
  for (;;) {
    std::string pad(static_cast<size_t>(Rand(GetNormalizedXPaddingBytes(c))), 'X');
    auto w = co_await sc->Write(std::as_bytes(std::span(pad)));
    if (!w) co_return;
    clock::Timer timer(ex, std::chrono::seconds(Rand(GetNormalizedScStreamUpServerSecs(c))));
    auto timer_wait = timer.async_wait(asio::deferred);
    // On this loop: a wait left to the system executor would outlive the loop's end.
    auto done_wait = sc->Done().AsyncWaitOn(ex, asio::deferred);
    auto group =
        asio::experimental::make_parallel_group(std::move(timer_wait), std::move(done_wait));
    auto [order, timer_ec, done_ec] = co_await std::move(group).async_wait(
        asio::experimental::wait_for_one(), asio::use_awaitable);
    if (order[0] != 0 || timer_ec || sc->Done().Done()) co_return;
  }
}

// Reads the start of a cleartext connection until it either is the HTTP/2 preface or cannot be.
asio::awaitable<Result<std::vector<std::byte>>> ReadStart(buf::Conn& c, bool* h2) {
  std::vector<std::byte> data;
  std::vector<std::byte> chunk(4096);
  for (;;) {
    size_t n = std::min(data.size(), kPreface.size());
    bool prefix = n == 0 || std::memcmp(data.data(), kPreface.data(), n) == 0;
    if (!prefix || n == kPreface.size()) {
      *h2 = prefix;
      co_return data;
    }
    auto r = co_await c.Read(chunk);
    if (!r) co_return Err(r.error());
    data.insert(data.end(), chunk.begin(), chunk.begin() + static_cast<std::ptrdiff_t>(*r));
  }
}

}  // namespace

Error Listener::Close() {
  if (closed_.exchange(true)) return Error();
  Error e = inner_ ? inner_->Close() : Error();
  served_->CloseAll(conntrack::kServedCloseBound);
  sessions_->CloseAll();
  return e;
}

asio::awaitable<void> Listener::Serve(std::weak_ptr<Listener> weak, std::shared_ptr<buf::Conn> c) {
  auto self = weak.lock();
  if (!self) {
    c->Close();
    co_return;
  }
  const task::Executor ex = co_await asio::this_coro::executor;
  // After the listener's close the tracker has closed it.
  if (!self->served_->Track(c, ex)) co_return;
  Error e = co_await self->ServeConn(c);
  if (e) log::Debug("xhttp connection ended", log::Err(e));
}

asio::awaitable<Error> Listener::ServeConn(std::shared_ptr<buf::Conn> c) {
  auto ex = co_await asio::this_coro::executor;
  auto self = shared_from_this();
  const clock::TimePoint deadline = clock::Now() + kHeaderTimeout;
  http2::Handler h2 = [self, peer = c->RemoteAddr()](std::shared_ptr<http2::Stream> s) {
    return self->Handle(std::make_shared<H2Exchange>(std::move(s), peer));
  };
  ExchangeHandler h1 = [self](std::shared_ptr<Exchange> x) { return self->Handle(std::move(x)); };
  std::vector<std::byte> first;
  bool use_h2 = false;
  // The TLS layer underneath has settled the protocol; in the clear the first bytes tell.
  if (security::SecureConn* alpn = c->Secure()) {
    c->SetReadDeadline(deadline);
    auto proto = co_await alpn->GetConnectionApplicationProtocol();
    if (!proto) {
      c->Close();
      co_return proto.error();
    }
    use_h2 = *proto == "h2";
  } else {
    c->SetReadDeadline(deadline);
    auto start = co_await ReadStart(*c, &use_h2);
    if (!start) {
      c->Close();
      co_return errors::Is(start.error(), errors::Eof()) ? Error() : start.error();
    }
    first = std::move(*start);
  }
  if (!use_h2) co_return co_await ServeHttp1(c, std::move(h1), std::move(first), deadline);
  c->SetReadDeadline(clock::TimePoint{});
  auto session = http2::Session::Server(c, ex, std::move(h2), http2::Settings{}, first);
  if (!session) {
    c->Close();
    co_return session.error();
  }
  co_return co_await (*session)->Wait();
}

asio::awaitable<void> Listener::Handle(std::shared_ptr<Exchange> x) {
  auto keep = shared_from_this();
  const RequestInfo& req = x->Info();
  const std::string* referer = req.referer ? &*req.referer : nullptr;
  Decision d = RouteRequest(config_, req.method, req.host, req.target, referer);
  if (d.route == Route::kRefused) {
    log::Info(d.log);
    const SplitHttpConfig* common = d.common_headers ? &config_ : nullptr;
    co_await Reply(x, d.status, common);
    co_return;
  }
  if (d.route == Route::kStreamUpload) {
    co_await Upload(x, d);
    co_return;
  }
  if (d.route == Route::kPacket) {
    co_await Packet(x, d);
    co_return;
  }
  std::shared_ptr<Session> session;
  if (!d.session.empty()) {
    session = sessions_->Upsert(d.session);
    Sessions::Connected(*session);
  }
  http2::Headers head = ResponseHeaders(config_, Answer::kDownload);
  if (Error e = co_await x->Respond(200, head, false)) {
    if (session) sessions_->Remove(d.session, session);
    co_return;
  }
  auto sc = std::make_shared<ServerConn>(x);
  std::shared_ptr<ClosableReader> reader = session ? std::shared_ptr<ClosableReader>(session->queue)
                                                   : std::shared_ptr<ClosableReader>(sc);
  auto conn = std::make_shared<SplitConn>(sc, reader, RemoteOf(req), local_);
  // Held weakly: the conn holds the exchange, which holds the callback.
  x->OnGone([weak = std::weak_ptr<ServerConn>(sc)] {
    if (auto s = weak.lock()) s->Close();
  });
  add_(conn);
  (void)co_await sc->Done().Wait();
  conn->Close();
  if (session) sessions_->Remove(d.session, session);
}

asio::awaitable<void> Listener::Upload(std::shared_ptr<Exchange> x, const Decision& d) {
  auto session = sessions_->Upsert(d.session);
  auto sc = std::make_shared<ServerConn>(x);
  splithttp::Packet p;
  p.reader = sc;
  if (Error e = co_await session->queue->Push(std::move(p))) {
    log::Error("failed to upload (PushReader)", log::Err(e));
    co_await Reply(x, 409, &config_);
    co_return;
  }
  http2::Headers head = ResponseHeaders(config_, Answer::kStreamUp);
  if (Error e = co_await x->Respond(200, head, false)) {
    sc->Close();
    co_return;
  }
  // Held weakly: the conn holds the exchange, which holds the callback.
  x->OnGone([weak = std::weak_ptr<ServerConn>(sc)] {
    if (auto s = weak.lock()) s->Close();
  });
  if (x->Info().referer && GetNormalizedScStreamUpServerSecs(config_).to > 0) {
    auto ex = co_await asio::this_coro::executor;
    task::Spawn(ex, PadStreamUp(sc, config_), "xhttp stream-up padding");
  }
  (void)co_await sc->Done().Wait();
  sc->Close();
}

asio::awaitable<void> Listener::Packet(std::shared_ptr<Exchange> x, const Decision& d) {
  auto session = sessions_->Upsert(d.session);
  size_t limit = static_cast<size_t>(std::max(GetNormalizedScMaxEachPostBytes(config_).to, 0));
  std::vector<std::byte> body;
  while (body.size() <= limit) {
    auto mb = co_await x->ReadBody();
    if (!mb) {
      if (errors::Is(mb.error(), errors::Eof())) break;
      log::Error("failed to upload (ReadAll)", log::Err(mb.error()));
      co_await Reply(x, 500, &config_);
      co_return;
    }
    for (const auto& b : *mb) {
      auto bytes = b.Bytes();
      body.insert(body.end(), bytes.begin(), bytes.end());
    }
    mb->Release();
  }
  std::string log_text;
  if (int status = CheckPacketSize(config_, body.size(), &log_text); status != 0) {
    log::Info(log_text);
    co_await Reply(x, status, &config_);
    co_return;
  }
  auto seq = ParseSeq(d.seq);
  if (!seq) {
    log::Error("failed to upload (ParseUint)", log::Err(seq.error()));
    co_await Reply(x, 500, &config_);
    co_return;
  }
  splithttp::Packet p;
  p.payload = std::move(body);
  p.seq = *seq;
  if (Error e = co_await session->queue->Push(std::move(p))) {
    log::Error("failed to upload (PushPayload)", log::Err(e));
    co_await Reply(x, 500, &config_);
    co_return;
  }
  co_await Reply(x, 200, &config_);
}

asio::awaitable<Result<std::shared_ptr<Listener>>> ListenXH(
    Context ctx, net::Destination dst, SplitHttpConfig config, std::shared_ptr<i::Listener> inner,
    AddConn add_conn, std::shared_ptr<SharedSessions> shared) {
  if (Error e = Validate(config)) co_return Err(e);
  auto l = co_await inner->Listen(std::move(ctx), dst);
  if (!l) co_return Err(l.error());
  auto ex = co_await asio::this_coro::executor;
  auto listener = std::make_shared<Listener>();
  listener->inner_ = *l;
  listener->local_ = (*l)->Addr();
  listener->config_ = std::move(config);
  listener->add_ = std::move(add_conn);
  if (shared) {
    std::lock_guard lock(shared->mu);
    if (!shared->sessions) {
      shared->sessions = std::make_shared<splithttp::Sessions>(listener->config_, ex);
    }
    listener->sessions_ = shared->sessions;
  } else {
    listener->sessions_ = std::make_shared<splithttp::Sessions>(listener->config_, ex);
  }
  std::weak_ptr<Listener> weak = listener;
  http1::ServeConn serve = [weak](std::shared_ptr<buf::Conn> c) {
    return Listener::Serve(weak, std::move(c));
  };
  auto accept = [l = *l, serve]() -> asio::awaitable<void> {
    co_await http1::AcceptLoop(l, serve);
    log::Error("failed to serve HTTP for XHTTP");
  };
  task::Spawn(ex, accept, "xhttp accept");
  co_return listener;
}

}  // namespace quarl::splithttp
