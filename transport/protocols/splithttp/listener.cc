#include "transport/protocols/splithttp/listener.h"

#include <boost/asio/this_coro.hpp>

#include <cstring>

#include "common/done/done.h"
#include "common/log/log.h"
#include "common/pipe/pipe.h"
#include "common/task/task.h"
#include "transport/http1/server.h"

namespace quarl::splithttp {

namespace asio = boost::asio;

namespace {

// One request seen as a connection end: its body is read, its response written at once; once
// closed, writes fail and the request's handler ends.
class ServerConn final : public ClosableReader, public ClosableWriter {
 public:
  explicit ServerConn(std::shared_ptr<http2::Stream> s) : s_(std::move(s)) {}

  asio::awaitable<Result<size_t>> Read(std::span<std::byte> dst) override {
    if (dst.empty()) co_return 0;
    while (rest_.IsEmpty()) {
      auto mb = co_await s_->ReadMultiBuffer();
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
    if (Error e = co_await s_->WriteMultiBuffer(std::move(mb))) co_return Err(e);
    co_return src.size();
  }
  Error Close() override {
    done_.Close();
    return Error();
  }
  done::Instance& Done() { return done_; }

 private:
  std::shared_ptr<http2::Stream> s_;
  buf::MultiBuffer rest_;
  done::Instance done_;
};

http2::Headers ResponseHeaders(const SplitHttpConfig& c, Answer kind) {
  http2::Headers h;
  WriteResponseHeader(c, h, kind);
  for (auto& e : h) {
    for (char& ch : e.name) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
  }
  return h;
}

// A head-only answer; with the common response headers unless `c` is null.
asio::awaitable<void> Reply(std::shared_ptr<http2::Stream> s, int status,
                            const SplitHttpConfig* c) {
  http2::Response r{status, c ? ResponseHeaders(*c, Answer::kPlain) : http2::Headers{}};
  (void)co_await s->Respond(std::move(r), true);
}

}  // namespace

Error Listener::Close() {
  std::set<std::shared_ptr<buf::Conn>> conns;
  {
    std::lock_guard lock(mu_);
    if (closed_) return Error();
    closed_ = true;
    conns.swap(conns_);
  }
  Error e = inner_ ? inner_->Close() : Error();
  for (auto& c : conns) c->Close();
  sessions_->CloseAll();
  return e;
}

asio::awaitable<void> Listener::Serve(std::weak_ptr<Listener> weak, std::shared_ptr<buf::Conn> c) {
  auto self = weak.lock();
  if (!self) {
    c->Close();
    co_return;
  }
  {
    std::lock_guard lock(self->mu_);
    if (self->closed_) {
      c->Close();
      co_return;
    }
    self->conns_.insert(c);
  }
  auto ex = co_await asio::this_coro::executor;
  http2::Handler handler = [self, c](std::shared_ptr<http2::Stream> s) {
    return self->Handle(c, std::move(s));
  };
  Error e = co_await http2::ServeCleartext(c, ex, std::move(handler));
  if (e) log::Debug("xhttp connection ended", log::Err(e));
  std::lock_guard lock(self->mu_);
  self->conns_.erase(c);
}

asio::awaitable<void> Listener::Handle(std::shared_ptr<buf::Conn> c,
                                       std::shared_ptr<http2::Stream> s) {
  auto keep = shared_from_this();
  const http2::Request& req = s->RequestHead();
  const std::string* referer = http2::FindHeader(req.headers, "referer");
  Decision d = RouteRequest(config_, req.method, req.authority, req.path, referer);
  if (d.route == Route::kRefused) {
    log::Info(d.log);
    const SplitHttpConfig* common = d.common_headers ? &config_ : nullptr;
    co_await Reply(s, d.status, common);
    co_return;
  }
  if (d.route == Route::kStreamUpload) {
    co_await Upload(s, d);
    co_return;
  }
  if (d.route == Route::kPacket) {
    co_await Packet(s, d);
    co_return;
  }
  std::shared_ptr<Session> session;
  if (!d.session.empty()) {
    session = sessions_->Upsert(d.session);
    Sessions::Connected(*session);
  }
  http2::Response head{200, ResponseHeaders(config_, Answer::kDownload)};
  if (Error e = co_await s->Respond(std::move(head))) co_return;
  auto sc = std::make_shared<ServerConn>(s);
  std::shared_ptr<ClosableReader> reader = session ? std::shared_ptr<ClosableReader>(session->queue)
                                                   : std::shared_ptr<ClosableReader>(sc);
  auto conn = std::make_shared<SplitConn>(sc, reader, c->RemoteAddr(), local_);
  add_(conn);
  (void)co_await sc->Done().Wait();
  if (session) sessions_->Remove(d.session, session);
}

asio::awaitable<void> Listener::Upload(std::shared_ptr<http2::Stream> s, const Decision& d) {
  auto session = sessions_->Upsert(d.session);
  auto sc = std::make_shared<ServerConn>(s);
  splithttp::Packet p;
  p.reader = sc;
  if (Error e = co_await session->queue->Push(std::move(p))) {
    log::Error("failed to upload (PushReader)", log::Err(e));
    co_await Reply(s, 409, &config_);
    co_return;
  }
  http2::Response head{200, ResponseHeaders(config_, Answer::kStreamUp)};
  if (Error e = co_await s->Respond(std::move(head))) co_return;
  (void)co_await sc->Done().Wait();
}

asio::awaitable<void> Listener::Packet(std::shared_ptr<http2::Stream> s, const Decision& d) {
  auto session = sessions_->Upsert(d.session);
  size_t limit = static_cast<size_t>(std::max(GetNormalizedScMaxEachPostBytes(config_).to, 0));
  std::vector<std::byte> body;
  while (body.size() <= limit) {
    auto mb = co_await s->ReadMultiBuffer();
    if (!mb) {
      if (errors::Is(mb.error(), errors::Eof())) break;
      log::Error("failed to upload (ReadAll)", log::Err(mb.error()));
      co_await Reply(s, 500, &config_);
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
    co_await Reply(s, status, &config_);
    co_return;
  }
  auto seq = ParseSeq(d.seq);
  if (!seq) {
    log::Error("failed to upload (ParseUint)", log::Err(seq.error()));
    co_await Reply(s, 500, &config_);
    co_return;
  }
  splithttp::Packet p;
  p.payload = std::move(body);
  p.seq = *seq;
  if (Error e = co_await session->queue->Push(std::move(p))) {
    log::Error("failed to upload (PushPayload)", log::Err(e));
    co_await Reply(s, 500, &config_);
    co_return;
  }
  co_await Reply(s, 200, &config_);
}

asio::awaitable<Result<std::shared_ptr<Listener>>> ListenXH(Context ctx, net::Destination dst,
                                                            SplitHttpConfig config,
                                                            std::shared_ptr<i::Listener> inner,
                                                            AddConn add_conn) {
  if (Error e = Validate(config)) co_return Err(e);
  auto l = co_await inner->Listen(std::move(ctx), dst);
  if (!l) co_return Err(l.error());
  auto ex = co_await asio::this_coro::executor;
  auto listener = std::make_shared<Listener>();
  listener->inner_ = *l;
  listener->local_ = (*l)->Addr();
  listener->config_ = std::move(config);
  listener->add_ = std::move(add_conn);
  listener->sessions_ = std::make_shared<splithttp::Sessions>(listener->config_, ex);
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
