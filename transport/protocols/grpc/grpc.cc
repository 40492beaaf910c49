#include "transport/protocols/grpc/grpc.h"

#include <boost/asio/post.hpp>
#include <boost/asio/query.hpp>
#include <boost/asio/this_coro.hpp>

#include <atomic>
#include <mutex>
#include <unordered_map>

#include "common/clock/timer.h"
#include "common/conntrack/conntrack.h"
#include "common/context/wait.h"
#include "common/log/log.h"
#include "common/sync/wait_queue.h"
#include "common/task/task.h"
#include "transport/http1/server.h"
#include "transport/protocols/grpc/client_conn.h"
#include "transport/protocols/grpc/tunnel.h"
#include "transport/security/tls/config.h"

namespace quarl::grpctransport {

namespace asio = boost::asio;

std::string AuthorityOf(const GrpcConfig& config, security::Engine* engine,
                        const net::Destination& dst) {
  if (!config.authority().empty()) return config.authority();
  if (engine != nullptr) {
    auto tls = engine->GetTLSConfig({});
    if (tls && *tls && !(*tls)->server_name.empty()) return (*tls)->server_name;
  }
  if (dst.address.IsDomain()) return std::string(dst.address.Domain());
  return {};
}

std::string TargetOf(const net::Destination& dst) {
  return dst.address.String() + ":" + dst.port.String();
}

std::string UserAgentOf(const GrpcConfig& config) {
  if (config.user_agent().empty()) return std::string(kDefaultUserAgent);
  return config.user_agent() + " " + std::string(kDefaultUserAgent);
}

// ---- dialer ----

namespace {

struct DestHash {
  size_t operator()(const net::Destination& d) const noexcept { return d.Hash(); }
};

struct ClientConnWrapper {
  std::shared_ptr<ClientConn> cc;
  net::Destination dest;
  int64_t conn_counts = 0;
  std::shared_ptr<clock::Timer> timer;  // the pending idle close
};

// A timer may be touched only on its own loop (the one of the dial that armed it), and a dialer
// may be destroyed on any thread.
void CancelOnItsLoop(std::shared_ptr<clock::Timer> timer) {
  auto ex = timer->get_executor();
  if (sync::detail::RunsOnThisThread(asio::query(ex, asio::execution::context))) {
    timer->cancel();
    return;
  }
  asio::post(ex, [timer = std::move(timer)] { timer->cancel(); });
}

}  // namespace

struct Dialer::State : std::enable_shared_from_this<Dialer::State> {
  GrpcConfig config;
  std::shared_ptr<security::Engine> engine;
  std::shared_ptr<i::Dialer> socket;
  std::string service, tun, multi;

  mutable std::mutex mu;  // guards the table and every wrapper's count and timer
  std::unordered_map<net::Destination, std::shared_ptr<ClientConnWrapper>, DestHash> dest_to_conn;
  bool closed = false;

  // With `mu` held.
  void IncrementConnCount(ClientConnWrapper& w) {
    ++w.conn_counts;
    if (w.timer) {
      w.timer->cancel();
      w.timer.reset();
    }
  }

  void DecrementConnCount(const std::shared_ptr<ClientConnWrapper>& w,
                          const asio::any_io_executor& ex) {
    std::lock_guard lock(mu);
    --w->conn_counts;
    if (w->conn_counts > 0 || w->timer) return;
    auto timer = std::make_shared<clock::Timer>(ex, kIdleClose);
    w->timer = timer;
    std::weak_ptr<State> weak = weak_from_this();
    timer->async_wait([weak, w, timer](boost::system::error_code ec) {
      if (ec) return;
      auto self = weak.lock();
      if (!self) return;
      std::shared_ptr<ClientConn> closing;
      {
        std::lock_guard lock(self->mu);
        if (w->timer != timer || w->conn_counts > 0) return;
        w->timer.reset();
        auto it = self->dest_to_conn.find(w->dest);
        if (it != self->dest_to_conn.end() && it->second == w) self->dest_to_conn.erase(it);
        closing = w->cc;
      }
      closing->Close();
    });
  }

