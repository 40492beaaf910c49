#include "app/inbound/udp_worker.h"

#include <netinet/in.h>
#include <sys/socket.h>

#include <cerrno>
#include <optional>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/post.hpp>

#include "app/dispatcher/hooks/idle_hook.h"
#include "app/inbound/context.h"
#include "common/log/log.h"
#include "common/log/log_context.h"
#include "common/udp/arrival.h"
#include "common/udp/rw.h"

namespace quarl::inbound {

namespace asio = boost::asio;

namespace {

// What the kernel may queue for a port before it drops datagrams: a burst of a few hundred
// queries from many clients arrives faster than one loop reads it, and the default (about
// 200 kB, some 160 small datagrams) overflows. The kernel caps it at net.core.rmem_max.
constexpr int kReceiveBuffer = 4 << 20;

void SetReceiveBuffer(udp::UdpConn& socket) {
  const int fd = socket.NativeHandle();
  if (fd < 0) return;
  int current = 0;
  socklen_t len = sizeof(current);
  if (::getsockopt(fd, SOL_SOCKET, SO_RCVBUF, &current, &len) == 0 && current >= kReceiveBuffer) {
    return;  // set larger by the inbound's socket settings
  }
  // The kernel doubles what it is asked for (its own bookkeeping); ask for half.
  const int want = kReceiveBuffer / 2;
  if (::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &want, sizeof(want)) != 0) {
    log::Debug("cannot enlarge the receive buffer", log::F("errno", errno));
  }
}

}  // namespace

MyUdpConn::MyUdpConn(std::shared_ptr<udp::UdpConn> socket, net::Destination remote,
                     net::Destination local, net::Destination arrival)
    : pipe_(kSessionPipeLimit, true),
      udp_conn_(std::move(socket)),
      remote_(std::move(remote)),
      local_(std::move(local)),
      arrival_(std::move(arrival)),
      // Active from its creation: a cleaner run before the handler's first read must not take a
      // session that has only just begun.
      last_activity_time_(clock::UnixSeconds()) {}

asio::awaitable<Result<buf::MultiBuffer>> MyUdpConn::ReadMultiBuffer() {
  auto r = co_await pipe_.ReadMultiBuffer();
  last_activity_time_.store(clock::UnixSeconds());
  co_return r;
}

asio::awaitable<Result<size_t>> MyUdpConn::Read(std::span<std::byte>) {
  co_return Err(errors::New("not implemented"));
}

asio::awaitable<Result<size_t>> MyUdpConn::Write(std::span<const std::byte> src) {
  buf::Buffer b = buf::Buffer::NewForMinWritable(static_cast<int32_t>(src.size()));
  b.Write(src);
  udp::Packet p;
  p.payload = std::move(b);
  p.source = arrival_;
  p.target = remote_;
  if (Error err = co_await udp_conn_->WritePacket(std::move(p))) co_return Err(err);
  co_return src.size();
}

asio::awaitable<Error> MyUdpConn::WriteMultiBuffer(buf::MultiBuffer mb) {
  Error err;
  for (auto& b : mb) {
    if (err || b.IsEmpty()) {
      b.Release();
      continue;
    }
    udp::Packet p;
    p.payload = std::move(b);
    p.source = arrival_;
    p.target = remote_;
    err = co_await udp_conn_->WritePacket(std::move(p));
  }
  co_return err;
}

Error MyUdpConn::Close() {
  done_.Close();
  pipe_.Close();
  return {};
}

asio::awaitable<void> MyUdpConn::Queue(buf::Buffer b, bool alone) {
  // The read task queues from the session's own loop and holds no lock while it does: a lone
  // datagram reaches the handler's waiting read at once, inside this call, rather than one round of
  // the loop later. A burst is left to wake the handler by a post, which runs after the whole
  // batch is queued, so that one read takes the client's datagrams together.
  co_await pipe_.WriteMultiBuffer(buf::MultiBuffer(std::move(b)), alone);
}

UdpWorker::UdpWorker(net::Address address, net::Port port, std::shared_ptr<ConnHandler> handler,
                     std::string tag, std::shared_ptr<i::PacketListener> listener,
                     task::Executor ex, Context base)
    : handler_(std::move(handler)),
      addr_(net::UDPDestination(address, port)),
      address_(std::move(address)),
      port_(port),
      tag_(std::move(tag)),
      listener_(std::move(listener)),
      ex_(std::move(ex)),
      base_(std::move(base)) {}

UdpWorker::~UdpWorker() {
  if (periodic_cleaner_) periodic_cleaner_->Close();
  for (auto& [socket, loop] : sockets_) {
    asio::post(loop, [socket = socket] { socket->Close(); });
  }
}

Error UdpWorker::Start() { return task::RunFromOutside(ex_, StartAsync()); }

asio::awaitable<Result<std::shared_ptr<udp::UdpConn>>> UdpWorker::Listen(
    std::shared_ptr<i::PacketListener> listener, std::string address) {
  co_return co_await listener->ListenPacket(Context(), "udp", std::move(address));
}

