#include "proxy/wireguard/bind.h"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/dispatch.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <sys/socket.h>

#include <charconv>
#include <cstring>

#include "common/buf/io.h"
#include "common/sync/wait_queue.h"
#include "common/task/task.h"
#include "transport/socket_conns.h"

namespace quarl::wireguard {

namespace asio = boost::asio;

const Error& ErrChannelClosed() {
  static const Error e = errors::New("channel closed");
  return e;
}

std::vector<uint8_t> NetEndpoint::DstToBytes() const {
  auto ip = dst_.address.IP();
  std::vector<uint8_t> out(ip.begin(), ip.end());
  const uint16_t port = dst_.port.Value();
  out.push_back(static_cast<uint8_t>(port & 0xff));
  out.push_back(static_cast<uint8_t>(port >> 8));
  return out;
}

void WriteReserved(std::span<uint8_t> m, std::span<const uint8_t> reserved) {
  if (m.size() > 3 && reserved.size() == 3) std::memcpy(m.data() + 1, reserved.data(), 3);
}

void ClearReserved(std::span<uint8_t> m) {
  if (m.size() > 3) std::memset(m.data() + 1, 0, 3);
}

// What a connection reader got: a datagram, or the error that ended its connection.
struct Arrival {
  buf::Buffer buff;
  std::shared_ptr<Endpoint> endpoint;
  Error err;
};

// Datagrams read ahead of the receive functions, so that a burst from a peer leaves the socket's
// buffer at once rather than one round of the loop per datagram; the readers stop reading when
// this many wait, and the kernel's buffer holds the rest.
constexpr size_t kReadAhead = 256;

namespace {

// The datagram socket a dialled connection reads and writes directly; -1 when another layer
// stands in between (a connection through another outbound), whose buffers are not the bind's.
int SocketOf(buf::Conn& conn) {
  if (auto* udp = dynamic_cast<transport::UdpSocketConn*>(&conn)) {
    return udp->socket().native_handle();
  }
  if (auto* k = conn.Kernel()) return k->NativeHandle();
  return -1;
}

}  // namespace

struct NetBindClient::ReadQueue {
  sync::WaitQueue wq;  // its lock guards the fields below
  std::deque<Arrival> ready;
  bool closed = false;
};

NetBindClient::NetBindClient(std::shared_ptr<i::IPResolver> dns, domain::DomainStrategy strategy,
                             int workers, Context ctx, std::shared_ptr<i::Dialer> dialer,
                             std::string reserved, asio::any_io_executor loop)
    : dns_(std::move(dns)),
      strategy_(strategy),
      workers_(workers),
      ctx_(std::move(ctx)),
      dialer_(std::move(dialer)),
      reserved_(std::move(reserved)),
      loop_(std::move(loop)) {}

NetBindClient::~NetBindClient() { CloseOnLoop(); }

std::vector<NetBindClient::ReceiveFunc> NetBindClient::Open(uint16_t port, uint16_t* actual) {
  auto q = std::make_shared<ReadQueue>();
  queue_ = q;
  if (actual) *actual = port;
  ReceiveFunc fn = [q](std::span<uint8_t> out) -> asio::awaitable<Result<Received>> {
    auto ready = [q] { return !q->ready.empty() || q->closed; };
    for (;;) {
      {
        std::lock_guard lock(q->wq.Mutex());
        if (q->closed) co_return Err(ErrChannelClosed());
        if (!q->ready.empty()) {
          Arrival a = std::move(q->ready.front());
          q->ready.pop_front();
          q->wq.WakeAll();  // a reader may read again
          if (a.err) co_return Err(a.err);
          auto bytes = a.buff.Bytes();
          const size_t n = std::min(bytes.size(), out.size());
          std::memcpy(out.data(), bytes.data(), n);
          co_return Received{n, a.endpoint};
        }
      }
      auto [ec] = co_await q->wq.AsyncWait(ready, asio::as_tuple(asio::use_awaitable));
      if (ec) co_return Err(ErrChannelClosed());
    }
  };
  const int n = workers_ <= 0 ? 1 : workers_;
  return std::vector<ReceiveFunc>(static_cast<size_t>(n), fn);
}

Error NetBindClient::Close() {
  asio::dispatch(loop_, [self = shared_from_this()] { self->CloseOnLoop(); });
  return {};
}

void NetBindClient::CloseOnLoop() {
  if (queue_) {
    std::lock_guard lock(queue_->wq.Mutex());
    queue_->closed = true;
    queue_->wq.WakeAll();
  }
  queue_.reset();
  // Readers holding a request end with it once their connection is closed.
  for (auto& w : endpoints_) {
    if (auto ep = w.lock()) {
      if (ep->conn_) {
        ep->conn_->Close();
        ep->conn_.reset();
      }
    }
  }
  endpoints_.clear();
}

asio::awaitable<Result<std::shared_ptr<Endpoint>>> NetBindClient::ParseEndpoint(std::string text) {
  auto hp = net::SplitHostPort(text);
  if (!hp) co_return Err(hp.error());
  std::string host(hp->first);
  std::string_view port_text = hp->second;
  int port = 0;
  auto [end, ec] = std::from_chars(port_text.data(), port_text.data() + port_text.size(), port);
  if (ec != std::errc() || end != port_text.data() + port_text.size() || port < 0 || port > 65535) {
    co_return Err(
        errors::New(fmt::format("strconv.Atoi: parsing \"{}\": invalid syntax", port_text)));
  }
  net::Address ip = net::ParseIPFromString(host);
  if (!ip) {
    auto ips = co_await domain::GetIPs(context::Background(), host, strategy_, dns_);
    if (ips.empty()) co_return Err(errors::New("empty response"));
    ip = ips.front();
  }
  net::Destination dst{ip, net::Port(static_cast<uint16_t>(port)), net::Network::UDP};
  co_return std::shared_ptr<Endpoint>(std::make_shared<NetEndpoint>(dst));
}

asio::awaitable<Error> NetBindClient::ConnectTo(std::shared_ptr<NetEndpoint> ep) {
  auto conn = co_await dialer_->Dial(ctx_, ep->dst_);
  if (!conn) co_return conn.error();
  if (!queue_) {
    (*conn)->Close();
    co_return ErrChannelClosed();
  }
  const int fd = SocketOf(**conn);
  if (fd >= 0) {
    // A tunnel's peer sends a whole TCP window in one burst; the default buffer of a datagram
    // socket holds a fraction of it, and every datagram it drops costs the stream inside a
    // retransmission (on a busy machine, a loss so heavy that the stream stalls). As large as the
    // system lets this process make it.
    const int size = kPeerSocketBuffer;
    if (setsockopt(fd, SOL_SOCKET, SO_RCVBUFFORCE, &size, sizeof size) != 0) {
      setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &size, sizeof size);
    }
    if (setsockopt(fd, SOL_SOCKET, SO_SNDBUFFORCE, &size, sizeof size) != 0) {
      setsockopt(fd, SOL_SOCKET, SO_SNDBUF, &size, sizeof size);
    }
  }
  ep->conn_ = *conn;
  endpoints_.push_back(ep);
  task::Spawn(loop_, ReadConn(queue_, ep, *conn), "wireguard bind reader");
  co_return Error();
}