  // The context dialer of one destination's client connection.
  ContextDialer ContextDialerFor(net::Destination dst) {
    std::weak_ptr<State> weak = weak_from_this();
    return [weak, dst](Context ctx,
                       std::string target) -> asio::awaitable<Result<std::shared_ptr<buf::Conn>>> {
      auto self = weak.lock();
      if (!self) co_return Err(errors::New("grpc: dialer closed"));
      if (ctx.Done()) co_return Err(ctx.Err());
      auto hp = net::SplitHostPort(target);
      if (!hp) co_return Err(hp.error());
      std::string_view port_text = hp->second.empty() ? std::string_view("443") : hp->second;
      auto port = net::PortFromString(port_text);
      if (!port) co_return Err(port.error());
      net::Address ip = net::ParseIPFromString(hp->first);
      net::Address host = ip ? ip : net::Address::Domain(std::string(hp->first));
      auto raw = co_await self->socket->Dial(ctx, net::TCPDestination(std::move(host), *port));
      if (!raw) co_return Err(raw.error());
      log::Debug("grpc dial success", log::F("laddr", (*raw)->LocalAddr().NetAddr()));
      if (!self->engine) co_return raw;
      std::vector<security::Option> opts;
      opts.emplace_back(security::OptionWithDestination{dst});
      co_return co_await security::Secure(*self->engine, std::move(*raw), std::move(opts));
    };
  }

