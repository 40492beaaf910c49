#include "transport/listener/listen.h"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <mutex>
#include <vector>

#include "common/buf/socket_conn.h"
#include "common/log/log.h"
#include "common/task/task.h"
#include "kivo/transport/protocols/tcp/tcp.pb.h"
#include "transport/builtin.h"
#include "transport/listener/system_listener.h"

namespace quarl::transport {

namespace asio = boost::asio;

namespace {

// An inner listener that is open already: one loop's secured acceptor, handed to a transport that
// opens the socket it serves over through an i::Listener.
class OpenedListener final : public i::Listener {
 public:
  explicit OpenedListener(std::shared_ptr<i::NetListener> l) : l_(std::move(l)) {}
  asio::awaitable<Result<std::shared_ptr<i::NetListener>>> Listen(Context,
                                                                  net::Destination) override {
    co_return l_;
  }

 private:
  std::shared_ptr<i::NetListener> l_;
};

// The accept callback of a transport's server. Held weakly: the adapter owns the server, which
// must not keep the adapter alive.
i::AddConn AddTo(const std::shared_ptr<ListenerAdapter>& adapter) {
  std::weak_ptr<ListenerAdapter> weak = adapter;
  return [weak](std::shared_ptr<buf::Conn> c) {
    if (auto a = weak.lock()) {
      a->HandleConn(std::move(c));
    } else {
      c->Close();
    }
  };
}

// Starts a transport's server on the calling coroutine's loop, over `acceptor` (null for a
// transport with a socket of its own), its connections into `adapter`.
asio::awaitable<Error> StartServing(i::ServeFn serve, net::Destination dst,
                                    std::shared_ptr<i::NetListener> acceptor,
                                    std::shared_ptr<ListenerAdapter> adapter) {
  std::shared_ptr<i::Listener> inner;
  if (acceptor) inner = std::make_shared<OpenedListener>(acceptor);
  auto l = co_await serve(Context(), std::move(dst), std::move(inner), AddTo(adapter));
  if (!l) {
    if (acceptor) acceptor->Close();
    adapter->Close();
    co_return l.error();
  }
  adapter->SetListener(std::move(*l));
  co_return Error();
}

asio::awaitable<void> ServeOnLoop(i::ServeFn serve, net::Destination dst,
                                  std::shared_ptr<i::NetListener> acceptor,
                                  std::shared_ptr<ListenerAdapter> adapter) {
  const std::string addr = dst.NetAddr();
  if (Error err = co_await StartServing(std::move(serve), std::move(dst), std::move(acceptor),
                                        std::move(adapter))) {
    log::Error("failed to serve", log::Err(err), log::F("address", addr));
  }
}

// A transport that serves its own protocol (WebSocket, HTTP Upgrade, gRPC, HTTP/2, XHTTP) over
// the secured stream socket. Spread over loops, every loop gets a server of its own over its own
// acceptor, so that a connection is upgraded, handed to the inbound and served on the loop that
// accepted it, and a multiplexed connection keeps all its streams there. Not spread by the time
// the listening loop next runs (the inbound spreads it at once, in the step that opened it), one
// server serves the whole socket from there, as it does from the first accept before that.
class ServedStreamListener final : public i::NetListener,
                                   public std::enable_shared_from_this<ServedStreamListener> {
 public:
  ServedStreamListener(std::shared_ptr<i::NetListener> base, i::ServeFn serve, net::Destination dst)
      : base_(std::move(base)), serve_(std::move(serve)), dst_(std::move(dst)) {}

  // Serves the whole socket from `ex` unless it is spread or served already.
  std::shared_ptr<ListenerAdapter> Whole(const task::Executor& ex) {
    std::shared_ptr<ListenerAdapter> whole;
    {
      std::lock_guard lock(mu_);
      if (closed_ || !parts_.empty()) return nullptr;
      if (whole_) return whole_;
      whole_ = std::make_shared<ListenerAdapter>();
      whole = whole_;
    }
    task::Spawn(ex, ServeOnLoop(serve_, dst_, base_, whole), "served listen");
    return whole;
  }

  asio::awaitable<Result<std::shared_ptr<buf::Conn>>> Accept() override {
    const task::Executor ex = co_await asio::this_coro::executor;
    std::shared_ptr<ListenerAdapter> whole = Whole(ex);
    if (!whole) {
      {
        std::lock_guard lock(mu_);
        if (closed_) co_return Err(ErrListenerClosed());
      }
      co_return Err(errors::New(fmt::format(
          "accept {}: the listener accepts through its loops' acceptors", dst_.NetAddr())));
    }
    co_return co_await whole->Accept();
  }

  std::vector<std::shared_ptr<i::NetListener>> AcceptorsOn(
      const std::vector<asio::any_io_executor>& loops) override {
    std::vector<std::shared_ptr<ListenerAdapter>> parts;
    std::vector<std::shared_ptr<i::NetListener>> acceptors;
    {
      std::lock_guard lock(mu_);
      if (closed_ || whole_ || !parts_.empty()) return {};
      acceptors = base_->AcceptorsOn(loops);
      for (size_t i = 0; i < acceptors.size(); ++i) {
        parts.push_back(std::make_shared<ListenerAdapter>());
      }
      parts_ = parts;
    }
    for (size_t i = 0; i < acceptors.size(); ++i) {
      task::Spawn(loops[i], ServeOnLoop(serve_, dst_, acceptors[i], parts[i]), "served listen");
    }
    return {parts.begin(), parts.end()};
  }

  // The socket first, then every server with its connections.
  Error Close() override {
    std::vector<std::shared_ptr<ListenerAdapter>> adapters;
    {
      std::lock_guard lock(mu_);
      if (closed_) return buf::ErrNetClosing();
      closed_ = true;
      adapters.swap(parts_);
      if (whole_) adapters.push_back(std::move(whole_));
    }
    Error err = base_->Close();
    for (auto& a : adapters) a->Close();
    return err;
  }

  net::Destination Addr() const override { return base_->Addr(); }

 private:
  const std::shared_ptr<i::NetListener> base_;
  const i::ServeFn serve_;
  const net::Destination dst_;
  std::mutex mu_;
  bool closed_ = false;                                  // guarded by mu_
  std::shared_ptr<ListenerAdapter> whole_;               // guarded by mu_
  std::vector<std::shared_ptr<ListenerAdapter>> parts_;  // guarded by mu_
};

// A transport on a socket of its own (mKCP on one UDP socket): its server, every connection it
// makes and all their streams live on one loop, and only that loop accepts them.
class OneLoopListener final : public i::NetListener {
 public:
  OneLoopListener(std::shared_ptr<ListenerAdapter> adapter, task::Executor loop)
      : adapter_(std::move(adapter)), loop_(std::move(loop)) {}

