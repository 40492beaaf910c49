#include "transport/listener/udp_hub.h"

#include <netinet/in.h>
#include <sys/socket.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/ip/udp.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <atomic>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <deque>
#include <optional>
#include <shared_mutex>
#include <vector>

#include "common/buf/buffer.h"
#include "common/buf/socket_conn.h"
#include "common/log/log.h"
#include "common/net/endpoint.h"
#include "common/sync/wait_queue.h"
#include "common/task/task.h"
#include "common/udp/arrival.h"
#include "transport/socket_conns.h"
#include "transport/sockopt.h"
#include "transport/system_dialer.h"

namespace quarl::udp {

namespace asio = boost::asio;

namespace detail {

struct HubState {
  std::shared_ptr<transport::PacketSocketConn> conn;  // owns the socket
  net::Destination addr;
  int capacity = Hub::kDefaultCapacity;
  bool recv_orig_dest = false;
  // The socket reports where each datagram arrived and answers from there (a wildcard address).
  udp::ArrivalReports arrivals;
  std::atomic<bool> closed{false};

  int fd = -1;

  sync::WaitQueue queue;  // its lock guards the two below
  std::deque<Packet> packets;
  bool ended = false;
  // Writers hold it shared while they use the descriptor; the reading task takes it to close the
  // socket, so no write ever lands on a descriptor number the system has handed out again.
  std::shared_mutex fd_mu;

  void Push(Packet p) {
    std::lock_guard lock(queue.Mutex());
    if (!ended && packets.size() < static_cast<size_t>(capacity)) {
      packets.push_back(std::move(p));
      queue.WakeOne();
      return;
    }
    p.payload.Release();
  }
  void End() {
    std::lock_guard lock(queue.Mutex());
    ended = true;
    queue.WakeAll();
  }
  // From any thread: shutdown(2) wakes the reading task, which closes the socket on its own
  // executor, the only thread that may touch the Asio object.
  Error CloseSocket() {
    std::shared_lock lock(fd_mu);
    if (!closed.exchange(true) && fd >= 0) ::shutdown(fd, SHUT_RDWR);
    return Error();
  }
};

}  // namespace detail

namespace {

constexpr size_t kControlSize = 256;

asio::awaitable<void> ReadLoop(std::shared_ptr<detail::HubState> s) {
  ControlRoom<kControlSize> control{};
  auto& sock = s->conn->socket();
  const int fd = sock.native_handle();
  Error failure;
  while (!s->closed.load()) {
    buf::Buffer b = buf::Buffer::New();
    auto room = b.Writable();
    sockaddr_storage from{};
    iovec iov{room.data(), room.size()};
    msghdr msg{};
    msg.msg_name = &from;
    msg.msg_namelen = sizeof(from);
    msg.msg_iov = &iov;
    msg.msg_iovlen = 1;
    msg.msg_control = control.data();
    msg.msg_controllen = control.size();
    ssize_t n = ::recvmsg(fd, &msg, MSG_DONTWAIT);
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR)) {
      b.Release();
      auto [ec] = co_await sock.async_wait(asio::ip::udp::socket::wait_read,
                                           asio::as_tuple(asio::use_awaitable));
      if (ec) {
        failure = errors::New(ec.message());
        break;
      }
      continue;
    }
    if (n < 0) {
      failure = transport::SysError(errno);
      b.Release();
      break;
    }
    if (n == 0) {
      b.Release();
      continue;
    }
    b.Extend(static_cast<int32_t>(n));
    Packet p;
    p.payload = std::move(b);
    asio::ip::udp::endpoint ep;
    std::memcpy(ep.data(), &from, std::min<size_t>(msg.msg_namelen, sizeof(sockaddr_storage)));
    p.source = net::DestinationFromEndpoint(ep);
    if (s->arrivals.on) {
      if (auto to = ArrivalIPOf(msg)) {
        p.target = net::DestinationFromEndpoint(asio::ip::udp::endpoint(*to, s->addr.port.Value()));
      }
    } else if (s->recv_orig_dest && msg.msg_controllen > 0) {
      p.target =
          OriginalDestination(std::span<const std::byte>(control.bytes(), msg.msg_controllen));
      if (p.target.IsValid()) {
        log::Debug("UDP original destination", log::F("dst", p.target.NetAddr()));
      } else {
        log::Warn("failed to read UDP original destination");
      }
    }
    s->Push(std::move(p));
  }
  if (!s->closed.load()) log::Error("failed to read UDP msg", log::Err(failure));
  {
    std::unique_lock lock(s->fd_mu);
    boost::system::error_code ec;
    sock.close(ec);
    s->fd = -1;
  }
  s->End();
}

}  // namespace

net::Destination OriginalDestination(std::span<const std::byte> control) {
  // The headers are read in place, which needs their alignment: bytes without it are read from
  // an aligned copy.
  if (reinterpret_cast<uintptr_t>(control.data()) % alignof(cmsghdr) != 0) {
    std::vector<cmsghdr> aligned((control.size() + sizeof(cmsghdr) - 1) / sizeof(cmsghdr));
    std::memcpy(aligned.data(), control.data(), control.size());
    return OriginalDestination(std::span<const std::byte>(
        reinterpret_cast<const std::byte*>(aligned.data()), control.size()));
  }
  msghdr msg{};
  msg.msg_control = const_cast<std::byte*>(control.data());
  msg.msg_controllen = control.size();
  for (cmsghdr* c = CMSG_FIRSTHDR(&msg); c != nullptr; c = CMSG_NXTHDR(&msg, c)) {
    const auto* data = reinterpret_cast<const uint8_t*>(CMSG_DATA(c));
    size_t len = c->cmsg_len - CMSG_LEN(0);
    net::Port port;
    if (len >= 4) port = net::Port(uint16_t((data[2] << 8) | data[3]));
    if (c->cmsg_level == SOL_IP && c->cmsg_type == IP_ORIGDSTADDR && len >= 8) {
      return net::UDPDestination(net::IPAddress(std::span<const uint8_t>(data + 4, 4)), port);
    }
    if (c->cmsg_level == SOL_IPV6 && c->cmsg_type == IPV6_ORIGDSTADDR && len >= 24) {
      return net::UDPDestination(net::IPAddress(std::span<const uint8_t>(data + 8, 16)), port);
    }
  }
  return {};
}

