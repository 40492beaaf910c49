#include "transport/listener/system_listener.h"

#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/local/stream_protocol.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <atomic>
#include <charconv>
#include <cstddef>
#include <cstring>
#include <limits>
#include <memory>
#include <mutex>
#include <optional>
#include <tuple>
#include <utility>

#include "common/buf/socket_conn.h"
#include "common/clock/clock.h"
#include "common/context/context.h"
#include "common/log/log.h"
#include "common/net/endpoint.h"
#include "transport/listener/exclusive_wake.h"
#include "transport/listener/file_locker.h"
#include "transport/listener/proxy_protocol.h"
#include "transport/sockopt.h"
#include "transport/system_dialer.h"

namespace quarl::transport {

namespace asio = boost::asio;

namespace {

constexpr size_t kUnixPathSize = sizeof(sockaddr_un::sun_path);  // 108

// Waits between accept attempts while the process is short of descriptors: doubled per failure up
// to the maximum, back to the first after a success.
constexpr clock::Duration kFirstAcceptRetry = std::chrono::milliseconds(5);
constexpr clock::Duration kMaxAcceptRetry = std::chrono::seconds(1);
constexpr auto kAcceptWarnEvery = std::chrono::seconds(1);
constexpr int64_t kNeverWarned = std::numeric_limits<int64_t>::min();

// A connection a loop's acceptor counts for as long as it lives, so that the acceptor knows
// whether its loop still serves one of the port's connections when the next one comes (see
// AcceptOnto). Made in one block with its count, as the plain connection is.
template <class ConnT>
class Counted final : public ConnT {
 public:
  template <class... Args>
  explicit Counted(std::shared_ptr<std::atomic<int>> live, Args&&... args)
      : ConnT(std::forward<Args>(args)...), live_(std::move(live)) {
    live_->fetch_add(1, std::memory_order_relaxed);
  }
  ~Counted() override { live_->fetch_sub(1, std::memory_order_relaxed); }