  Result<std::shared_ptr<ClientConnWrapper>> GetGrpcClient(const net::Destination& dst,
                                                           const asio::any_io_executor& ex) {
    std::lock_guard lock(mu);
    auto it = dest_to_conn.find(dst);
    if (it != dest_to_conn.end()) {
      if (it->second->cc->GetState() != ConnectivityState::kShutdown) {
        IncrementConnCount(*it->second);
        return it->second;
      }
      it->second->cc->Close();
      dest_to_conn.erase(it);
    }
    ClientConnOptions opts;
    opts.dialer = ContextDialerFor(dst);
    opts.authority = AuthorityOf(config, engine.get(), dst);
    if (config.idle_timeout() > 0 || config.health_check_timeout() > 0 ||
        config.permit_without_stream()) {
      opts.keepalive = Keepalive{std::chrono::seconds(std::max(0, config.idle_timeout())),
                                 std::chrono::seconds(std::max(0, config.health_check_timeout())),
                                 config.permit_without_stream()};
    }
    if (config.initial_windows_size() > 0) opts.initial_window = config.initial_windows_size();
    opts.user_agent = UserAgentOf(config);
    QUARL_ASSIGN_OR_RETURN(auto cc, ClientConn::New(ex, TargetOf(dst), std::move(opts)));
    auto w = std::make_shared<ClientConnWrapper>();
    w->cc = std::move(cc);
    w->dest = dst;
    IncrementConnCount(*w);
    dest_to_conn[dst] = w;
    log::Debug("grpc new client conn");
    return w;
  }
};

Dialer::Dialer(GrpcConfig config, std::shared_ptr<security::Engine> engine,
               std::shared_ptr<i::Dialer> socket)
    : st_(std::make_shared<State>()) {
  st_->config = std::move(config);
  st_->engine = std::move(engine);
  st_->socket = std::move(socket);
  st_->service = GetServiceName(st_->config);
  st_->tun = GetTunStreamName(st_->config);
  st_->multi = GetTunMultiStreamName(st_->config);
}

Dialer::~Dialer() {
  std::vector<std::shared_ptr<ClientConnWrapper>> all;
  {
    std::lock_guard lock(st_->mu);
    for (auto& [d, w] : st_->dest_to_conn) {
      if (w->timer) CancelOnItsLoop(w->timer);
      all.push_back(w);
    }
    st_->dest_to_conn.clear();
  }
  for (auto& w : all) w->cc->Close();
}

int64_t Dialer::ConnCount(const net::Destination& dst) const {
  std::lock_guard lock(st_->mu);
  auto it = st_->dest_to_conn.find(dst);
  return it == st_->dest_to_conn.end() ? -1 : it->second->conn_counts;
}

int Dialer::Connects(const net::Destination& dst) const {
  std::shared_ptr<ClientConn> cc;
  {
    std::lock_guard lock(st_->mu);
    auto it = st_->dest_to_conn.find(dst);
    if (it == st_->dest_to_conn.end()) return 0;
    cc = it->second->cc;
  }
  return cc->Connects();
}

asio::awaitable<Result<std::shared_ptr<buf::Conn>>> Dialer::Dial(Context ctx,
                                                                 net::Destination dst) {
  auto ex = co_await asio::this_coro::executor;
  auto fail = [](const Error& cause) {
    return Err(errors::Join(errors::New("failed to dial gRPC"),
                            errors::Join(errors::New("Cannot dial gRPC"), cause)));
  };
  auto w = st_->GetGrpcClient(dst, ex);
  if (!w) co_return fail(w.error());
  const bool multi = st_->config.multi_mode();
  std::string path = CallPath(st_->service, multi ? st_->multi : st_->tun);
  auto call = co_await (*w)->cc->NewCall(ctx, std::move(path));
  if (!call) {
    st_->DecrementConnCount(*w, ex);
    co_return fail(call.error());
  }
  // The call lives as long as the dial's context; the watch goes with the call, so a long-lived
  // context does not collect one per dial.
  std::weak_ptr<Call> weak_call = *call;
  auto watch = context::AfterFunc(ctx, ex, [weak_call] {
    if (auto c = weak_call.lock()) c->Cancel();
  });
  (*call)->AtEnd([watch]() mutable { watch.Stop(); });
  std::weak_ptr<State> weak = st_;
  auto release = [weak, wrapper = *w, ex] {
    if (auto st = weak.lock()) st->DecrementConnCount(wrapper, ex);
  };
  if (multi) co_return NewMultiHunkConn(std::move(*call), nullptr, std::move(release));
  co_return NewHunkConn(std::move(*call), nullptr, std::move(release));
}

// ---- listener ----

struct Listener::State : std::enable_shared_from_this<Listener::State> {
  Context ctx;
  context::CancelFunc cancel;
  AddConn handler;
  net::Destination local;
  GrpcConfig config;
  std::string tun_path, multi_path;
  std::shared_ptr<i::NetListener> inner;

  // The connections being served; only the loop that serves one may touch its socket.
  const std::shared_ptr<conntrack::Tracker> served = conntrack::Tracker::New();
  std::atomic<bool> closed{false};

  asio::awaitable<void> HandleStream(std::shared_ptr<http2::Stream> stream, net::Destination peer) {
    const http2::Request& req = stream->RequestHead();
    if (!IsGrpcRequest(req)) {
      co_await Refuse(stream, Code::kInternal, "invalid gRPC request");
      co_return;
    }
    if (const std::string* enc = http2::FindHeader(req.headers, "grpc-encoding");
        enc != nullptr && *enc != "identity") {
      co_await Refuse(stream, Code::kUnimplemented,
                      "grpc: Decompressor is not installed for grpc-encoding \"" + *enc + "\"");
      co_return;
    }
    const bool tun = req.path == tun_path;
    const bool multi = req.path == multi_path;
    if (!tun && !multi) {
      co_await Refuse(stream, Code::kUnimplemented, "unknown method " + req.path);
      co_return;
    }
    auto ex = co_await asio::this_coro::executor;
    auto call = std::make_shared<ServerCall>(stream, std::move(peer), ex);
    if (Error e = co_await call->Start()) co_return;
    auto [call_ctx, cancel_call] = context::WithCancel(ctx);
    auto cancel = [cancel_call] { cancel_call(); };
    std::shared_ptr<buf::Conn> conn;
    if (tun && multi) {
      conn = NewSharedPathConn(call, cancel);
    } else if (multi) {
      conn = NewMultiHunkConn(call, cancel);
    } else {
      conn = NewHunkConn(call, cancel);
    }
    handler(std::move(conn));
    co_await call_ctx.Wait();
    co_await call->Finish(Code::kOk);
  }

