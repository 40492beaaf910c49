#include "transport/icmp_shared.h"

#include <sys/socket.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <cerrno>
#include <cstring>
#include <deque>
#include <map>
#include <mutex>
#include <tuple>
#include <utility>
#include <vector>

#include "common/buf/socket_conn.h"
#include "common/errors/errors.h"
#include "common/sync/wait_queue.h"

namespace asio = boost::asio;

namespace quarl::transport {

struct SharedIcmpConn::State {
  sync::WaitQueue queue;  // its lock guards the fields below
  std::deque<udp::Packet> packets;
  bool closed = false;
};

namespace icmp_shared {

namespace {

// The echo identifier of an echo request (IPv4 type 8, IPv6 type 128) or reply (0, 129).
std::optional<uint16_t> EchoId(std::span<const uint8_t> msg, bool v4, bool request) {
  if (msg.size() < 8) return std::nullopt;
  const uint8_t want = v4 ? (request ? 8 : 0) : (request ? 128 : 129);
  if (msg[0] != want || msg[1] != 0) return std::nullopt;
  return uint16_t(msg[4] << 8 | msg[5]);
}

std::string AddressBytes(const net::Address& a) {
  auto ip = a.IP();
  return std::string(reinterpret_cast<const char*>(ip.data()), ip.size());
}

}  // namespace

class Socket : public std::enable_shared_from_this<Socket> {
 public:
  Socket(std::string key, bool v4, asio::ip::icmp::socket socket, task::Executor ex)
      : key_(std::move(key)), v4_(v4), strand_(task::NewStrand(ex)), socket_(std::move(socket)) {}

  // The read loop holds the socket until Stop closes it.
  void Start() { task::Spawn(strand_, ReadLoop(shared_from_this()), "shared icmp socket"); }

  // Closes the socket on its strand; the read loop then ends.
  void Stop() {
    asio::post(strand_, [self = shared_from_this()] {
      boost::system::error_code ec;
      self->socket_.close(ec);
    });
  }

  int Fd() { return socket_.native_handle(); }
  bool V4() const { return v4_; }
  const std::string& Key() const { return key_; }

  // `view` wants the replies of `target` carrying `id`.
  void Expect(const net::Address& target, uint16_t id,
              const std::shared_ptr<SharedIcmpConn::State>& view) {
    std::lock_guard lock(mu_);
    routes_[{AddressBytes(target), id}] = view;
  }
  void Forget(const std::shared_ptr<SharedIcmpConn::State>& view) {
    std::lock_guard lock(mu_);
    for (auto it = routes_.begin(); it != routes_.end();) {
      auto held = it->second.lock();
      it = (held == nullptr || held == view) ? routes_.erase(it) : std::next(it);
    }
  }

 private:
  static asio::awaitable<void> ReadLoop(std::shared_ptr<Socket> self);
  void Deliver(udp::Packet p);

