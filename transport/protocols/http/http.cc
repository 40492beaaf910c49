#include "transport/protocols/http/http.h"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <fmt/format.h>

#include <map>
#include <mutex>
#include <random>
#include <tuple>

#include "common/buf/buffer.h"
#include "common/clock/timer.h"
#include "common/cnc/connection.h"
#include "common/done/done.h"
#include "common/http/forwarded.h"
#include "common/http2/pool.h"
#include "common/log/log.h"
#include "common/pipe/pipe.h"
#include "common/task/task.h"
#include "transport/http1/server.h"

namespace quarl::httptransport {

namespace asio = boost::asio;

namespace {

std::string Lower(std::string_view s) {
  std::string out(s);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = char(c - 'A' + 'a');
  }
  return out;
}

int Hex(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// The path of a request target as a server's URL parser gives it: the query cut off and percent
// escapes decoded (a malformed escape leaves the text as it is).
std::string UrlPath(std::string_view target) {
  std::string_view p = target.substr(0, target.find('?'));
  std::string out;
  out.reserve(p.size());
  for (size_t i = 0; i < p.size(); ++i) {
    if (p[i] == '%') {
      if (i + 2 >= p.size()) return std::string(p);
      int h = Hex(p[i + 1]), l = Hex(p[i + 2]);
      if (h < 0 || l < 0) return std::string(p);
      out.push_back(char(h * 16 + l));
      i += 2;
    } else {
      out.push_back(p[i]);
    }
  }
  return out;
}

// ---- the client cache ----

struct Key {
  std::string dst;
  std::string config;
  const void* engine;
  const void* socket;
  auto operator<=>(const Key&) const = default;
};

class Cache {
 public:
  // The pool of `key`, made when there is none.
  std::shared_ptr<http2::SessionPool> Get(const Key& key, const net::Destination& dst,
                                          const std::shared_ptr<security::Engine>& engine,
                                          const std::shared_ptr<i::Dialer>& socket);
  // Drops the entry of `key` when it is still `pool`.
  void Forget(const Key& key, const std::shared_ptr<http2::SessionPool>& pool) {
    std::lock_guard lock(mu_);
    auto it = pools_.find(key);
    if (it != pools_.end() && it->second == pool) pools_.erase(it);
  }
  std::vector<std::shared_ptr<http2::SessionPool>> Pools() {
    std::lock_guard lock(mu_);
    std::vector<std::shared_ptr<http2::SessionPool>> out;
    for (auto& [k, p] : pools_) out.push_back(p);
    return out;
  }
  size_t Size() {
    std::lock_guard lock(mu_);
    return pools_.size();
  }
  std::vector<std::shared_ptr<http2::SessionPool>> TakeAll() {
    std::lock_guard lock(mu_);
    std::vector<std::shared_ptr<http2::SessionPool>> out;
    for (auto& [k, p] : pools_) out.push_back(p);
    pools_.clear();
    return out;
  }

 private:
  std::mutex mu_;
  std::map<Key, std::shared_ptr<http2::SessionPool>> pools_;
};

Cache& TheCache() {
  static Cache* cache = new Cache();  // process-wide; never destroyed
  return *cache;
}

// Dials one TLS connection that negotiated "h2".
asio::awaitable<Result<std::shared_ptr<buf::Conn>>> DialTls(
    Context ctx, net::Destination dst, std::shared_ptr<security::Engine> engine,
    std::shared_ptr<i::Dialer> socket) {
  auto raw = co_await socket->Dial(ctx, dst);
  if (!raw) co_return Err(raw.error());
  std::vector<security::Option> opts;
  opts.emplace_back(security::OptionWithDestination{dst});
  auto secured = co_await security::Secure(*engine, std::move(*raw), std::move(opts));
  if (!secured) co_return Err(secured.error());
  std::shared_ptr<buf::Conn> conn = std::move(*secured);
  std::string proto;
  if (security::SecureConn* ap = conn->Secure()) {
    auto p = co_await ap->GetConnectionApplicationProtocol();
    if (!p) {
      conn->Close();
      co_return Err(errors::Wrap("failed to get ALPN from connection: {}", p.error()));
    }
    proto = *p;
  }
  if (proto != "h2") {
    conn->Close();
    co_return Err(
        errors::New(fmt::format("http2: unexpected ALPN protocol {}; want {}", proto, "h2")));
  }
  co_return conn;
}

std::shared_ptr<http2::SessionPool> Cache::Get(const Key& key, const net::Destination& dst,
                                               const std::shared_ptr<security::Engine>& engine,
                                               const std::shared_ptr<i::Dialer>& socket) {
  std::lock_guard lock(mu_);
  auto it = pools_.find(key);
  if (it != pools_.end()) return it->second;
  // The background: no flow's end cancels a dial of the shared pool.
  auto dial = [ctx = Context(), dst, engine, socket] { return DialTls(ctx, dst, engine, socket); };
  http2::SessionPool::Options options;
  options.idle = kIdleConnectionTimeout;
  options.watch_task = "http2 idle watch";
  // The pool leaves the cache with its last connection.
  options.on_empty = [key](const std::shared_ptr<http2::SessionPool>& pool) {
    TheCache().Forget(key, pool);
  };
  auto pool = http2::SessionPool::Make(std::move(dial), std::move(options));
  pools_.emplace(key, pool);
  return pool;
}

// Sets a done signal when closed (the end of a server stream's connection).
class DoneCloser final : public buf::Closer {
 public:
  Error Close() override { return done.Close(); }
  done::Instance done;
};

// Writes a server stream's response body, each buffer at once; fails once the stream's connection
// has been closed.
class FlushWriter final : public buf::Writer, public buf::ByteWriter {
 public:
  FlushWriter(std::shared_ptr<http2::Stream> w, std::shared_ptr<DoneCloser> d)
      : w_(std::move(w)), d_(std::move(d)) {}
  asio::awaitable<Error> WriteMultiBuffer(buf::MultiBuffer mb) override {
    if (d_->done.Done()) {
      mb.Release();
      co_return pipe::ErrClosedPipe();
    }
    co_return co_await w_->WriteMultiBuffer(std::move(mb));
  }
  asio::awaitable<Result<size_t>> Write(std::span<const std::byte> p) override {
    if (d_->done.Done()) co_return Err(pipe::ErrClosedPipe());
    buf::MultiBuffer mb = buf::MergeBytes(buf::MultiBuffer(), p);
    if (Error e = co_await w_->WriteMultiBuffer(std::move(mb))) co_return Err(e);
    co_return p.size();
  }
  asio::awaitable<Error> CloseWrite() override { co_return co_await w_->CloseWrite(); }

 private:
  std::shared_ptr<http2::Stream> w_;
  std::shared_ptr<DoneCloser> d_;
};

}  // namespace

std::string NormalizedPath(std::string_view path) {
  if (path.empty()) return "/";
  if (path.front() != '/') return "/" + std::string(path);
  return std::string(path);
}

std::string RandomHTTPHost(const HttpConfig& config) {
  if (config.host().empty()) return std::string(kExampleDomain);
  if (config.host_size() == 1) return config.host(0);
  thread_local std::minstd_rand rng{std::random_device{}()};
  std::uniform_int_distribution<int> pick(0, config.host_size() - 1);
  return config.host(pick(rng));
}

http2::Headers ConfiguredHeaders(const HttpConfig& config) {
  http2::Headers out;
  for (const auto& h : config.header()) {
    for (const std::string& v : h.value()) http2::SetHeader(out, Lower(h.name()), v);
  }
  return out;
}

http2::Headers RequestHeaders(const HttpConfig& config) {
  http2::Headers out = ConfiguredHeaders(config);
  http2::SetHeader(out, "accept-encoding", "identity");
  return out;
}

int RouteRequest(const HttpConfig& config, const http2::Request& req) {
  if (!config.host().empty()) {
    bool found = false;
    for (const std::string& h : config.host()) found = found || h == req.authority;
    if (!found) return 404;
  }
  if (!UrlPath(req.path).starts_with(NormalizedPath(config.path()))) return 404;
  return 0;
}

net::Destination PeerOf(const http2::Request& req, const net::Destination& socket_peer,
                        const net::Destination& local) {
  net::Destination remote = local;
  if (socket_peer.address.IsIP()) {
    remote = net::TCPDestination(socket_peer.address, socket_peer.port);
  } else {
    log::Error("failed to parse request remote addr" + socket_peer.NetAddr());
  }
  if (const std::string* xff = http2::FindHeader(req.headers, "x-forwarded-for")) {
    boost::beast::http::fields h;
    h.set("X-Forwarded-For", *xff);
    auto forwarded = http::ParseXForwardedFor(h);
    if (!forwarded.empty() && forwarded.front().IsIP()) {
      remote = net::TCPDestination(forwarded.front(), net::Port(0));
    }
  }
  return remote;
}

size_t CachedClients() { return TheCache().Size(); }

size_t CachedConnections() {
  size_t n = 0;
  for (auto& p : TheCache().Pools()) n += p->Connections();
  return n;
}

void CloseCachedClients() {
  for (auto& p : TheCache().TakeAll()) p->CloseAll();
}

asio::awaitable<Result<std::shared_ptr<buf::Conn>>> Dialer::Dial(Context ctx,
                                                                 net::Destination dst) {
  co_return co_await httptransport::Dial(std::move(ctx), std::move(dst), config_, engine_, socket_);
}

namespace {

// A place on a shared session, taken on a task of its own: a flow that stops waiting for it
// neither cancels the shared dial nor holds a place it never uses.
struct Acquiring {
  std::mutex mu;
  Result<std::shared_ptr<http2::SessionPool::Lease>> lease = Err(Error());
  bool abandoned = false;
  done::Instance done;