HubOption HubCapacity(int n) {
  return [n](Hub& h) { h.capacity_ = n; };
}

Hub::~Hub() {
  if (state_) state_->CloseSocket();
}

asio::awaitable<Result<Packet>> Hub::Receive() {
  auto s = state_;
  // Named: a lambda made inside a co_await expression is destroyed twice by g++ 12, and this one
  // holds a reference to the state.
  auto ready = [s] { return s->ended || !s->packets.empty(); };
  while (true) {
    {
      std::lock_guard lock(s->queue.Mutex());
      if (!s->packets.empty()) {
        Packet p = std::move(s->packets.front());
        s->packets.pop_front();
        co_return p;
      }
      if (s->ended) co_return Err(errors::Eof());
    }
    auto [ec] = co_await s->queue.AsyncWait(ready, asio::as_tuple(asio::use_awaitable));
    if (ec) co_return Err(task::ErrCanceled());
  }
}

Result<size_t> Hub::WriteTo(std::span<const std::byte> bytes, const net::Destination& dst,
                            const net::Destination& from) {
  if (!dst.address.IsIP())
    return Err(errors::New("hub writes need an IP destination: " + dst.NetAddr()));
  auto ep = net::ToUdpEndpoint(dst);
  if (!ep) return Err(ep.error());
  // A v6 socket that takes both families sends to an IPv4 peer by its mapped address.
  if (state_->addr.address.IsIPv6() && ep->address().is_v4()) {
    ep->address(asio::ip::make_address_v6(asio::ip::v4_mapped, ep->address().to_v4()));
  }
  std::shared_lock lock(state_->fd_mu);
  if (state_->closed.load() || state_->fd < 0) return Err(buf::ErrNetClosing());
  std::optional<Arrival> source;
  if (state_->arrivals.on && from.address.IsIP()) {
    if (auto ip = net::ToAsioAddress(from.address)) source = ArrivalFrom(*ip, state_->arrivals.v6);
  }
  if (source) {
    iovec iov{const_cast<std::byte*>(bytes.data()), bytes.size()};
    ControlRoom<kArrivalControlSpace> control{};
    msghdr m{};
    m.msg_name = ep->data();
    m.msg_namelen = static_cast<socklen_t>(ep->size());
    m.msg_iov = &iov;
    m.msg_iovlen = 1;
    m.msg_control = control.data();
    m.msg_controllen = control.size();
    m.msg_controllen = PutArrival(CMSG_FIRSTHDR(&m), *source, state_->arrivals.v6);
    ssize_t n = ::sendmsg(state_->fd, &m, MSG_DONTWAIT);
    if (n >= 0) return static_cast<size_t>(n);
    // The address is gone from the host: the kernel's choice is the one left.
    if (errno != EADDRNOTAVAIL && errno != EINVAL) return Err(transport::SysError(errno));
  }
  ssize_t n = ::sendto(state_->fd, bytes.data(), bytes.size(), MSG_DONTWAIT, ep->data(),
                       static_cast<socklen_t>(ep->size()));
  if (n < 0) return Err(transport::SysError(errno));
  return static_cast<size_t>(n);
}

Error Hub::Close() { return state_->CloseSocket(); }

net::Destination Hub::Addr() const { return state_->addr; }

asio::awaitable<Result<std::shared_ptr<Hub>>> ListenUDP(
    Context ctx, net::Address ip, net::Port port,
    std::shared_ptr<const transport::SocketSetting> setting, std::vector<HubOption> options) {
  std::shared_ptr<Hub> hub(new Hub());
  for (auto& o : options) o(*hub);
  if (hub->capacity_ < 0) hub->capacity_ = 0;
  if (setting && setting->receive_original_dest_address) hub->recv_orig_dest_ = true;

  // Address text puts an IPv6 address in square brackets already.
  std::string address = ip.String() + ":" + port.String();
  auto conn =
      co_await transport::EffectiveListener().ListenPacket(ctx, "udp", address, setting.get());
  if (!conn) co_return Err(conn.error());
  auto sock = std::dynamic_pointer_cast<transport::PacketSocketConn>(*conn);
  if (!sock) {
    (*conn)->Close();
    co_return Err(errors::New("the UDP hub needs a plain UDP socket"));
  }
  auto state = std::make_shared<detail::HubState>();
  state->conn = std::move(sock);
  state->capacity = hub->capacity_;
  state->recv_orig_dest = hub->recv_orig_dest_;
  state->fd = state->conn->socket().native_handle();
  // Transparent proxying reads the original destination instead; its answers take other paths.
  if (!state->recv_orig_dest) state->arrivals = ReportArrivals(state->fd);
  boost::system::error_code ec;
  auto local = state->conn->socket().local_endpoint(ec);
  if (!ec) state->addr = net::DestinationFromEndpoint(local);
  hub->state_ = state;
  auto ex = co_await asio::this_coro::executor;
  // The task keeps the state alive through the lambda that Spawn holds.
  task::Spawn(
      ex, [state]() -> asio::awaitable<void> { co_await ReadLoop(state); }, "udp hub");
  co_return hub;
}

}  // namespace quarl::udp