namespace {

// The loops that read the port: every worker loop of a running core, else one session executor.
std::vector<task::Executor> ReadLoops(const task::Executor& ex) {
  std::vector<task::Executor> loops;
  if (task::CoreContext* core = task::CoreOf(ex); core && core->Running()) {
    for (size_t i = 0; i < core->WorkerCount(); ++i) loops.push_back(core->Worker(i));
  }
  if (loops.empty()) loops.push_back(task::SessionExecutor(ex));
  return loops;
}

// The port a kernel socket is bound to, or nothing.
std::optional<net::Port> BoundPort(udp::UdpConn& socket) {
  const int fd = socket.NativeHandle();
  if (fd < 0) return std::nullopt;
  sockaddr_storage ss{};
  socklen_t len = sizeof(ss);
  if (::getsockname(fd, reinterpret_cast<sockaddr*>(&ss), &len) != 0) return std::nullopt;
  if (ss.ss_family == AF_INET) {
    return net::Port(ntohs(reinterpret_cast<const sockaddr_in&>(ss).sin_port));
  }
  if (ss.ss_family == AF_INET6) {
    return net::Port(ntohs(reinterpret_cast<const sockaddr_in6&>(ss).sin6_port));
  }
  return std::nullopt;
}

}  // namespace

asio::awaitable<Error> UdpWorker::StartAsync() {
  // Each socket, its read task and every session it brings in share one loop (one thread, or a
  // strand outside the core): a datagram goes from the socket to its session's handler and its
  // answer back out without being handed to another thread. While the core runs, the port has one
  // socket on each worker loop, all bound to it (packet listeners set SO_REUSEPORT): the kernel
  // spreads the clients over them by address, each client always to the same one, so a busy port
  // is read by every loop rather than by one.
  const std::vector<task::Executor> loops = ReadLoops(ex_);
  {
    std::lock_guard lock(mu_);
    active_my_udp_conn_map_.clear();
  }
  std::vector<Socket> opened;
  for (size_t i = 0; i < loops.size(); ++i) {
    std::string address = addr_.NetAddr();
    if (i > 0) {
      // The same port as the first socket's, also when the configuration asked for any port.
      auto bound = BoundPort(*opened.front().socket);
      if (!bound) break;
      address = net::UDPDestination(address_, *bound).NetAddr();
    }
    // Opened from its loop, so that the socket waits in that loop's reactor.
    auto conn = co_await asio::co_spawn(loops[i], Listen(listener_, address), asio::use_awaitable);
    if (!conn) {
      if (i == 0) co_return errors::Wrap("failed to listen udp: {}", conn.error());
      // The port cannot be shared: the sockets opened so far serve it.
      log::Debug("udp port read by fewer loops", log::F("address", address), log::F("sockets", i),
                 log::Err(conn.error()));
      break;
    }
    SetReceiveBuffer(**conn);
    // On a wildcard address each client is answered from the address it wrote to: with several
    // addresses on the host the kernel would pick the route's, which a client whose socket is
    // connected to another one drops.
    if (const int fd = (*conn)->NativeHandle(); fd >= 0) udp::ReportArrivals(fd);
    opened.push_back(Socket{std::move(*conn), loops[i]});
  }
  log::Debug("udp listening", log::F("address", addr_.NetAddr()), log::F("sockets", opened.size()));
  std::weak_ptr<UdpWorker> weak = weak_from_this();
  auto cleaner = std::make_unique<task::Periodic>(
      kCleanerInterval,
      [weak]() -> Error {
        if (auto self = weak.lock()) return self->Clean();
        return Error();
      },
      ex_);
  {
    std::lock_guard lock(mu_);
    sockets_ = opened;
    closed_ = false;
  }
  cleaner->Start();
  periodic_cleaner_ = std::move(cleaner);
  for (auto& [socket, loop] : opened) {
    auto read = [weak, socket = socket, loop = loop]() -> asio::awaitable<void> {
      co_await ReadLoop(weak, socket, loop);
    };
    task::Spawn(loop, std::move(read), "udp inbound read");
  }
  co_return Error();
}

std::shared_ptr<MyUdpConn> UdpWorker::SessionFor(const net::Destination& source,
                                                 const net::Destination& arrival,
                                                 const std::shared_ptr<udp::UdpConn>& socket,
                                                 const task::Executor& loop) {
  std::shared_ptr<MyUdpConn> conn;
  Context ctx;
  context::CancelFunc cancel;
  {
    std::lock_guard lock(mu_);
    if (closed_) return nullptr;
    auto it = active_my_udp_conn_map_.find(source);
    if (it != active_my_udp_conn_map_.end() && !it->second->IsClosed()) return it->second;
    conn = std::make_shared<MyUdpConn>(socket, source, addr_, arrival);
    std::tie(ctx, cancel) = GetCtx(base_, source, net::UDPDestination(address_, port_), tag_);
    active_my_udp_conn_map_[source] = conn;
  }
  auto session = std::make_shared<conntrack::Tracker::Session>();
  if (auto ref = base_.Value(conntrack::kTrackerKey)) {
    if (auto tracker = ref->tracker.lock()) *session = tracker->StartSession();
  }
  // A closed instance closes the session's connection at once; its handler then ends at its
  // first read.
  conntrack::TrackIn(base_, conn, loop);
  auto run = [self = weak_from_this(), h = handler_, ctx, cancel, source, conn,
              session]() -> asio::awaitable<void> {
    co_await RunSession(self, h, ctx, cancel, source, conn, std::move(*session));
  };
  task::Spawn(loop, std::move(run), "udp inbound session");
  return conn;
}