asio::awaitable<void> NetBindClient::ReadConn(std::shared_ptr<ReadQueue> q,
                                              std::shared_ptr<NetEndpoint> ep,
                                              std::shared_ptr<buf::Conn> conn) {
  auto room = [q] { return q->ready.size() < kReadAhead || q->closed; };
  for (;;) {
    bool wait = false;
    {
      std::lock_guard lock(q->wq.Mutex());
      if (q->closed) co_return;
      wait = !room();
    }
    if (wait) {
      auto [ec] = co_await q->wq.AsyncWait(room, asio::as_tuple(asio::use_awaitable));
      if (ec) co_return;
      continue;
    }
    Arrival a;
    a.buff = buf::Buffer::New();
    auto space = a.buff.Extend(a.buff.Available());
    auto n = co_await conn->Read(space);
    std::lock_guard lock(q->wq.Mutex());
    if (q->closed) co_return;
    if (n) {
      a.buff.Truncate(static_cast<int32_t>(*n));
      auto bytes = a.buff.Bytes();
      ClearReserved({reinterpret_cast<uint8_t*>(bytes.data()), bytes.size()});
      a.endpoint = ep;
    } else {
      a.buff.Release();
      a.err = n.error();
    }
    q->ready.push_back(std::move(a));
    q->wq.WakeAll();
    if (!n) {
      // The next Send dials again.
      if (ep->conn_ == conn) ep->conn_.reset();
      co_return;
    }
  }
}

asio::awaitable<Error> NetBindClient::Send(std::vector<std::span<uint8_t>> buffers,
                                           std::shared_ptr<Endpoint> endpoint) {
  auto ep = std::dynamic_pointer_cast<NetEndpoint>(endpoint);
  if (!ep) co_return errors::New("endpoint type does not correspond with bind type");
  if (!ep->conn_) {
    if (Error err = co_await ConnectTo(ep)) co_return err;
  }
  auto conn = ep->conn_;
  const auto reserved =
      std::span(reinterpret_cast<const uint8_t*>(reserved_.data()), reserved_.size());
  for (auto b : buffers) {
    WriteReserved(b, reserved);
    auto w = co_await conn->Write(std::as_bytes(b));
    if (!w) co_return w.error();
  }
  co_return Error();
}

}  // namespace quarl::wireguard
