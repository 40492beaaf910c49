#include "transport/protocols/splithttp/dialer.h"

#include <boost/asio/this_coro.hpp>

#include <fmt/format.h>

#include "common/context/wait.h"
#include "common/done/done.h"
#include "common/log/log.h"
#include "common/pipe/pipe.h"
#include "common/semaphore/semaphore.h"
#include "common/task/task.h"
#include "common/uuid/uuid.h"
#include "transport/security/reality/engine.h"
#include "transport/security/tls/config.h"
#include "transport/security/tls/engine.h"

namespace quarl::splithttp {

namespace asio = boost::asio;

namespace {

// The connection's writer over a pipe: a write of any length is queued whole, in as many pooled
// buffers as it needs, and counted whole; closing ends the pipe after what it holds.
class UploadWriter final : public ClosableWriter {
 public:
  explicit UploadWriter(std::shared_ptr<pipe::Pipe> p) : p_(std::move(p)) {}
  asio::awaitable<Result<size_t>> Write(std::span<const std::byte> src) override {
    if (src.empty()) co_return 0;
    buf::MultiBuffer mb = buf::MergeBytes(buf::MultiBuffer(), src);
    if (Error e = co_await p_->WriteMultiBuffer(std::move(mb))) co_return Err(e);
    co_return src.size();
  }
  Error Close() override { return p_->Close(); }

 private:
  std::shared_ptr<pipe::Pipe> p_;
};

// A streamed request's body, read from the pipe; closing it (the request failed) makes the
// connection's writes fail instead of waiting for room.
class PipeBody final : public buf::Reader, public buf::Closer {
 public:
  explicit PipeBody(std::shared_ptr<pipe::Pipe> p) : p_(std::move(p)) {}
  asio::awaitable<Result<buf::MultiBuffer>> ReadMultiBuffer() override {
    co_return co_await p_->ReadMultiBuffer();
  }
  Error Close() override {
    p_->Interrupt();
    return Error();
  }

 private:
  std::shared_ptr<pipe::Pipe> p_;
};

// The clients one connection uses; the upload one may be replaced by the packet-up loop.
struct ConnState {
  std::mutex mu;
  std::shared_ptr<XmuxClient> up;
  std::shared_ptr<XmuxClient> down;
  std::atomic<int> closes{0};

  std::shared_ptr<XmuxClient> Up() {
    std::lock_guard lock(mu);
    return up;
  }
  // The close hook: runs once.
  void Release() {
    if (closes.fetch_add(1) != 0) return;
    std::shared_ptr<XmuxClient> u, d;
    {
      std::lock_guard lock(mu);
      u = up;
      d = down;
    }
    u->OpenUsage.fetch_sub(1);
    if (d != u) d->OpenUsage.fetch_sub(1);
  }
  // The packet-up loop moves to a new upload client; the connection counts as using it instead.
  void ReplaceUp(std::shared_ptr<XmuxClient> next) {
    std::shared_ptr<XmuxClient> old;
    {
      std::lock_guard lock(mu);
      if (closes.load() != 0) return;
      old = std::exchange(up, next);
      if (old == next) return;
      next->OpenUsage.fetch_add(1);
    }
    if (old != down) old->OpenUsage.fetch_sub(1);
  }
};

struct Leg {
  net::Destination dst;
  std::shared_ptr<const SplitHttpConfig> config;
  std::shared_ptr<security::Engine> engine;
  SecurityConfig sec;
  std::string version;
  bool secure = false;
  std::string host;
  std::string path;   // P
  std::string query;  // Q