asio::awaitable<void> UdpWorker::ReadLoop(std::weak_ptr<UdpWorker> self,
                                          std::shared_ptr<udp::UdpConn> socket,
                                          task::Executor loop) {
  auto closed = [&self] {
    auto w = self.lock();
    if (!w) return true;
    std::lock_guard lock(w->mu_);
    return w->closed_;
  };
  // The datagrams queued on the socket are taken together, so that a burst leaves the kernel's
  // queue at the pace of system calls for many rather than one each.
  std::vector<udp::Packet> batch;
  batch.reserve(udp::kMaxBatch);
  while (true) {
    batch.clear();
    if (Error err = co_await socket->ReadPackets(batch)) {
      if (!closed()) {
        log::Error("udpWorker's udpConn failed in readFromUDP", log::Err(err));
      }
      break;
    }
    if (closed()) break;  // the batch's buffers go back with it
    for (auto& p : batch) {
      if (p.payload.IsEmpty()) continue;
      auto w = self.lock();
      if (!w) co_return;
      net::Destination key = net::UDPDestination(p.source.address, p.source.port);
      auto session = w->SessionFor(key, p.target, socket, loop);
      w.reset();
      if (!session) continue;
      // Never waits: a session over its limit drops the datagram.
      co_await session->Queue(std::move(p.payload), batch.size() == 1);
    }
  }
}

asio::awaitable<void> UdpWorker::RunSession(std::weak_ptr<UdpWorker> self,
                                            std::shared_ptr<ConnHandler> handler, Context ctx,
                                            context::CancelFunc cancel, net::Destination key,
                                            std::shared_ptr<MyUdpConn> conn,
                                            [[maybe_unused]] conntrack::Tracker::Session session) {
  Error err = co_await handler->Process(ctx, conn);
  // As for a TCP connection: an association ends by its idle time-out, or by its peer or handler
  // going away, all of which are its normal course; only a DEBUG line tells why.
  if (err && !errors::Is(err, hooks::ErrIdle())) {
    log::FromContext(ctx).Debug("udp session ends", log::Err(err));
  }
  cancel(err);
  conn->Close();
  if (auto w = self.lock()) {
    std::lock_guard lock(w->mu_);
    // Only this session's entry: a newer session of the same client may have taken the key.
    auto it = w->active_my_udp_conn_map_.find(key);
    if (it != w->active_my_udp_conn_map_.end() && it->second == conn) {
      w->active_my_udp_conn_map_.erase(it);
    }
  }
}

Error UdpWorker::Clean() {
  std::vector<std::shared_ptr<MyUdpConn>> idle;
  {
    std::lock_guard lock(mu_);
    const int64_t now = clock::UnixSeconds();
    for (auto it = active_my_udp_conn_map_.begin(); it != active_my_udp_conn_map_.end();) {
      if (now - it->second->LastActivityTime() > kSessionIdleSeconds) {
        idle.push_back(std::move(it->second));
        it = active_my_udp_conn_map_.erase(it);
      } else {
        ++it;
      }
    }
    if (active_my_udp_conn_map_.empty()) {
      // Gives back the buckets a burst of clients left behind.
      decltype(active_my_udp_conn_map_)().swap(active_my_udp_conn_map_);
    }
  }
  for (auto& c : idle) c->Close();
  return Error();
}

Error UdpWorker::Close() {
  std::vector<Socket> sockets;
  {
    std::lock_guard lock(mu_);
    closed_ = true;
    sockets.swap(sockets_);
  }
  std::vector<Error> errs;
  for (auto& [socket, loop] : sockets) {
    // Closed on the read task's loop: the socket object is not safe to close from another
    // thread while that task waits on it. The close ends the task's pending read.
    asio::post(loop, [socket = socket] { socket->Close(); });
  }
  // Outside the lock: closing waits for a cleaner run in progress, which takes the lock.
  if (periodic_cleaner_) {
    if (Error e = periodic_cleaner_->Close()) errs.push_back(e);
  }
  if (handler_) {
    if (Error e = handler_->Close()) errs.push_back(e);
  }
  return errors::Join(std::move(errs));
}

size_t UdpWorker::SessionCount() const {
  std::lock_guard lock(mu_);
  return active_my_udp_conn_map_.size();
}

std::shared_ptr<MyUdpConn> UdpWorker::Session(const net::Destination& client) const {
  std::lock_guard lock(mu_);
  auto it = active_my_udp_conn_map_.find(client);
  return it == active_my_udp_conn_map_.end() ? nullptr : it->second;
}

}  // namespace quarl::inbound