 private:
  std::shared_ptr<std::atomic<int>> live_;
};

Error ListenError(std::string_view network, std::string_view address, std::string_view op,
                  const boost::system::error_code& ec) {
  return errors::New(fmt::format("listen {} {}: {}: {}", network, address, op, ec.message()));
}

// One accept loop's listener over an Asio acceptor. Close may come from any thread while an
// accept waits on the executor's: it stops the listening at once with shutdown(2), which the
// kernel makes safe from any thread and which wakes the waiting accept with an error, and leaves
// closing the Asio object to the executor, the only thread that may touch it.
//
// Spread over loops (AcceptorsOn), the listener keeps the listening socket's first descriptor,
// watched by no loop, and each loop watches a duplicate of its own, registered to be woken alone
// (exclusive_wake.h): a connection wakes the first idle loop in the queue. A loop that accepts
// while it still serves an earlier connection of the port goes to the back of the queue, so that
// long flows opened one after another spread over the loops; one whose connections have all ended
// keeps its place and takes the next one too, so that short flows stay on the few loops they keep
// busy (warm, and with no epoll changes between them) instead of going round every loop in turn.
// Close shuts the one socket down, which wakes them all, and then closes each loop's descriptor on
// its loop.
template <class Protocol, class ConnT>
class AcceptorListener : public i::NetListener,
                         public std::enable_shared_from_this<AcceptorListener<Protocol, ConnT>> {
  // What the acceptors of one listening socket share, whichever loop each waits on.
  struct Shared {
    std::atomic<bool> closed{false};  // the listening socket is shut down
    std::atomic<int64_t> last_warn{kNeverWarned};
    net::Destination addr;
    bool no_delay = false;
    // The local end of every connection accepted, when the listener is bound to one address and
    // cannot take connections for others (not a wildcard, not transparent): what getsockname
    // would say of each.
    std::optional<net::Destination> local;
  };

 public:
  // `no_delay`: the listening socket has TCP_NODELAY on, which the accepted sockets inherit.
  // `local`: the local end of every connection it accepts, when that is known (see Shared).
  AcceptorListener(typename Protocol::acceptor acceptor, net::Destination addr, bool no_delay,
                   std::optional<net::Destination> local = std::nullopt)
      : acceptor_(std::move(acceptor)), fd_(acceptor_.native_handle()) {
    auto shared = std::make_shared<Shared>();
    shared->addr = std::move(addr);
    shared->no_delay = no_delay;
    shared->local = std::move(local);
    shared_ = std::move(shared);
    std::tie(close_ctx_, close_) = context::WithCancel(Context());
  }

  ~AcceptorListener() override {
    // Spread and never closed: the first descriptor is this object's alone.
    if (own_fd_ >= 0) ::close(own_fd_);
  }

  asio::awaitable<Result<std::shared_ptr<buf::Conn>>> Accept() override {
    return AcceptOnto(acceptor_.get_executor());
  }

  bool AcceptsOnto() const override { return true; }

  // The peer socket is opened on `ex`'s reactor, so the connection is registered once, where it
  // is served.
  asio::awaitable<Result<std::shared_ptr<buf::Conn>>> AcceptOnto(
      asio::any_io_executor ex) override {
    if (spread_.load()) {
      co_return Err(
          errors::New(fmt::format("accept {}: the listener accepts through its loops' acceptors",
                                  shared_->addr.NetAddr())));
    }
    if (unregistered_) co_return Err(unregistered_);
    clock::Duration delay{};
    for (;;) {
      if (Closed()) co_return Err(buf::ErrNetClosing());
      // The peer's address comes with the accept, so the connection never asks for it.
      typename Protocol::endpoint peer;
      auto [ec, sock] =
          co_await acceptor_.async_accept(ex, peer, asio::as_tuple(asio::use_awaitable));
      if (Closed()) co_return Err(buf::ErrNetClosing());
      if (!ec && exclusive_ && live_->load(std::memory_order_relaxed) > 0) {
        // This loop is busy with the port already: the next connection goes to the loop that has
        // waited longest. Left with no epoll entry this loop would never wake again: it hands out
        // this connection and then stops.
        auto requeued = WaitExclusively(acceptor_, entry_);
        if (!requeued) {
          unregistered_ = errors::Wrap("accept {}: {}", shared_->addr.NetAddr(), requeued.error());
        }
        exclusive_ = requeued.value_or(false);
      }
      if (!ec) {
        // Counted only where the count decides anything: a loop's acceptor woken alone.
        const bool counted = exclusive_;
        if constexpr (std::is_same_v<ConnT, buf::TcpConn>) {
          buf::TcpConn::Known known;
          known.no_delay = shared_->no_delay;
          known.local = shared_->local;
          known.remote = net::DestinationFromEndpoint(peer);
          std::shared_ptr<buf::Conn> c;
          if (counted) {
            c = std::make_shared<Counted<ConnT>>(live_, std::move(sock), std::move(known));
          } else {
            c = std::make_shared<ConnT>(std::move(sock), std::move(known));
          }
          co_return c;
        }
        std::shared_ptr<buf::Conn> c;
        if (counted) {
          c = std::make_shared<Counted<ConnT>>(live_, std::move(sock));
        } else {
          c = std::make_shared<ConnT>(std::move(sock));
        }
        co_return c;
      }
      Error err = errors::New(fmt::format("accept {}: {}", shared_->addr.NetAddr(), ec.message()));
      // Out of descriptors or memory: the connection stays queued in the kernel, and giving up
      // would leave the port completing handshakes that nobody serves. Sessions ending free what
      // the next attempt needs.
      if (!IsShortage(ec)) co_return Err(err);
      delay = delay == clock::Duration{} ? kFirstAcceptRetry : std::min(2 * delay, kMaxAcceptRetry);
      WarnRetry(err, delay);
      if (Error slept = co_await context::Sleep(close_ctx_, delay)) {
        co_return Err(buf::ErrNetClosing());
      }
    }
  }

  std::vector<std::shared_ptr<i::NetListener>> AcceptorsOn(
      const std::vector<asio::any_io_executor>& loops) override {
    std::lock_guard lock(mu_);
    if (part_ || loops.empty() || shared_->closed.load() || spread_.load()) return {};
    boost::system::error_code ec;
    auto ep = acceptor_.local_endpoint(ec);
    if (ec) return {};
    std::vector<std::shared_ptr<AcceptorListener>> parts;
    parts.reserve(loops.size());
    for (const auto& loop : loops) {
      // Each part owns its duplicate from here on; any failure drops those made so far.
      const int fd = ::fcntl(fd_, F_DUPFD_CLOEXEC, 0);
      if (fd < 0) return {};
      typename Protocol::acceptor a(loop);
      a.assign(ep.protocol(), fd, ec);
      if (ec) {
        ::close(fd);
        return {};
      }
      // No accept waits yet, so the entry may change from this thread.
      auto entry = EntryOf(a);
      if (!entry) return {};
      auto exclusive = WaitExclusively(a, *entry);
      if (!exclusive) return {};
      parts.push_back(std::shared_ptr<AcceptorListener>(
          new AcceptorListener(std::move(a), shared_, close_ctx_, *exclusive, *entry)));
    }
    // No loop watches the first descriptor any more: it would wake for every connection.
    own_fd_ = acceptor_.release(ec);
    if (ec) return {};
    spread_ = true;
    parts_ = parts;
    return {parts.begin(), parts.end()};
  }

  Error Close() override {
    if (part_) {
      if (own_closed_.exchange(true) || shared_->closed.load()) return buf::ErrNetClosing();
      close_();
      CloseOnLoop();
      return {};
    }
    std::vector<std::shared_ptr<AcceptorListener>> parts;
    {
      std::lock_guard lock(mu_);
      if (shared_->closed.exchange(true)) return buf::ErrNetClosing();
      ::shutdown(fd_, SHUT_RDWR);
      if (own_fd_ >= 0) {
        ::close(own_fd_);
        own_fd_ = -1;
      }
      parts.swap(parts_);
    }
    close_();
    if (parts.empty()) CloseOnLoop();
    for (auto& p : parts) p->CloseOnLoop();
    return OnClosed();
  }

  net::Destination Addr() const override { return shared_->addr; }

 protected:
  virtual Error OnClosed() { return {}; }

 private:
  // A part: one loop's acceptor over a duplicate of the listening socket.
  AcceptorListener(typename Protocol::acceptor acceptor, std::shared_ptr<Shared> shared,
                   const Context& parent_close, bool exclusive, EpollEntry entry)
      : acceptor_(std::move(acceptor)),
        fd_(acceptor_.native_handle()),
        shared_(std::move(shared)),
        part_(true),
        exclusive_(exclusive),
        entry_(entry) {
    std::tie(close_ctx_, close_) = context::WithCancel(parent_close);
  }

  bool Closed() const { return shared_->closed.load() || own_closed_.load(); }

  void CloseOnLoop() {
    asio::post(acceptor_.get_executor(), [self = this->shared_from_this()] {
      boost::system::error_code ec;
      self->acceptor_.close(ec);
    });
  }

  static bool IsShortage(const boost::system::error_code& ec) {
    if (ec.category() != boost::system::system_category()) return false;
    const int v = ec.value();
    return v == EMFILE || v == ENFILE || v == ENOBUFS || v == ENOMEM;
  }

  // One line a second at most while the shortage lasts, however many loops retry: a loop
  // retrying every few milliseconds must not flood the log it may itself be short of descriptors
  // for.
  void WarnRetry(const Error& err, clock::Duration delay) {
    const int64_t now = clock::Now().time_since_epoch().count();
    int64_t last = shared_->last_warn.load();
    if (last != kNeverWarned && now - last < clock::Duration(kAcceptWarnEvery).count()) return;
    if (!shared_->last_warn.compare_exchange_strong(last, now)) return;
    log::Warn(
        "accept failed, retrying", log::F("address", shared_->addr.NetAddr()), log::Err(err),
        log::F("delay",
               fmt::format("{}ms",
                           std::chrono::duration_cast<std::chrono::milliseconds>(delay).count())));
  }

  typename Protocol::acceptor acceptor_;
  // The descriptor the listener shuts down on close (a part: its duplicate, never shut down).
  const int fd_;
  std::shared_ptr<Shared> shared_;
  const bool part_ = false;
  // A part woken alone for a connection; touched only on its loop once it accepts.
  bool exclusive_ = false;
  // Where its registration lies in its loop's epoll, found once (the acceptor moved in stays).
  EpollEntry entry_;
  // The connections this acceptor handed out that still live, wherever they end.
  std::shared_ptr<std::atomic<int>> live_ = std::make_shared<std::atomic<int>>(0);
  // Why a part's loop can no longer wait for connections (its epoll entry is gone).
  Error unregistered_;
  // A part closed on its own.
  std::atomic<bool> own_closed_{false};
  // Ends a back-off wait when the listener (or this part) closes, whichever thread closes it.
  Context close_ctx_;
  context::CancelFunc close_;
  // Guard the spread, below, against a close on another thread.
  std::mutex mu_;
  std::atomic<bool> spread_{false};
  int own_fd_ = -1;  // spread: the first descriptor, released from the acceptor
  std::vector<std::shared_ptr<AcceptorListener>> parts_;
};

using TcpListener = AcceptorListener<asio::ip::tcp, buf::TcpConn>;

// A Unix listener on a socket file with the lock that guards it: the lock is released once, then
// the socket closes and its file goes.
class CombinedListener final
    : public AcceptorListener<asio::local::stream_protocol, buf::UnixConn> {
 public:
  CombinedListener(asio::local::stream_protocol::acceptor acceptor, net::Destination addr,
                   std::string path, std::unique_ptr<FileLocker> locker)
      : AcceptorListener(std::move(acceptor), std::move(addr), false),
        path_(std::move(path)),
        locker_(std::move(locker)) {}

 private:
  Error OnClosed() override {
    // The file is ours (bind made it); left behind it would make the next bind on the path fail.
    ::unlink(path_.c_str());
    if (locker_) {
      locker_->Release();
      locker_.reset();
    }
    return {};
  }

  std::string path_;
  std::unique_ptr<FileLocker> locker_;
};

using UnixListener = AcceptorListener<asio::local::stream_protocol, buf::UnixConn>;

asio::awaitable<Result<std::shared_ptr<i::NetListener>>> ListenTcp(net::Destination addr,
                                                                   const SocketSetting* s) {
  auto ep = net::ToTcpEndpoint(addr);
  if (!ep) co_return Err(ep.error());
  const std::string address = ep->address().is_v6()
                                  ? fmt::format("[{}]:{}", ep->address().to_string(), ep->port())
                                  : fmt::format("{}:{}", ep->address().to_string(), ep->port());
  asio::ip::tcp::acceptor acceptor(co_await asio::this_coro::executor);
  boost::system::error_code ec;
  acceptor.open(ep->protocol(), ec);
  if (ec) co_return Err(ListenError("tcp", address, "socket", ec));
  acceptor.set_option(asio::socket_base::reuse_address(true), ec);
  if (Error err = ListenControl("tcp", address, acceptor.native_handle(), s, false)) {
    co_return Err(err);
  }
  acceptor.bind(*ep, ec);
  if (ec) co_return Err(ListenError("tcp", address, "bind", ec));
  acceptor.listen(asio::socket_base::max_listen_connections, ec);
  if (ec) co_return Err(ListenError("tcp", address, "listen", ec));
  auto local_ep = acceptor.local_endpoint(ec);
  net::Destination bound = ec ? addr : net::DestinationFromEndpoint(local_ep);
  const bool one_address = !ec && !local_ep.address().is_unspecified();
  // Set once here rather than on every accepted socket, which inherits them: the platform's
  // keep-alive where the setting leaves it to the platform, and TCP_NODELAY.
  const bool by_hand =
      s != nullptr && (s->tcp_keep_alive_interval != 0 || s->tcp_keep_alive_idle != 0);
  if (!by_hand) PlatformKeepAlive(acceptor.native_handle());
  acceptor.set_option(asio::ip::tcp::no_delay(true), ec);
  const bool no_delay = !ec;
  // A transparent listener takes connections to any address; a wildcard one, to any of the host's.
  std::optional<net::Destination> local;
  const bool transparent = s != nullptr && IsEnabled(s->tproxy);
  if (one_address && !transparent) local = bound;
  co_return std::make_shared<TcpListener>(std::move(acceptor), bound, no_delay, std::move(local));
}

// Binds and listens on the Unix socket `name` (already in its final form; a leading "@" makes it
// abstract) with raw calls: an abstract name may take all 108 bytes, one more than Asio's path.
Result<asio::local::stream_protocol::acceptor> ListenUnixRaw(const asio::any_io_executor& ex,
                                                             const std::string& name) {
  if (name.size() > kUnixPathSize) {
    return Err(errors::New(fmt::format("listen unix {}: bind: File name too long", name)));
  }
  sockaddr_un sa{};
  sa.sun_family = AF_UNIX;
  std::memcpy(sa.sun_path, name.data(), name.size());
  if (!name.empty() && name[0] == '@') sa.sun_path[0] = '\0';
  socklen_t len = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + name.size());
  if (name[0] != '@' && name.size() < kUnixPathSize) ++len;  // a path keeps its terminating zero
  int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) {
    return Err(errors::Wrap("listen unix {}: socket: {}", name, SysError(errno)));
  }
  if (::bind(fd, reinterpret_cast<sockaddr*>(&sa), len) != 0) {
    Error err = SysError(errno);
    ::close(fd);
    return Err(errors::Wrap("listen unix {}: bind: {}", name, err));
  }
  if (::listen(fd, SOMAXCONN) != 0) {
    Error err = SysError(errno);
    ::close(fd);
    return Err(errors::Wrap("listen unix {}: listen: {}", name, err));
  }
  asio::local::stream_protocol::acceptor acceptor(ex);
  boost::system::error_code ec;
  acceptor.assign(asio::local::stream_protocol(), fd, ec);
  if (ec) {
    ::close(fd);
    return Err(errors::New(fmt::format("listen unix {}: {}", name, ec.message())));
  }
  return acceptor;
}