  const std::string key_;
  const bool v4_;
  asio::strand<task::Executor> strand_;
  asio::ip::icmp::socket socket_;
  std::mutex mu_;
  std::map<std::pair<std::string, uint16_t>, std::weak_ptr<SharedIcmpConn::State>> routes_;
};

namespace {

struct Table {
  std::mutex mu;
  std::map<std::string, std::weak_ptr<Socket>> open;
};

// Never destroyed: sessions may close during the process's exit.
Table& Sockets() {
  static auto* table = new Table;
  return *table;
}

}  // namespace

asio::awaitable<void> Socket::ReadLoop(std::shared_ptr<Socket> self) {
  while (true) {
    buf::Buffer payload = buf::Buffer::New();
    auto room = payload.Writable();
    asio::ip::icmp::endpoint from;
    auto [ec, n] = co_await self->socket_.async_receive_from(
        asio::buffer(room.data(), room.size()), from, asio::as_tuple(asio::use_awaitable));
    if (ec) co_return;
    payload.Extend(int32_t(n));
    udp::Packet p;
    p.payload = std::move(payload);
    const auto a = from.address();
    if (a.is_v4()) {
      auto b = a.to_v4().to_bytes();
      p.source.address = net::Address::IPv4({b[0], b[1], b[2], b[3]});
    } else {
      auto b = a.to_v6().to_bytes();
      p.source.address = net::IPAddress(std::span<const uint8_t>(b.data(), b.size()));
    }
    p.source.network = net::Network::ICMP;
    self->Deliver(std::move(p));
  }
}

void Socket::Deliver(udp::Packet p) {
  auto bytes = p.payload.Bytes();
  std::span<const uint8_t> msg(reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size());
  if (v4_) {
    // An IPv4 raw socket hands the message over with its IP header.
    if (msg.empty()) return;
    const size_t header = size_t(msg[0] & 0x0f) * 4;
    if (msg.size() < header) return;
    msg = msg.subspan(header);
  }
  auto id = EchoId(msg, v4_, false);
  if (!id) return;
  std::shared_ptr<SharedIcmpConn::State> view;
  {
    std::lock_guard lock(mu_);
    auto it = routes_.find({AddressBytes(p.source.address), *id});
    if (it == routes_.end()) return;
    view = it->second.lock();
  }
  if (view == nullptr) return;
  std::lock_guard lock(view->queue.Mutex());
  if (view->closed || view->packets.size() >= SharedIcmpConn::kQueued) return;
  view->packets.push_back(std::move(p));
  view->queue.WakeOne();
}

}  // namespace icmp_shared

SharedIcmpConn::SharedIcmpConn(std::shared_ptr<icmp_shared::Socket> socket)
    : socket_(std::move(socket)), state_(std::make_shared<State>()) {}

SharedIcmpConn::~SharedIcmpConn() { Close(); }

asio::awaitable<Result<udp::Packet>> SharedIcmpConn::ReadPacket() {
  std::shared_ptr<State> s = state_;
  while (true) {
    {
      std::lock_guard lock(s->queue.Mutex());
      if (s->closed) {
        co_return tl::unexpected(
            errors::New("failed to read from PacketConn, use of closed network connection"));
      }
      if (!s->packets.empty()) {
        udp::Packet p = std::move(s->packets.front());
        s->packets.pop_front();
        co_return p;
      }
    }
    auto ready = [s] { return s->closed || !s->packets.empty(); };
    auto [ec] = co_await s->queue.AsyncWait(ready, asio::as_tuple(asio::use_awaitable));
    if (ec) {
      co_return tl::unexpected(errors::New("failed to read from PacketConn, " + ec.message()));
    }
  }
}

asio::awaitable<Error> SharedIcmpConn::WritePacket(udp::Packet p) {
  const net::Address& to = p.target.address;
  if (!to.IsIP()) co_return errors::New("failed to write to PacketConn, no IP target");
  {
    std::lock_guard lock(state_->queue.Mutex());
    if (state_->closed) {
      co_return errors::New("failed to write to PacketConn, use of closed network connection");
    }
  }
  auto bytes = p.payload.Bytes();
  std::span<const uint8_t> msg(reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size());
  const bool v4 = socket_->V4();
  if (auto id = icmp_shared::EchoId(msg, v4, true)) socket_->Expect(to, *id, state_);
  sockaddr_storage sa{};
  socklen_t len = 0;
  auto ip = to.IP();
  if (v4 && to.IsIPv4()) {
    auto* in = reinterpret_cast<sockaddr_in*>(&sa);
    in->sin_family = AF_INET;
    std::memcpy(&in->sin_addr, ip.data(), 4);
    len = sizeof(sockaddr_in);
  } else if (!v4 && to.IsIPv6()) {
    auto* in6 = reinterpret_cast<sockaddr_in6*>(&sa);
    in6->sin6_family = AF_INET6;
    std::memcpy(&in6->sin6_addr, ip.data(), 16);
    len = sizeof(sockaddr_in6);
  } else {
    co_return errors::New("failed to write to PacketConn, address family mismatch");
  }
  // The socket is shared across threads: one sendto each, which the kernel serialises, and never
  // a wait (an echo request that finds the send buffer full is lost, as on a busy link).
  if (::sendto(socket_->Fd(), bytes.data(), bytes.size(), MSG_DONTWAIT,
               reinterpret_cast<sockaddr*>(&sa), len) < 0) {
    co_return errors::New(std::string("failed to write to PacketConn, ") + std::strerror(errno));
  }
  co_return Error();
}

Error SharedIcmpConn::Close() {
  {
    std::lock_guard lock(state_->queue.Mutex());
    if (state_->closed) return buf::ErrNetClosing();
    state_->closed = true;
    state_->packets.clear();
    state_->queue.WakeAll();
  }
  socket_->Forget(state_);
  return Error();
}

int SharedIcmpConn::NativeHandle() { return socket_->Fd(); }

namespace {

// Owns the socket for the table: the last view's release stops it.
struct Holder {
  std::shared_ptr<icmp_shared::Socket> socket;
  ~Holder() {
    {
      auto& t = icmp_shared::Sockets();
      std::lock_guard lock(t.mu);
      auto it = t.open.find(socket->Key());
      if (it != t.open.end() && it->second.expired()) t.open.erase(it);
    }
    socket->Stop();
  }
};

}  // namespace

Result<std::shared_ptr<udp::UdpConn>> SharedIcmp(
    const std::string& key, bool v4, task::Executor ex,
    const std::function<Result<asio::ip::icmp::socket>()>& open) {
  auto& t = icmp_shared::Sockets();
  std::lock_guard lock(t.mu);
  if (auto it = t.open.find(key); it != t.open.end()) {
    if (auto s = it->second.lock()) return std::make_shared<SharedIcmpConn>(std::move(s));
  }
  auto made = open();
  if (!made) return Err(made.error());
  auto socket = std::make_shared<icmp_shared::Socket>(key, v4, std::move(*made), ex);
  socket->Start();
  // Views share the holder; the table keeps a weak reference to it through the aliasing pointer.
  auto holder = std::make_shared<Holder>();
  holder->socket = socket;
  std::shared_ptr<icmp_shared::Socket> shared(holder, holder->socket.get());
  t.open[key] = shared;
  return std::make_shared<SharedIcmpConn>(std::move(shared));
}

size_t SharedIcmpSockets() {
  auto& t = icmp_shared::Sockets();
  std::lock_guard lock(t.mu);
  size_t n = 0;
  for (auto& [_, w] : t.open) n += w.expired() ? 0 : 1;
  return n;
}

}  // namespace quarl::transport