  std::string Url(std::string_view rest) const {
    return RequestUrl(secure, host, path + std::string(rest), query);
  }
};

Result<Leg> MakeLeg(net::Destination dst, std::shared_ptr<const SplitHttpConfig> config,
                    std::shared_ptr<security::Engine> engine) {
  Leg leg;
  auto sec = GetSecurityConfig(engine, dst);
  if (!sec) return Err(sec.error());
  leg.sec = std::move(*sec);
  leg.version = DecideHTTPVersion(leg.sec.tls.get(), leg.sec.reality);
  // HTTP/3 runs over UDP, and its clients are kept apart from a TCP leg's by that.
  if (leg.version == "3") dst.network = net::Network::UDP;
  leg.secure = leg.sec.tls || leg.sec.reality;
  leg.host = RequestHost(*config, leg.sec.tls.get(), leg.sec.reality, dst.address.String());
  leg.path = GetNormalizedPath(*config);
  leg.query = GetNormalizedQuery(*config);
  leg.dst = std::move(dst);
  leg.config = std::move(config);
  leg.engine = std::move(engine);
  return leg;
}

// The packet-up upload: everything written since the previous POST goes out as the next one, the
// POSTs numbered from 0 and leaving in order, at least the drawn interval apart.
// `ctx` is the flow's POSTs' (their answers are waited for under it): only the end of the whole
// flow cancels it. The end of the upload (a half close) or of this loop does not, or the last
// POSTs, written but not yet answered, would be cut off and their bytes lost.
asio::awaitable<void> UploadLoop(Context ctx, std::shared_ptr<ConnState> state,
                                 std::shared_ptr<pipe::Pipe> upload, Leg leg, std::string session,
                                 Range interval, std::shared_ptr<i::DialerListener> socket) {
  auto ex = co_await asio::this_coro::executor;
  uint64_t seq = 0;
  std::optional<clock::TimePoint> last_write;
  auto unanswered = std::make_shared<semaphore::Instance>(kMaxUnansweredPosts);
  while (true) {
    if (interval.from > 0 && last_write) {
      clock::Duration wait =
          std::chrono::milliseconds(Rand(interval)) - (clock::Now() - *last_write);
      Context background;
      if (wait > clock::Duration::zero()) (void)co_await context::Sleep(background, wait);
    }
    auto chunk = co_await upload->ReadMultiBuffer();
    if (!chunk) co_return;
    last_write = clock::Now();
    std::shared_ptr<XmuxClient> up = state->Up();
    int32_t left = up->LeftRequests.fetch_sub(1) - 1;
    if (left <= 0 || (up->UnreusableAt && *last_write > *up->UnreusableAt)) {
      auto next = GetHTTPClient(leg.dst, leg.config, leg.engine, socket);
      if (next) {
        state->ReplaceUp(next->second);
        up = next->second;
      }
    }
    std::string url = leg.Url(fmt::format("{}/{}", session, seq));
    auto written = std::make_shared<done::Instance>();
    int64_t length = chunk->Len();
    if (Error e = co_await unanswered->Wait()) {
      chunk->Release();
      co_return;
    }
    if (ctx.Done()) {  // the flow ended while this waited
      unanswered->Signal();
      chunk->Release();
      co_return;
    }
    auto post = [ctx, client = up->XmuxConn, url,
                 body = std::make_shared<buf::MultiBuffer>(std::move(*chunk)), length, written,
                 upload, unanswered]() -> asio::awaitable<void> {
      auto fire = [written] { written->Close(); };
      Error e = co_await client->PostPacket(ctx, url, std::move(*body), length, std::move(fire));
      if (e) upload->Interrupt(e);
      written->Close();
      unanswered->Signal();
    };
    task::Spawn(ex, std::move(post), "xhttp post");
    (void)co_await written->Wait();
    ++seq;
  }
}

}  // namespace

Result<std::shared_ptr<XhttpDialer>> NewXhttpDialer(SplitHttpConfig config,
                                                    std::shared_ptr<security::Engine> engine,
                                                    std::shared_ptr<i::DialerListener> socket,
                                                    std::shared_ptr<i::ECHResolver> dns_server,
                                                    bool user_written) {
  if (Error e = Validate(config)) return Err(e);
  std::shared_ptr<XhttpDialer> d(new XhttpDialer());
  d->sc_ = std::move(engine);
  d->dialer_ = std::move(socket);
  d->dns_server_ = std::move(dns_server);
  if (!config.has_xmux()) config.mutable_xmux();
  Init(*config.mutable_xmux());
  if (config.has_downloadsettings()) {
    const DownConfig& down = config.downloadsettings();
    d->down_address_ = down.address();
    d->down_port_ = static_cast<uint16_t>(down.port());
    SplitHttpConfig dc = down.xhttp_config();
    if (!dc.has_xmux()) dc.mutable_xmux();
    Init(*dc.mutable_xmux());
    d->down_config_ = std::make_shared<const SplitHttpConfig>(std::move(dc));
    if (down.has_tls()) {
      auto e = tls::NewEngine(down.tls(), d->dns_server_,
                              tls::BuildOptions{.user_written = user_written});
      if (!e) return Err(errors::Wrap("failed to create tls engine: {}", e.error()));
      d->down_sc_ = std::move(*e);
    } else if (down.has_reality()) {
      auto e =
          reality::NewEngine(down.reality(), reality::BuildOptions{.user_written = user_written});
      if (!e) return Err(errors::Wrap("failed to create reality engine: {}", e.error()));
      d->down_sc_ = std::move(*e);
    }
  }
  d->config_ = std::make_shared<const SplitHttpConfig>(std::move(config));
  return d;
}

asio::awaitable<Result<std::shared_ptr<buf::Conn>>> XhttpDialer::Dial(Context ctx,
                                                                      net::Destination dst) {
  // Both legs are settled before anything is dialled.
  auto up = MakeLeg(dst, config_, sc_);
  if (!up) co_return Err(up.error());
  std::optional<Leg> down;
  if (down_config_) {
    auto d = MakeLeg(net::TCPDestination(net::ParseAddress(down_address_), net::Port(down_port_)),
                     down_config_, down_sc_);
    if (!d) co_return Err(d.error());
    down = std::move(*d);
  }
  if (log::Enabled(log::Level::kDebug)) {
    log::Debug(fmt::format("requestURL.Scheme: {}", up->secure ? "https" : "http"));
    log::Debug(fmt::format("requestURL.Host: {}", up->host));
  }
  const std::string session = uuid::New().String();
  auto up_client = GetHTTPClient(up->dst, config_, sc_, dialer_);
  if (!up_client) co_return Err(up_client.error());
  const Mode mode = ChooseMode(*config_, up->sec.reality != nullptr);
  if (log::Enabled(log::Level::kDebug)) {
    log::Debug(fmt::format("XHTTP is dialing to {}, mode {}, HTTP version {}, host {}",
                           dst.NetAddr(), ModeName(mode), up->version, up->host));
  }
  auto down_client = *up_client;
  const Leg& down_leg = down ? *down : *up;
  if (down) {
    auto c = GetHTTPClient(down->dst, down_config_, down_sc_, dialer_);
    if (!c) co_return Err(c.error());
    down_client = *c;
  }
  auto state = std::make_shared<ConnState>();
  state->up = up_client->second;
  state->down = down_client.second;
  state->up->OpenUsage.fetch_add(1);
  if (state->down != state->up) state->down->OpenUsage.fetch_add(1);
  auto hook = [state] { state->Release(); };

  auto stream_pipe = std::make_shared<pipe::Pipe>(kStreamPipeLimit, false);
  auto body = std::make_shared<PipeBody>(stream_pipe);

  if (mode == Mode::kStreamOne) {
    up_client->second->LeftRequests.fetch_sub(1);
    auto s = co_await up_client->first->OpenStream(ctx, up->Url(""), body, false);
    if (!s) {
      hook();
      stream_pipe->Interrupt();
      co_return Err(s.error());
    }
    auto writer = std::make_shared<UploadWriter>(stream_pipe);
    co_return std::make_shared<SplitConn>(writer, s->body, s->remote, s->local, hook);
  }

  down_client.second->LeftRequests.fetch_sub(1);
  auto d = co_await down_client.first->OpenStream(ctx, down_leg.Url(session), nullptr, false);
  if (!d) {
    hook();
    stream_pipe->Interrupt();
    co_return Err(d.error());
  }
  // A failure from here on closes the download request that went out.
  auto fail = [&](Error e) {
    hook();
    stream_pipe->Interrupt();
    d->body->Close();
    return Err(std::move(e));
  };

  if (mode == Mode::kStreamUp) {
    up_client->second->LeftRequests.fetch_sub(1);
    auto u = co_await up_client->first->OpenStream(ctx, up->Url(session), body, true);
    if (!u) co_return fail(u.error());
    auto writer = std::make_shared<UploadWriter>(stream_pipe);
    co_return std::make_shared<SplitConn>(writer, d->body, d->remote, d->local, hook);
  }

  Range max_post = GetNormalizedScMaxEachPostBytes(*config_);
  if (max_post.from <= kUploadChunk) {
    co_return fail(
        errors::New(fmt::format("`scMaxEachPostBytes` should be bigger than {}", kUploadChunk)));
  }
  stream_pipe->Interrupt();
  const int64_t size = Rand(max_post);
  auto upload = std::make_shared<pipe::Pipe>(static_cast<int32_t>(size - kUploadChunk), false);
  // The flow's POSTs wait for their answers under it: the end of the flow (the connection's
  // Close, not the upload's) ends them.
  auto [posts_ctx, end_posts] = context::WithCancel(ctx);
  auto writer = std::make_shared<UploadWriter>(upload);
  auto ex = co_await asio::this_coro::executor;
  task::Spawn(ex,
              UploadLoop(posts_ctx, state, upload, *up, session,
                         GetNormalizedScMinPostsIntervalMs(*config_), dialer_),
              "xhttp upload loop");
  auto on_close = [hook, end_posts] {
    hook();
    end_posts();
  };
  co_return std::make_shared<SplitConn>(writer, d->body, d->remote, d->local, std::move(on_close));
}

}  // namespace quarl::splithttp