Result<uint32_t> ParseFileMode(std::string_view text) {
  uint32_t mode = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), mode, 8);
  if (text.empty() || ec == std::errc::invalid_argument || end != text.data() + text.size()) {
    return Err(errors::New(fmt::format("parsing \"{}\": invalid syntax", text)));
  }
  if (ec == std::errc::result_out_of_range) {
    return Err(errors::New(fmt::format("parsing \"{}\": value out of range", text)));
  }
  return mode;
}

asio::awaitable<Result<std::shared_ptr<i::NetListener>>> ListenUnix(net::Destination addr) {
  std::string name(addr.address.Domain());
  if (name.empty()) co_return Err(errors::New("listen unix: empty socket name"));
  auto ex = co_await asio::this_coro::executor;
  net::Destination shown{net::Address::Domain(name), 0, net::Network::UNIX};
  if (name[0] == '@') {
    auto acceptor = ListenUnixRaw(ex, UnixSocketName(name));
    if (!acceptor) co_return Err(acceptor.error());
    co_return std::make_shared<UnixListener>(std::move(*acceptor), shown, false);
  }

  std::string path = name;
  std::optional<uint32_t> mode;
  if (size_t comma = name.find(',');
      comma != std::string::npos && name.find(',', comma + 1) == std::string::npos) {
    path = name.substr(0, comma);
    auto m = ParseFileMode(std::string_view(name).substr(comma + 1));
    if (!m) co_return Err(errors::Wrap("failed to parse file mode, {}", m.error()));
    mode = *m;
  }
  if (path.empty()) co_return Err(errors::New("listen unix: empty socket name"));
  shown.address = net::Address::Domain(path);

  auto locker = std::make_unique<FileLocker>(path + ".lock");
  if (Error err = co_await locker->Acquire()) co_return Err(err);
  auto acceptor = ListenUnixRaw(ex, path);
  if (!acceptor) {
    locker->Release();
    co_return Err(acceptor.error());
  }
  auto listener =
      std::make_shared<CombinedListener>(std::move(*acceptor), shown, path, std::move(locker));
  if (mode && ::chmod(path.c_str(), static_cast<mode_t>(*mode)) != 0) {
    Error err = SysError(errno);
    listener->Close();
    co_return Err(errors::Wrap("failed to set file mode for file:{}, {}", path, err));
  }
  co_return listener;
}

}  // namespace