  asio::awaitable<Result<std::shared_ptr<buf::Conn>>> Accept() override {
    return adapter_->Accept();
  }
  // The loop that serves the socket, where it stands in `loops`; the other loops accept nothing.
  std::vector<std::shared_ptr<i::NetListener>> AcceptorsOn(
      const std::vector<asio::any_io_executor>& loops) override {
    for (size_t i = 0; i < loops.size(); ++i) {
      if (loops[i] != loop_) continue;
      std::vector<std::shared_ptr<i::NetListener>> out(loops.size());
      out[i] = adapter_;
      return out;
    }
    return {};
  }
  Error Close() override { return adapter_->Close(); }
  net::Destination Addr() const override { return adapter_->Addr(); }

 private:
  const std::shared_ptr<ListenerAdapter> adapter_;
  const task::Executor loop_;
};

}  // namespace

const Error& ErrListenerClosed() {
  static const Error e = errors::New("listener closed");
  return e;
}

ListenerAdapter::~ListenerAdapter() {
  for (auto& c : conns_) c->Close();
}

void ListenerAdapter::SetListener(std::shared_ptr<Listener> l) {
  {
    std::lock_guard lock(queue_.Mutex());
    if (!closed_) {
      listener_ = std::move(l);
      return;
    }
  }
  // Closed while the transport started: nothing will close it later.
  l->Close();
}

void ListenerAdapter::HandleConn(std::shared_ptr<buf::Conn> conn) {
  {
    std::lock_guard lock(queue_.Mutex());
    if (!closed_ && conns_.size() < kCapacity) {
      conns_.push_back(std::move(conn));
      queue_.WakeOne();
      return;
    }
    if (!closed_) log::Warn("listener channel is full");
  }
  conn->Close();
}

asio::awaitable<Result<std::shared_ptr<buf::Conn>>> ListenerAdapter::Accept() {
  while (true) {
    {
      std::lock_guard lock(queue_.Mutex());
      if (closed_) co_return Err(ErrListenerClosed());
      if (!conns_.empty()) {
        auto c = std::move(conns_.front());
        conns_.pop_front();
        co_return c;
      }
    }
    auto [ec] = co_await queue_.AsyncWait([this] { return closed_ || !conns_.empty(); },
                                          asio::as_tuple(asio::use_awaitable));
    if (ec) co_return Err(ErrListenerClosed());
  }
}

Error ListenerAdapter::Close() {
  std::shared_ptr<Listener> l;
  std::deque<std::shared_ptr<buf::Conn>> dropped;
  {
    std::lock_guard lock(queue_.Mutex());
    if (closed_) return {};
    closed_ = true;
    dropped.swap(conns_);
    l = listener_;
    queue_.WakeAll();
  }
  for (auto& c : dropped) c->Close();
  return l ? l->Close() : Error();
}

net::Destination ListenerAdapter::Addr() const {
  std::lock_guard lock(queue_.Mutex());
  return listener_ ? listener_->Addr() : net::Destination{};
}

asio::awaitable<Result<std::shared_ptr<i::NetListener>>> ListenerImpl::Listen(
    Context ctx, net::Destination local) {
  auto l = co_await DefaultListen(ctx, std::move(local), socket_);
  if (!l || security_ == nullptr) co_return l;
  Error err;
  if (const auto* make = BuiltinSecurityListeners().Find(*security_)) {
    // An inbound's configuration is always the user's own, so its file paths are honoured.
    auto secure =
        (*make)(*security_, i::SecurityListenBuild{.use_h2 = use_h2_, .http1_only = http1_only_});
    if (secure) co_return (*secure)(std::move(*l));
    err = secure.error();
  } else {
    err = errors::New(fmt::format("invalid security config: {}", security_->GetTypeName()));
  }
  (*l)->Close();
  co_return Err(err);
}

asio::awaitable<Result<std::shared_ptr<i::NetListener>>> Listen(net::Destination dst,
                                                                std::shared_ptr<Config> config) {
  if (config == nullptr) config = std::make_shared<Config>();
  if (config->protocol == nullptr) {
    config->protocol = std::make_shared<kivo::transport::protocols::tcp::TcpConfig>();
  }
  const auto* make = BuiltinTransportListeners().Find(*config->protocol);
  if (make == nullptr) co_return Err(errors::New("invalid transport config"));
  auto built = (*make)(*config->protocol, i::ListenBuild{.security = config->security.get(),
                                                         .socket = config->socket});
  if (!built) co_return Err(built.error());
  i::TransportListen t = std::move(*built);
  if (t.own_socket) {
    // The socket is opened on the loop that will serve it, so that its reads, its connections and
    // their sessions never cross a thread; a bind error is this call's.
    const task::Executor ex = co_await asio::this_coro::executor;
    const task::Executor loop = task::SessionExecutor(ex);
    auto adapter = std::make_shared<ListenerAdapter>();
    auto starting = StartServing(std::move(t.serve), std::move(dst), nullptr, adapter);
    Error err = co_await asio::co_spawn(loop, std::move(starting), asio::use_awaitable);
    if (err) co_return Err(err);
    co_return std::shared_ptr<i::NetListener>(std::make_shared<OneLoopListener>(adapter, loop));
  }
  ListenerImpl impl(config->socket, config->security, t.use_h2, config->http1_only);
  auto l = co_await impl.Listen(Context(), dst);
  if (!l) co_return l;
  std::shared_ptr<i::NetListener> nl = std::move(*l);
  if (t.wrap) nl = t.wrap(std::move(nl));
  if (!t.serve) co_return nl;
  auto served =
      std::make_shared<ServedStreamListener>(std::move(nl), std::move(t.serve), std::move(dst));
  // Served from this loop unless the caller spreads it first, as an inbound does at once.
  const task::Executor ex = co_await asio::this_coro::executor;
  std::weak_ptr<ServedStreamListener> weak = served;
  asio::post(ex, [weak, ex] {
    if (auto l = weak.lock()) l->Whole(ex);
  });
  co_return std::shared_ptr<i::NetListener>(std::move(served));
}

asio::awaitable<Result<std::shared_ptr<i::NetListener>>> ConfigListener::Listen(
    Context ctx, net::Destination local) {
  (void)ctx;
  co_return co_await transport::Listen(std::move(local), config_);
}

}  // namespace quarl::transport