  static asio::awaitable<void> Serve(std::shared_ptr<State> self, std::shared_ptr<buf::Conn> c) {
    auto ex = co_await asio::this_coro::executor;
    // After the listener's close the tracker has closed it.
    if (!self->served->Track(c, ex)) co_return;
    net::Destination peer = c->RemoteAddr();
    std::weak_ptr<State> weak = self;
    http2::Handler handler = [weak,
                              peer](std::shared_ptr<http2::Stream> s) -> asio::awaitable<void> {
      auto st = weak.lock();
      if (!st) co_return;
      co_await st->HandleStream(std::move(s), peer);
    };
    http2::Settings settings;
    auto session = http2::Session::Server(c, ex, std::move(handler), settings);
    if (!session) {
      c->Close();
      co_return;
    }
    const GrpcConfig& config = self->config;
    if (config.idle_timeout() > 0 || config.health_check_timeout() > 0) {
      clock::Duration time = config.idle_timeout() > 0
                                 ? clock::Duration(std::chrono::seconds(config.idle_timeout()))
                                 : kServerKeepaliveTime;
      clock::Duration timeout =
          config.health_check_timeout() > 0
              ? clock::Duration(std::chrono::seconds(config.health_check_timeout()))
              : kDefaultKeepaliveTimeout;
      task::Spawn(ex, PingLoop(self->ctx, *session, time, timeout, true), "grpc server ping");
    }
    (void)co_await (*session)->Wait();
  }
};

net::Destination Listener::Addr() const { return st_->local; }

Error Listener::Close() {
  if (st_->closed.exchange(true)) return {};
  Error e = st_->inner ? st_->inner->Close() : Error();
  st_->cancel();
  // Each connection's end ends its session and the calls on it.
  st_->served->CloseAll(conntrack::kServedCloseBound);
  return e;
}

asio::awaitable<Result<std::shared_ptr<Listener>>> Listen(Context ctx, net::Destination dst,
                                                          GrpcConfig config,
                                                          std::shared_ptr<i::Listener> inner,
                                                          AddConn add_conn) {
  auto l = co_await inner->Listen(ctx, dst);
  if (!l) {
    log::Error("failed to listen", log::Err(l.error()), log::F("address", dst.NetAddr()));
    co_return Err(l.error());
  }
  auto listener = std::make_shared<Listener>();
  auto st = std::make_shared<Listener::State>();
  std::tie(st->ctx, st->cancel) = context::WithCancel(ctx);
  st->handler = std::move(add_conn);
  st->local = (*l)->Addr();
  st->config = std::move(config);
  const std::string service = GetServiceName(st->config);
  const std::string tun = GetTunStreamName(st->config);
  const std::string multi = GetTunMultiStreamName(st->config);
  st->tun_path = CallPath(service, tun);
  st->multi_path = CallPath(service, multi);
  st->inner = *l;
  listener->st_ = st;
  log::Debug("gRPC listen for service name `" + service + "` tun `" + tun + "` multi tun `" +
             multi + "`");
  http1::ServeConn serve = [st](std::shared_ptr<buf::Conn> c) {
    return Listener::State::Serve(st, std::move(c));
  };
  auto ex = co_await asio::this_coro::executor;
  task::Spawn(ex, http1::AcceptLoop(*l, std::move(serve)), "grpc accept");
  co_return listener;
}

}  // namespace quarl::grpctransport
