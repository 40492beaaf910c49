#include "proxy/freedom/freedom.h"

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ip/udp.hpp>

#include <sys/socket.h>

#include <cerrno>
#include <system_error>
#include <utility>

#include "common/buf/copy.h"
#include "common/buf/io.h"
#include "common/buf/reader.h"
#include "common/buf/rw.h"
#include "common/buf/socket_conn.h"
#include "common/buf/writer.h"
#include "common/context/wait.h"
#include "common/log/log.h"
#include "common/log/log_context.h"
#include "common/net/endpoint.h"
#include "common/udp/rw.h"
#include "proxy/relay.h"
#include "transport/socket_conns.h"

namespace quarl::freedom {

namespace asio = boost::asio;

namespace {

// The local address of a platform connection for the debug events; nothing is asked of the
// socket while they are off.
std::string LocalAddr(buf::Conn& conn) {
  if (!log::Enabled(log::Level::kDebug)) return {};
  return conn.LocalAddr().NetAddr();
}

std::string LocalAddr(udp::UdpConn& conn) {
  if (!log::Enabled(log::Level::kDebug)) return {};
  if (auto* pc = dynamic_cast<transport::PacketSocketConn*>(&conn)) {
    boost::system::error_code ec;
    auto ep = pc->socket().local_endpoint(ec);
    if (!ec) return net::DestinationFromEndpoint(ep).NetAddr();
  }
  return {};
}

// Sends the datagrams of an attached port on the flow's connected UDP socket, each told to the
// layers that watch the client's reads first, as a relay's read of them would be. It holds the
// socket and the client side (whose layers the stack points into) for as long as the port holds it.
class SocketSink final : public i::DatagramSink {
 public:
  SocketSink(std::shared_ptr<buf::Conn> conn, transport::UdpSocketConn& socket, i::StreamPtr rw,
             const i::DatagramPortStack& stack)
      : conn_(std::move(conn)), socket_(socket), rw_(std::move(rw)), stack_(stack) {}

  Error SendDatagram(buf::Buffer b) override {
    if (failed_) return failed_;  // the buffer goes with `b`
    if (!stack_.read_watchers.empty()) {
      const Result<buf::MultiBuffer> read(buf::MultiBuffer(std::move(b)));
      stack_.TellRead(read);
      return Send(*read->begin());
    }
    return Send(b);
  }

  // The error that ended the sending, or none.
  const Error& Failed() const { return failed_; }

 private:
  Error Send(const buf::Buffer& b) {
    const auto bytes = b.Bytes();
    for (;;) {
      ssize_t n = ::send(socket_.socket().native_handle(), bytes.data(), bytes.size(),
                         MSG_DONTWAIT | MSG_NOSIGNAL);
      if (n >= 0) return Error();
      const int e = errno;
      if (e == EINTR) continue;
      // A full socket buffer drops the datagram, as the dispatcher's full link does.
      if (e == EAGAIN || e == EWOULDBLOCK || e == ENOBUFS) return Error();
      if (e == EMSGSIZE) {
        // Cutting it would hand the peer a different datagram; failing would end the whole flow.
        udp::CountOversizeDropped();
        return Error();
      }
      failed_ = errors::New(std::system_category().message(e));
      // The reply reader waits on the socket: closing it ends the session with this error.
      conn_->Close();
      return failed_;
    }
  }