std::string UnixSocketName(std::string_view name) {
  if (name.size() >= 2 && name[0] == '@' && name[1] == '@') {
    std::string padded(kUnixPathSize, '\0');
    auto rest = name.substr(1, kUnixPathSize);
    std::memcpy(padded.data(), rest.data(), rest.size());
    return padded;
  }
  return std::string(name);
}

asio::awaitable<Result<std::shared_ptr<i::NetListener>>> DefaultListen(
    Context ctx, net::Destination addr, std::shared_ptr<const SocketSetting> s) {
  (void)ctx;
  Result<std::shared_ptr<i::NetListener>> l;
  if (addr.network == net::Network::UNIX) {
    l = co_await ListenUnix(addr);
  } else if (addr.network == net::Network::TCP) {
    l = co_await ListenTcp(addr, s.get());
  } else {
    co_return Err(errors::New(
        fmt::format("listen {}: unsupported stream network", net::SystemString(addr.network))));
  }
  if (!l || s == nullptr) co_return l;
  std::shared_ptr<i::NetListener> out = std::move(*l);
  if (addr.network == net::Network::TCP && s->tcp_brutal_send_rate != 0) {
    out = std::make_shared<BrutalListener>(std::move(out), s->tcp_brutal_send_rate);
  }
  if (s->accept_proxy_protocol) out = std::make_shared<ProxyProtocolListener>(std::move(out));
  co_return out;
}

}  // namespace quarl::transport