  void Put(Result<std::shared_ptr<http2::SessionPool::Lease>> got) {
    {
      std::lock_guard lock(mu);
      if (abandoned) {
        if (got) (*got)->Release();
        return;
      }
      lease = std::move(got);
    }
    done.Close();
  }
  void Abandon() {
    std::shared_ptr<http2::SessionPool::Lease> left;
    {
      std::lock_guard lock(mu);
      abandoned = true;
      if (lease) left = *lease;
    }
    if (left) left->Release();
  }
};

}  // namespace

asio::awaitable<Result<std::shared_ptr<buf::Conn>>> Dial(Context ctx, net::Destination dst,
                                                         const HttpConfig& config,
                                                         std::shared_ptr<security::Engine> engine,
                                                         std::shared_ptr<i::Dialer> socket) {
  if (!engine) co_return Err(errors::New("http: security engine is not set"));
  Key key{dst.NetAddr() + "/" + std::string(net::SystemString(dst.network)),
          config.SerializeAsString(), engine.get(), socket.get()};
  auto pool = TheCache().Get(key, dst, engine, socket);
  // A failed request drops the cache entry: the next dial makes a new pool.
  auto failed = [&](const Error& cause) {
    TheCache().Forget(key, pool);
    return Err(errors::Wrap("http: failed to dial to {}: {}", dst.NetAddr(), cause));
  };
  auto ended = [&](const Error& cause) {
    return Err(errors::Wrap("http: failed to dial to {}: {}", dst.NetAddr(),
                            cause ? cause : errors::New("context done")));
  };
  // The whole dial, a place on a connection included, ends by the handshake deadline or with
  // the flow.
  const clock::TimePoint deadline = clock::Now() + kDialTimeout;
  auto ex = co_await asio::this_coro::executor;
  auto acquiring = std::make_shared<Acquiring>();
  auto acquire = [pool, acquiring]() -> asio::awaitable<void> {
    acquiring->Put(co_await pool->Acquire());
  };
  task::Spawn(ex, acquire, "http2 acquire");
  using namespace asio::experimental::awaitable_operators;
  {
    clock::Timer timer(ex, deadline);
    auto got = acquiring->done.Wait();
    auto flow = ctx.Wait();
    auto expiry = timer.async_wait(asio::as_tuple(asio::use_awaitable));
    auto which = co_await (std::move(got) || std::move(flow) || std::move(expiry));
    if (which.index() != 0) {
      acquiring->Abandon();
      if (which.index() == 2) co_return failed(buf::ErrTimeout());
      co_return ended(std::get<1>(which));
    }
  }
  auto lease = std::move(acquiring->lease);
  if (!lease) co_return failed(lease.error());
  http2::Request req;
  req.method = config.method().empty() ? "PUT" : config.method();
  req.scheme = "https";
  req.authority = RandomHTTPHost(config);
  req.path = NormalizedPath(config.path());
  req.headers = RequestHeaders(config);
  auto opened = co_await (*lease)->session()->Open(std::move(req));
  if (!opened) {
    (*lease)->Release();
    co_return failed(opened.error());
  }
  std::shared_ptr<http2::Stream> stream = std::move(*opened);
  // The flow's context and the deadline bound the wait for the answer (the shared connection is
  // not the flow's own).
  stream->SetReadDeadline(deadline);
  auto response = stream->ReadResponse();
  auto flow = ctx.Wait();
  auto answered = co_await (std::move(response) || std::move(flow));
  if (answered.index() == 1) {
    stream->Close();
    (*lease)->Release();
    co_return ended(std::get<1>(answered));
  }
  stream->SetReadDeadline(clock::TimePoint{});
  auto head = std::get<0>(std::move(answered));
  if (!head) {
    stream->Close();
    (*lease)->Release();
    co_return failed(head.error());
  }
  if (head->status != 200) {
    stream->Close();
    (*lease)->Release();
    co_return Err(errors::New(fmt::format("unexpected status code: {}", head->status)));
  }
  auto release = std::make_shared<cnc::FuncCloser>([lease = *lease] {
    lease->Release();
    return Error();
  });
  std::vector<std::shared_ptr<buf::Closer>> closers = {stream, release};
  auto on_close = std::make_shared<cnc::ChainedClosable>(std::move(closers));
  // The connection's deadlines are the stream's: they bound its waits for data and for the
  // peer's flow-control window.
  std::weak_ptr<http2::Stream> weak = stream;
  auto read_deadline = [weak](clock::TimePoint t) {
    if (auto s = weak.lock()) s->SetReadDeadline(t);
    return Error();
  };
  auto write_deadline = [weak](clock::TimePoint t) {
    if (auto s = weak.lock()) s->SetWriteDeadline(t);
    return Error();
  };
  co_return std::shared_ptr<buf::Conn>(cnc::NewConnection(
      {cnc::ConnectionOutputMulti(stream), cnc::ConnectionInputMulti(stream),
       cnc::ConnectionOnClose(std::move(on_close)),
       cnc::ConnectionDeadlines(std::move(read_deadline), std::move(write_deadline))}));
}

// ---- the server ----

Error Listener::Close() {
  if (closed_.exchange(true)) return Error();
  Error e = inner_ ? inner_->Close() : Error();
  served_->CloseAll(conntrack::kServedCloseBound);
  return e;
}

asio::awaitable<void> Listener::ServeWeak(std::weak_ptr<Listener> weak,
                                          std::shared_ptr<buf::Conn> c) {
  auto self = weak.lock();
  if (!self) {
    c->Close();
    co_return;
  }
  co_await Serve(std::move(self), std::move(c));
}

asio::awaitable<void> Listener::Serve(std::shared_ptr<Listener> self,
                                      std::shared_ptr<buf::Conn> c) {
  auto ex = co_await asio::this_coro::executor;
  // After the listener's close the tracker has closed it.
  if (!self->served_->Track(c, ex)) co_return;
  http2::Handler handler = [self, c](std::shared_ptr<http2::Stream> s) {
    return Handle(self, c, std::move(s));
  };
  Error e = co_await http2::ServeCleartext(c, ex, std::move(handler));
  if (e) log::Debug("http2 connection ended", log::Err(e));
}

asio::awaitable<void> Listener::Handle(std::shared_ptr<Listener> self, std::shared_ptr<buf::Conn> c,
                                       std::shared_ptr<http2::Stream> s) {
  const http2::Request& req = s->RequestHead();
  if (int status = RouteRequest(self->config_, req); status != 0) {
    http2::Response answer{status, {}};
    (void)co_await s->Respond(std::move(answer), true);
    co_return;
  }
  http2::Headers headers = {http2::Header{"cache-control", "no-store"}};
  for (auto& h : ConfiguredHeaders(self->config_)) http2::SetHeader(headers, h.name, h.value);
  http2::Response answer{200, std::move(headers)};
  if (Error e = co_await s->Respond(std::move(answer))) co_return;
  net::Destination remote = PeerOf(req, c->RemoteAddr(), self->local_);
  auto done = std::make_shared<DoneCloser>();
  auto writer = std::make_shared<FlushWriter>(s, done);
  std::vector<std::shared_ptr<buf::Closer>> closers = {done, s};
  auto on_close = std::make_shared<cnc::ChainedClosable>(std::move(closers));
  auto conn = cnc::NewConnection({cnc::ConnectionOutputMulti(s), cnc::ConnectionInputMulti(writer),
                                  cnc::ConnectionOnClose(std::move(on_close)),
                                  cnc::ConnectionLocalAddr(self->local_),
                                  cnc::ConnectionRemoteAddr(remote)});
  self->add_(conn);
  (void)co_await done->done.Wait();
}

asio::awaitable<Result<std::shared_ptr<Listener>>> Listen(Context ctx, net::Destination dst,
                                                          HttpConfig config,
                                                          std::shared_ptr<i::Listener> inner,
                                                          AddConn add_conn) {
  auto l = co_await inner->Listen(std::move(ctx), dst);
  if (!l) co_return Err(l.error());
  auto listener = std::make_shared<Listener>();
  listener->inner_ = *l;
  listener->local_ = (*l)->Addr();
  listener->config_ = std::move(config);
  listener->add_ = std::move(add_conn);
  std::weak_ptr<Listener> weak = listener;
  http1::ServeConn serve = [weak](std::shared_ptr<buf::Conn> c) {
    return Listener::ServeWeak(weak, std::move(c));
  };
  auto accept = [l = *l, serve, dst]() -> asio::awaitable<void> {
    co_await http1::AcceptLoop(l, serve);
    log::Error("stop to serve", log::F("addr", dst.NetAddr()));
  };
  auto ex = co_await asio::this_coro::executor;
  task::Spawn(ex, accept, "http2 accept");
  co_return listener;
}

}  // namespace quarl::httptransport