  const std::shared_ptr<buf::Conn> conn_;
  transport::UdpSocketConn& socket_;  // what conn_ is
  const i::StreamPtr rw_;
  const i::DatagramPortStack stack_;
  Error failed_;
};

// A UDP flow whose client side is a datagram port, carried without a relay: the askers' datagrams
// leave through the sink as they are written and this one loop hands each reply to the port. It
// ends as the relay would: with the sending's error, with ctx's end, or with the socket's read
// error, each in the relay's form.
asio::awaitable<Error> ServeDatagrams(Context ctx, const i::DatagramPortStack& stack,
                                      std::shared_ptr<SocketSink> sink,
                                      std::shared_ptr<buf::Conn> conn,
                                      transport::UdpSocketConn& socket, buf::MultiBuffer queued) {
  i::DatagramPort& port = *stack.port;
  for (auto& b : queued) {
    if (!b.IsEmpty()) sink->SendDatagram(std::move(b));
  }
  queued.Release();
  const asio::any_io_executor ex = co_await asio::this_coro::executor;
  // The pending read ends when the socket closes, on this loop.
  context::AfterFuncHandle on_end = context::AfterFunc(ctx, ex, [conn] { conn->Close(); });
  Error err;
  // The replies queued on the socket, taken in one system call and handed over together; after a
  // batch that emptied the kernel's queue the next one waits before it reads.
  std::vector<udp::Received> batch;
  bool drained = false;
  for (;;) {
    if (sink->Failed() || ctx.Done()) break;
    batch.clear();
    boost::system::error_code ec = co_await udp::ReceiveDatagrams(socket.socket(), batch, drained);
    if (sink->Failed() || ctx.Done()) break;
    if (ec) {
      Error cause = ec == asio::error::operation_aborted || ec == asio::error::bad_descriptor
                        ? buf::ErrNetClosing()
                        : errors::New(ec.message());
      err =
          errors::RightToLeftError.Wrap(buf::NewReadError(std::move(cause)), "relay rightToLeft: ");
      break;
    }
    drained = batch.size() < udp::kMaxBatch;
    buf::MultiBuffer replies;
    for (auto& d : batch) {
      if (!d.payload.IsEmpty()) replies.PushBack(std::move(d.payload));
    }
    if (replies.IsEmpty()) continue;
    stack.TellWrite(replies);
    port.Deliver(std::move(replies));
  }
  on_end.Stop();
  port.Detach();
  if (const Error& failed = sink->Failed()) {
    co_return errors::LeftToRightError.Wrap(buf::NewWriteError(failed), "relay leftToRight: ");
  }
  if (ctx.Done()) co_return errors::Wrap("{}:{}", ctx.Err(), ctx.Cause());
  co_return err;
}

}  // namespace

FreedomHandler::FreedomHandler(std::string tag, std::shared_ptr<i::Dialer> dialer,
                               std::shared_ptr<i::PacketListener> packet_listener,
                               std::shared_ptr<i::IPResolver> dns)
    : tag_(std::move(tag)),
      dialer_(std::move(dialer)),
      packet_listener_(std::move(packet_listener)),
      dns_(std::move(dns)) {}

asio::awaitable<Error> FreedomHandler::HandleFlow(Context ctx, net::Destination dst,
                                                  i::StreamPtr rw) {
  if (!dst.IsValid()) co_return errors::New("freedom.Client does not know the request destination");
  auto conn = co_await dialer_->Dial(ctx, dst);
  if (!conn)
    co_return errors::Wrap("failed to open connection to {}, {}", dst.NetAddr(), conn.error());
  std::shared_ptr<buf::Conn> c = std::move(*conn);
  if (log::Enabled(log::Level::kDebug)) {
    log::FromContext(ctx).Debug("freedom.Client: dial ok", log::F("local addr", LocalAddr(*c)));
  }
  // A connected UDP socket under a client side that takes datagrams past the stream needs no
  // relay. Any other dial (a transport, a proxy chain) keeps the stream. Only a datagram
  // destination is dialled as a UDP socket, so a stream's dial is not asked.
  auto* socket =
      dst.network == net::Network::UDP ? dynamic_cast<transport::UdpSocketConn*>(c.get()) : nullptr;
  if (socket) {
    i::DatagramPortStack stack = i::FindDatagramPort(*rw);
    if (stack.port) {
      auto sink = std::make_shared<SocketSink>(c, *socket, rw, stack);
      auto queued = co_await stack.port->Attach(sink);
      if (queued) {
        Error err = co_await ServeDatagrams(std::move(ctx), stack, std::move(sink), c, *socket,
                                            std::move(*queued));
        c->Close();
        co_return err;
      }
    }
  }
  std::shared_ptr<buf::Reader> conn_reader = buf::NewReader(c);
  std::shared_ptr<buf::Writer> conn_writer = buf::NewConnWriter(c);
  Error err = co_await proxy::Relay(std::move(ctx), *rw, *rw, *conn_reader, *conn_writer);
  c->Close();
  co_return err;
}

asio::awaitable<Error> FreedomHandler::HandlePacketConn(Context ctx, net::Destination dst,
                                                        i::PacketStreamPtr rw) {
  // An unconnected socket: every packet names its own target, and replies from any address reach
  // the session.
  std::string network(dst.ToUdpNetwork());
  auto pc = co_await packet_listener_->ListenPacket(ctx, std::move(network), std::string());
  if (!pc) co_return errors::Wrap("failed to dial packet conn: {}", pc.error());
  std::shared_ptr<udp::UdpConn> socket = std::move(*pc);
  log::FromContext(ctx).Debug("freedom listen pc succ", log::F("local addr", LocalAddr(*socket)));
  auto conn = std::make_shared<DomainToIpPacketConn>(socket, dns_, ctx);
  Error err = co_await proxy::RelayUDPPacketConn(std::move(ctx), *rw, *conn);
  socket->Close();
  co_return err;
}

asio::awaitable<Result<std::shared_ptr<udp::UdpConn>>> FreedomHandler::OpenICMP(
    Context ctx, net::Destination dst) {
  if (!dst.IsValid()) co_return Err(errors::New("freedom: invalid icmp destination"));
  std::string network;
  std::string local;
  if (dst.address.IsIPv4()) {
    network = "ip4:icmp";
    local = "0.0.0.0";
  } else if (dst.address.IsIPv6()) {
    network = "ip6:ipv6-icmp";
    local = "::";
  } else {
    co_return Err(errors::New("freedom: icmp requires ip destination"));
  }
  auto c =
      co_await packet_listener_->ListenPacket(std::move(ctx), std::move(network), std::move(local));
  if (!c) co_return Err(errors::Wrap("freedom listen icmp: {}", c.error()));
  co_return std::move(*c);
}

asio::awaitable<Error> DomainToIpPacketConn::WritePacket(udp::Packet p) {
  if (p.target.address.IsDomain()) {
    auto ip = co_await Resolve(p.target.address);
    if (!ip) co_return ip.error();  // the packet and its payload go with this frame
    p.target.address = std::move(*ip);
  }
  co_return co_await conn_->WritePacket(std::move(p));
}

asio::awaitable<Result<net::Address>> DomainToIpPacketConn::Resolve(const net::Address& domain) {
  if (auto it = domain_to_ip_.find(domain); it != domain_to_ip_.end()) co_return it->second;
  const std::string name(domain.Domain());
  if (!dns_) {
    co_return Err(errors::Wrap("failed to resolve domain {}, {}", name,
                               errors::New("no resolver for domain targets")));
  }
  net::Address ip;
  auto v4 = co_await dns_->LookupIPv4(ctx_, name);
  if (!v4) co_return Err(errors::Wrap("failed to resolve domain {}, {}", name, v4.error()));
  if (!v4->empty()) {
    ip = v4->front();
  } else {
    auto v6 = co_await dns_->LookupIPv6(ctx_, name);
    if (!v6) co_return Err(errors::Wrap("failed to resolve domain {}, {}", name, v6.error()));
    if (v6->empty()) co_return Err(errors::New("no ip found for domain " + name));
    ip = v6->front();
  }
  domain_to_ip_.emplace(domain, ip);
  co_return ip;
}

}  // namespace quarl::freedom
