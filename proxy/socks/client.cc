#include "proxy/socks/client.h"

#include <chrono>

#include "common/buf/reader.h"
#include "common/buf/rw.h"
#include "common/buf/writer.h"
#include "common/log/log.h"
#include "common/log/log_context.h"
#include "proxy/flow_conn.h"
#include "proxy/relay.h"
#include "proxy/server.h"
#include "proxy/socks/protocol.h"

namespace quarl::socks {

namespace asio = boost::asio;
using protocol::RequestCommand;

namespace {

constexpr clock::Duration kDefaultHandshakeTimeout = std::chrono::seconds(4);

const char kNoOutboundInfo[] = "socks.Client cannot process because there no outbound info in ctx";

// Each write is one datagram through the relay, addressed in its header to the request's target.
class UDPByteWriter final : public buf::ByteWriter {
 public:
  UDPByteWriter(protocol::RequestHeader request, std::shared_ptr<buf::ByteWriter> conn)
      : writer_(std::move(request), std::move(conn)) {}
  asio::awaitable<Result<size_t>> Write(std::span<const std::byte> src) override {
    return writer_.Write(src);
  }

 private:
  UDPWriter writer_;
};

// Packets through the relay: each read gives one datagram's payload with the address in its
// header as the source; each write goes to the packet's own target.
class RelayPacketConn final : public udp::UdpConn {
 public:
  RelayPacketConn(std::shared_ptr<buf::Conn> control, std::shared_ptr<buf::Conn> relay)
      : control_(std::move(control)), relay_(std::move(relay)), reader_(relay_) {}

  asio::awaitable<Result<udp::Packet>> ReadPacket() override { return reader_.ReadPacket(); }

  asio::awaitable<Error> WritePacket(udp::Packet p) override {
    auto enc = EncodeUDPPacketFromAddress(p.target, p.payload.Bytes());
    p.payload.Release();
    if (!enc) co_return enc.error();
    auto r = co_await relay_->Write(enc->Bytes());
    enc->Release();
    co_return ErrorOf(r);
  }

  // The control connection first: closing it ends the association at the server.
  Error Close() override {
    if (control_) control_->Close();
    return relay_->Close();
  }

 private:
  std::shared_ptr<buf::Conn> control_;
  std::shared_ptr<buf::Conn> relay_;
  UDPReader reader_;
};

// For the debug lines: nothing is asked of the socket while they are off.
std::string LocalAddrOf(const std::shared_ptr<buf::Conn>& conn) {
  if (!log::Enabled(log::Level::kDebug)) return "";
  return conn->LocalAddr().NetAddr();
}

// Closes a connection when the operation ends, on every path, unless released.
class CloseGuard {
 public:
  CloseGuard(std::shared_ptr<buf::Conn> conn, log::Logger logger, bool log_failure)
      : conn_(std::move(conn)), logger_(std::move(logger)), log_failure_(log_failure) {}
  ~CloseGuard() {
    if (!conn_) return;
    Error e = conn_->Close();
    if (e && log_failure_) logger_.Error("cannot close outbound conn", log::Err(e));
  }
  void Release() { conn_.reset(); }
  CloseGuard(const CloseGuard&) = delete;
  CloseGuard& operator=(const CloseGuard&) = delete;

 private:
  std::shared_ptr<buf::Conn> conn_;
  log::Logger logger_;
  bool log_failure_;
};

}  // namespace

protocol::RequestHeader Client::RequestFor(const net::Destination& dst) const {
  protocol::RequestHeader r;
  r.version = kSocks5Version;
  r.address = dst.address;
  r.port = dst.port;
  r.command = dst.network == net::Network::UDP ? RequestCommand::UDP : RequestCommand::TCP;
  return r;
}

// The UDP ASSOCIATE request carries the address the client will send its datagrams from. That
// socket is opened only after the reply, so the address is not known yet and the request holds
// zeros, as the SOCKS 5 standard asks; servers then admit the client's address as it shows up.
// Naming the server's own address here would bind the association to a source the client never
// uses, and servers such as dante drop every datagram.
protocol::RequestHeader Client::AssociateRequest() const {
  protocol::RequestHeader r;
  r.version = kSocks5Version;
  r.command = RequestCommand::UDP;
  r.address = net::Address::AnyIP();
  r.port = 0;
  return r;
}

asio::awaitable<Result<std::optional<net::Destination>>> Client::Handshake(
    const Context& ctx, protocol::RequestHeader request, buf::Conn& conn) const {
  if (!settings_.User.empty() || !settings_.Secret.empty()) {
    request.account = std::make_shared<User>(settings_.User, settings_.Secret);
  }
  const clock::Duration timeout =
      settings_.Policy ? settings_.Policy->HandshakeTimeout() : kDefaultHandshakeTimeout;
  if (timeout > clock::Duration::zero()) {
    if (Error e = conn.SetDeadline(clock::Now() + timeout)) {
      log::FromContext(ctx).Error("cannot set deadline on tcp conn", log::Err(e));
    }
  }
  auto relay = co_await ClientHandshake(request, conn, conn, settings_.DelayAuthWrite);
  if (!relay) {
    co_return Err(errors::Base("failed to establish connection to server", relay.error()));
  }
  if (request.command == RequestCommand::UDP && *relay) {
    const net::Address& a = (*relay)->address;
    if (a == net::Address::AnyIP() || a == net::Address::AnyIPv6()) {
      (*relay)->address = settings_.ServerDest.address;
    }
  }
  if (Error e = conn.SetDeadline(clock::TimePoint{})) {
    co_return Err(errors::Base("failed to clear deadline after handshake", e));
  }
  co_return std::move(*relay);
}

asio::awaitable<Error> Client::HandleFlow(Context ctx, net::Destination dst, i::StreamPtr rw) {
  auto logger = log::FromContext(ctx);
  auto dialed = co_await settings_.Dialer->Dial(ctx, settings_.ServerDest);
  if (!dialed) co_return errors::Wrap("cannot connected to a socks server, {}", dialed.error());
  std::shared_ptr<buf::Conn> conn = std::move(*dialed);
  logger.Debug("socks client dial ok", log::F("local addr", LocalAddrOf(conn)));
  CloseGuard guard(conn, logger, false);

  // A datagram target is named in each datagram's header, not in the association.
  const protocol::RequestHeader request = RequestFor(dst);
  const protocol::RequestHeader handshake =
      dst.network == net::Network::UDP ? AssociateRequest() : request;
  auto relay = co_await Handshake(ctx, handshake, *conn);
  if (!relay) co_return relay.error();

  if (dst.network == net::Network::TCP) {
    auto reader = buf::NewReader(conn);
    auto writer = buf::NewConnWriter(conn);
    co_return co_await proxy::Relay(ctx, *rw, *rw, *reader, *writer);
  }
  if (dst.network == net::Network::UDP) {
    if (!*relay) co_return errors::New("no UDP relay address in the server's reply");
    auto udp = co_await settings_.Dialer->Dial(ctx, **relay);
    if (!udp) co_return udp.error();
    std::shared_ptr<buf::Conn> uconn = std::move(*udp);
    logger.Debug("socks client dial ok", log::F("laddr", LocalAddrOf(uconn)));
    CloseGuard udp_guard(uconn, logger, false);
    UDPReader reader(uconn);
    buf::SequentialWriter writer(std::make_shared<UDPByteWriter>(request, uconn));
    co_return co_await proxy::Relay(ctx, *rw, *rw, reader, writer);
  }
  co_return Error();
}

asio::awaitable<Error> Client::HandlePacketConn(Context ctx, net::Destination dst,
                                                i::PacketStreamPtr rw) {
  if (!dst.IsValid()) co_return errors::New(kNoOutboundInfo);
  auto logger = log::FromContext(ctx);
  auto dialed = co_await settings_.Dialer->Dial(ctx, settings_.ServerDest);
  if (!dialed) co_return errors::Wrap("cannot connected to a socks server, {}", dialed.error());
  std::shared_ptr<buf::Conn> conn = std::move(*dialed);
  CloseGuard guard(conn, logger, true);

  auto relay = co_await Handshake(ctx, AssociateRequest(), *conn);
  if (!relay) co_return errors::Wrap("failed to handshke. {}", relay.error());
  if (!*relay) co_return errors::New("no UDP relay address in the server's reply");
  auto udp = co_await settings_.Dialer->Dial(ctx, **relay);
  if (!udp) co_return udp.error();
  std::shared_ptr<buf::Conn> uconn = std::move(*udp);
  logger.Debug("socks client dial ok", log::F("laddr", LocalAddrOf(uconn)));
  CloseGuard udp_guard(uconn, logger, false);
  // The guards close both connections; this one only moves packets.
  RelayPacketConn right(nullptr, uconn);
  co_return co_await proxy::RelayUDPPacketConn(ctx, *rw, right);
}

asio::awaitable<Result<std::shared_ptr<i::FlowConn>>> Client::ProxyDial(Context ctx,
                                                                        net::Destination dst,
                                                                        buf::MultiBuffer initial) {
  if (!dst.IsValid()) {
    initial.Release();
    co_return Err(errors::New(kNoOutboundInfo));
  }
  auto logger = log::FromContext(ctx);
  auto dialed = co_await settings_.Dialer->Dial(ctx, settings_.ServerDest);
  if (!dialed) {
    initial.Release();
    co_return Err(errors::Wrap("cannot connected to a socks server, {}", dialed.error()));
  }
  std::shared_ptr<buf::Conn> conn = std::move(*dialed);
  logger.Debug("socks client dial ok", log::F("laddr", LocalAddrOf(conn)));
  CloseGuard guard(conn, logger, false);

  // A datagram target is named in each datagram's header, not in the association.
  const protocol::RequestHeader request = RequestFor(dst);
  const protocol::RequestHeader handshake =
      dst.network == net::Network::UDP ? AssociateRequest() : request;
  auto relay = co_await Handshake(ctx, handshake, *conn);
  if (!relay) {
    initial.Release();
    co_return Err(relay.error());
  }

  std::shared_ptr<proxy::FlowConn> out;
  if (dst.network == net::Network::TCP) {
    out = std::make_shared<proxy::FlowConn>(buf::NewReader(conn), buf::NewConnWriter(conn), conn,
                                            [conn] { return conn->Close(); });
  } else if (dst.network == net::Network::UDP) {
    if (!*relay) {
      initial.Release();
      co_return Err(errors::New("no UDP relay address in the server's reply"));
    }
    auto udp = co_await settings_.Dialer->Dial(ctx, **relay);
    if (!udp) {
      initial.Release();
      co_return Err(udp.error());
    }
    std::shared_ptr<buf::Conn> uconn = std::move(*udp);
    logger.Debug("socks client dial ok", log::F("laddr", LocalAddrOf(uconn)));
    out = std::make_shared<proxy::FlowConn>(
        std::make_shared<UDPReader>(uconn),
        std::make_shared<buf::SequentialWriter>(std::make_shared<UDPByteWriter>(request, uconn)),
        uconn, [conn, uconn] {
          conn->Close();
          return uconn->Close();
        });
  } else {
    initial.Release();
    co_return Err(errors::New("invalid network type"));
  }
  // From here the connection closes the control connection (and the relay connection).
  guard.Release();
  if (!initial.IsEmpty()) {
    if (Error e = co_await out->WriteMultiBuffer(std::move(initial))) {
      out->Close();
      co_return Err(e);
    }
  }
  co_return std::shared_ptr<i::FlowConn>(std::move(out));
}

asio::awaitable<Result<std::shared_ptr<udp::UdpConn>>> Client::ListenPacket(Context ctx,
                                                                            net::Destination dst) {
  if (!dst.IsValid()) co_return Err(errors::New(kNoOutboundInfo));
  auto logger = log::FromContext(ctx);
  auto dialed = co_await settings_.Dialer->Dial(ctx, settings_.ServerDest);
  if (!dialed) {
    co_return Err(errors::Wrap("cannot connected to a socks server, {}", dialed.error()));
  }
  std::shared_ptr<buf::Conn> conn = std::move(*dialed);
  CloseGuard guard(conn, logger, false);
  auto relay = co_await Handshake(ctx, AssociateRequest(), *conn);
  if (!relay) co_return Err(errors::Wrap("failed to handshke. {}", relay.error()));
  if (!*relay) co_return Err(errors::New("no UDP relay address in the server's reply"));
  auto udp = co_await settings_.Dialer->Dial(ctx, **relay);
  if (!udp) co_return Err(udp.error());
  std::shared_ptr<buf::Conn> uconn = std::move(*udp);
  logger.Debug("socks client dial ok", log::F("laddr", LocalAddrOf(uconn)));
  guard.Release();
  co_return std::shared_ptr<udp::UdpConn>(std::make_shared<RelayPacketConn>(conn, uconn));
}

}  // namespace quarl::socks
