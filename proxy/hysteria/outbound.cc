#include "proxy/hysteria/outbound.h"

#include <openssl/x509.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <fmt/ranges.h>

#include <functional>
#include <utility>
#include <vector>

#include "common/buf/reader.h"
#include "common/buf/rw.h"
#include "common/clock/clock.h"
#include "common/log/log.h"
#include "common/rand/rand.h"
#include "common/task/task.h"
#include "hysteria/core/hysteria2/client.h"
#include "hysteria/core/hysteria2/quic_session.h"
#include "hysteria/extras/realm/discover.h"
#include "hysteria/extras/realm/http_transport.h"
#include "hysteria/extras/realm/punch.h"
#include "i/dns.h"
#include "i/user.h"
#include "proxy/relay.h"
#include "transport/domain/domain.h"
#include "transport/security/tls/config.h"
#include "transport/security/tls13/config.h"

namespace quarl::hysteria {
namespace asio = boost::asio;
namespace ep = quic::endpoint;

asio::awaitable<Result<size_t>> ActivityConn::ReadFrom(quic::wire::MutableBytes buf,
                                                       ep::PeerAddress& from) {
  auto n = co_await inner_->ReadFrom(buf, from);
  if (n) last_read_->store(clock::UnixSeconds());
  co_return n;
}

asio::awaitable<Result<size_t>> ActivityConn::ReadBatch(
    std::span<const quic::wire::MutableBytes> bufs, std::span<size_t> lens,
    std::span<ep::PeerAddress> from) {
  auto n = co_await inner_->ReadBatch(bufs, lens, from);
  if (n) last_read_->store(clock::UnixSeconds());
  co_return n;
}

namespace {

// Runs `fn` on `loop`: inline when the caller is there already, else as a task there whose end
// resumes the caller on its own loop.
template <class T>
asio::awaitable<T> OnLoop(const asio::any_io_executor& loop,
                          std::function<asio::awaitable<T>()> fn) {
  auto here = co_await asio::this_coro::executor;
  if (here == loop) co_return co_await fn();
  co_return co_await asio::co_spawn(loop, std::move(fn), asio::use_awaitable);
}

// A UDP session of a pooled connection used from another loop, as packets: each receive and send
// runs on the pool's loop. The relay reads from one task and writes from another, as the session
// asks.
class LoopUDPConn final : public udp::PacketReaderWriter {
 public:
  LoopUDPConn(std::shared_ptr<hysteria2::UDPConn> c, asio::any_io_executor loop)
      : c_(std::move(c)), loop_(std::move(loop)) {}

  asio::awaitable<Result<udp::Packet>> ReadPacket() override {
    std::function<asio::awaitable<Result<hysteria2::UDPReceived>>()> op = [c = c_] {
      return c->Receive();
    };
    auto got = co_await OnLoop(loop_, std::move(op));
    if (!got) co_return Err(got.error());
    auto from = net::ParseDestination(got->addr);
    if (!from)
      co_return Err(
          errors::Wrap("failed to read UDP: bad address from the server: {}", from.error()));
    udp::Packet p;
    p.source = *from;
    p.source.network = net::Network::UDP;
    p.payload = buf::Buffer::NewForMinWritable(int32_t(got->payload.size()));
    p.payload.Write(std::as_bytes(std::span(got->payload)));
    co_return p;
  }

  asio::awaitable<Error> WritePacket(udp::Packet p) override {
    auto bytes = p.payload.Bytes();
    std::vector<uint8_t> payload(reinterpret_cast<const uint8_t*>(bytes.data()),
                                 reinterpret_cast<const uint8_t*>(bytes.data()) + bytes.size());
    std::string addr = p.target.NetAddr();
    std::function<asio::awaitable<Error>()> op =
        [c = c_, payload = std::move(payload), addr = std::move(addr)]() -> asio::awaitable<Error> {
      co_return c->Send(payload, addr);
    };
    co_return co_await OnLoop(loop_, std::move(op));
  }

  // Ends the session; a pending receive ends with errors::Eof().
  asio::awaitable<Error> Close() {
    std::function<asio::awaitable<Error>()> op = [c = c_]() -> asio::awaitable<Error> {
      co_return c->Close();
    };
    co_return co_await OnLoop(loop_, std::move(op));
  }

 private:
  std::shared_ptr<hysteria2::UDPConn> c_;
  asio::any_io_executor loop_;
};

// A UDP flow handed over as a stream (a port-forward's datagrams: one datagram a buffer, every one
// to the flow's destination) over a UDP session, as the relay's server side.
class UDPFlowReader final : public buf::Reader {
 public:
  explicit UDPFlowReader(LoopUDPConn& c) : c_(c) {}
  asio::awaitable<Result<buf::MultiBuffer>> ReadMultiBuffer() override {
    auto p = co_await c_.ReadPacket();
    if (!p) co_return Err(p.error());
    co_return buf::MultiBuffer(std::move(p->payload));
  }

 private:
  LoopUDPConn& c_;
};

class UDPFlowWriter final : public buf::Writer {
 public:
  UDPFlowWriter(LoopUDPConn& c, net::Destination dst) : c_(c), dst_(std::move(dst)) {}
  asio::awaitable<Error> WriteMultiBuffer(buf::MultiBuffer mb) override {
    for (buf::Buffer& b : mb) {
      if (b.IsEmpty()) continue;
      udp::Packet p;
      p.target = dst_;
      p.payload = std::move(b);
      if (Error e = co_await c_.WritePacket(std::move(p))) {
        mb.Release();
        co_return e;
      }
    }
    mb.Release();
    co_return Error();
  }
  // Datagrams have no half close: the user's side is done with the flow, and the session's end
  // ends the wait for replies.
  asio::awaitable<Error> CloseWrite() override { co_return co_await c_.Close(); }

 private:
  LoopUDPConn& c_;
  const net::Destination dst_;
};

// A stream of a pooled connection used from another loop: every operation runs on the pool's.
class LoopConn final : public buf::Conn {
 public:
  LoopConn(std::shared_ptr<hysteria2::TCPConn> c, asio::any_io_executor loop)
      : c_(std::move(c)), loop_(std::move(loop)) {}

  asio::awaitable<Result<size_t>> Read(std::span<std::byte> dst) override {
    std::function<asio::awaitable<Result<size_t>>()> op = [c = c_, dst] { return c->Read(dst); };
    co_return co_await OnLoop(loop_, std::move(op));
  }
  asio::awaitable<Result<size_t>> Write(std::span<const std::byte> src) override {
    std::function<asio::awaitable<Result<size_t>>()> op = [c = c_, src] { return c->Write(src); };
    co_return co_await OnLoop(loop_, std::move(op));
  }
  asio::awaitable<Error> CloseWrite() override {
    std::function<asio::awaitable<Error>()> op = [c = c_] { return c->CloseWrite(); };
    co_return co_await OnLoop(loop_, std::move(op));
  }
  // Posted: the stream is the loop's, and nobody waits for a close.
  Error Close() override {
    asio::post(loop_, [c = c_] { c->Close(); });
    return {};
  }
  Error SetReadDeadline(clock::TimePoint t) override {
    asio::post(loop_, [c = c_, t] { c->SetReadDeadline(t); });
    return {};
  }
  Error SetWriteDeadline(clock::TimePoint t) override {
    asio::post(loop_, [c = c_, t] { c->SetWriteDeadline(t); });
    return {};
  }
  net::Destination LocalAddr() const override { return c_->LocalAddr(); }
  net::Destination RemoteAddr() const override { return c_->RemoteAddr(); }

 private:
  std::shared_ptr<hysteria2::TCPConn> c_;
  asio::any_io_executor loop_;
};

Result<std::shared_ptr<const tls13::ClientConfig>> TlsOf(const TlsSettings& t) {
  auto c = std::make_shared<tls13::ClientConfig>();
  c->quic = true;
  c->alpn = {"h3"};
  c->server_name = t.server_name;
  c->insecure_skip_verify = t.allow_insecure;
  // With a configuration list the server's name goes only inside the encrypted hello.
  c->ech_config_list.assign(t.ech_config.begin(), t.ech_config.end());
  if (!t.root_cas.empty()) {
    auto roots = tls::CertsToCertPool(t.root_cas);
    if (!roots) return Err(roots.error());
    c->roots = std::shared_ptr<X509_STORE>(*roots, X509_STORE_free);
  }
  return std::shared_ptr<const tls13::ClientConfig>(std::move(c));
}

}  // namespace

Result<std::shared_ptr<HysClient>> HysClient::New(OutboundSettings settings) {
  QUARL_ASSIGN_OR_RETURN(auto tls, TlsOf(settings.tls));
  return std::shared_ptr<HysClient>(new HysClient(std::move(settings), std::move(tls)));
}

HysClient::~HysClient() { Close(); }

void HysClient::Close() {
  std::shared_ptr<hysteria2::Pool> pool;
  {
    std::lock_guard lock(mu_);
    closed_ = true;
    pool = std::move(pool_);
  }
  if (pool) pool->Close();
}

std::shared_ptr<hysteria2::Pool> HysClient::PoolForTest() {
  std::lock_guard lock(mu_);
  return pool_;
}

std::shared_ptr<hysteria2::Pool> HysClient::PoolOn(const asio::any_io_executor& ex) {
  std::lock_guard lock(mu_);
  if (closed_) return nullptr;
  if (!pool_) {
    std::weak_ptr<HysClient> self = weak_from_this();
    pool_ = hysteria2::Pool::New(ex, [self](uint32_t id) { return MakeConnection(self, id); });
  }
  return pool_;
}

hysteria2::Config HysClient::ConnectionConfig() const {
  hysteria2::Config c;
  c.auth = s_.auth;
  c.quic.initial_stream_receive_window = s_.quic.initial_stream_receive_window;
  c.quic.max_stream_receive_window = s_.quic.max_stream_receive_window;
  c.quic.initial_connection_receive_window = s_.quic.initial_connection_receive_window;
  c.quic.max_connection_receive_window = s_.quic.max_connection_receive_window;
  c.quic.max_idle_timeout = s_.quic.max_idle_timeout;
  c.quic.keep_alive_period = s_.quic.keep_alive_period;
  c.quic.disable_path_mtu_discovery = s_.quic.disable_path_mtu_discovery;
  c.quic.disable_chrome_parrot = s_.quic.disable_chrome_parrot;
  c.bandwidth.max_tx = s_.max_tx;
  c.bandwidth.max_rx = s_.max_rx;
  c.fast_open = s_.fast_open;
  return c;
}

asio::awaitable<Result<hysteria2::Pool::Made>> HysClient::MakeConnection(std::weak_ptr<HysClient> w,
                                                                         uint32_t id) {
  auto self = w.lock();
  if (!self) co_return Err(hysteria2::ErrPoolClosed());
  if (!self->s_.realm.realm_addr.empty()) co_return co_await MakeRealmConnection(self, id);
  auto ex = co_await asio::this_coro::executor;
  const uint16_t port = self->s_.port_picker ? self->s_.port_picker->SelectPort() : 0;
  // A node name is resolved for every new connection: its addresses may have moved.
  std::vector<net::Address> ips;
  if (self->s_.address.IsDomain()) {
    Context none;
    std::string name(self->s_.address.Domain());
    ips =
        co_await domain::GetIPs(none, std::move(name), self->s_.domain_strategy, self->s_.resolver);
    if (ips.empty()) co_return Err(errors::New("failed to lookup server address"));
  } else {
    ips.push_back(self->s_.address);
  }
  Error last;
  for (const auto& ip : ips) {
    hysteria2::Config cfg = self->ConnectionConfig();
    cfg.server_addr = net::UDPDestination(ip, port).NetAddr();
    auto last_read = std::make_shared<std::atomic<int64_t>>(clock::UnixSeconds());
    hysteria2::QuicConnector::SocketWrap wrap =
        [last_read](std::shared_ptr<ep::PacketConn> pc) -> std::shared_ptr<ep::PacketConn> {
      return std::make_shared<ActivityConn>(std::move(pc), last_read);
    };
    hysteria2::QuicConnector connector(ex, self->tls_, self->s_.salamander_password,
                                       std::move(wrap));
    auto made = co_await hysteria2::Client::New(ex, cfg, connector);
    if (made) {
      // The controller's rate: 0 when BBR chooses, else what Brutal sends at.
      log::Debug("hys client created", log::F("id", id), log::F("server", cfg.server_addr),
                 log::F("udp", made->second.udp_enabled), log::F("tx", made->second.tx));
      co_return hysteria2::Pool::Made{std::move(made->first), std::move(last_read)};
    }
    last = made.error();
  }
  co_return Err(errors::Wrap("failed to create client: {}", last));
}

asio::awaitable<Result<hysteria2::Pool::Made>> HysClient::MakeRealmConnection(
    std::shared_ptr<HysClient> self, uint32_t id) {
  const RealmConfig& rc = self->s_.realm;
  auto addr = realm::ParseAddr(rc.realm_addr);
  if (!addr) co_return Err(errors::New("invalid realm address"));
  const uint32_t sid = rand::Uint32();
  log::Debug("realm client mode detected", log::F("sid", sid), log::F("realm", addr->realm_id),
             log::F("realmServer", addr->host_port), log::F("scheme", addr->rendezvous_scheme));
  QUARL_CO_ASSIGN_OR_RETURN(realm::IPMode mode, realm::ParseIPMode(rc.ip_mode));
  auto ex = co_await asio::this_coro::executor;
  ep::PeerAddress any = mode.family == realm::AddrFamily::kIPv4
                            ? ep::PeerAddress(asio::ip::address_v4::any(), 0)
                            : ep::PeerAddress(asio::ip::address_v6::any(), 0);
  QUARL_CO_ASSIGN_OR_RETURN(std::shared_ptr<ep::PacketConn> sock, ep::ListenUdp(ex, any));
  // Closed on every way out but success.
  struct CloseUnlessKept {
    std::shared_ptr<ep::PacketConn> sock;
    bool kept = false;
    ~CloseUnlessKept() {
      if (!kept) sock->Close();
    }
  } guard{sock};
  log::Debug("realm client UDP socket opened", log::F("realm", addr->realm_id),
             log::F("local", realm::AddrText(sock->LocalAddress())));

  std::vector<std::string> servers;
  if (auto it = addr->params.find("stun"); it != addr->params.end() && !it->second.empty()) {
    servers = it->second;
  } else if (!rc.stun_servers.empty()) {
    servers = rc.stun_servers;
  } else {
    servers = realm::BuiltInStunServers();
  }
  const auto started = clock::Now();
  Context ctx = context::Background();
  auto own = co_await realm::Discover(ctx, sock, servers, rc.stun_timeout, nullptr, mode.family);
  if (!own) co_return Err(errors::Wrap("failed to discover STUN servers: {}", own.error()));
  log::Debug(
      "realm client STUN discovery completed", log::F("realm", addr->realm_id),
      log::F("addresses", fmt::format("{}", fmt::join(realm::AddrTexts(*own), ","))),
      log::F(
          "duration",
          std::chrono::duration_cast<std::chrono::milliseconds>(clock::Now() - started).count()));
  QUARL_CO_ASSIGN_OR_RETURN(realm::PunchMetadata meta, realm::NewPunchMetadata());
  auto transport = self->s_.realm_transport ? self->s_.realm_transport
                                            : realm::NewDirectHttpTransport(rc.insecure);
  QUARL_CO_ASSIGN_OR_RETURN(realm::Client client, realm::Client::FromAddr(&*addr, transport));
  const std::string attempt = meta.nonce.substr(0, 8);
  log::Debug("realm client connect request started", log::F("realm", addr->realm_id),
             log::F("attempt", attempt));
  auto texts = realm::AddrTexts(*own);
  auto answer = co_await client.Connect(ctx, addr->realm_id, std::move(texts), meta);
  if (!answer) co_return Err(answer.error());
  QUARL_CO_ASSIGN_OR_RETURN(auto peers, realm::ParseAddrList(answer->addresses));
  log::Debug("realm client punch started", log::F("realm", addr->realm_id),
             log::F("attempt", attempt));
  realm::PunchMetadata theirs{answer->nonce, answer->obfs};
  realm::PunchConfig pc{rc.punch_timeout, {}, mode.family};
  auto punched = co_await realm::Punch(ctx, sock, *own, std::move(peers), theirs, pc);
  if (!punched) co_return Err(punched.error());
  log::Debug("realm client handing socket to QUIC", log::F("realm", addr->realm_id),
             log::F("peer", realm::AddrText(punched->peer_addr)));

  hysteria2::Config cfg = self->ConnectionConfig();
  cfg.server_addr = realm::AddrText(punched->peer_addr);
  auto last_read = std::make_shared<std::atomic<int64_t>>(clock::UnixSeconds());
  hysteria2::QuicConnector::SocketWrap wrap =
      [last_read](std::shared_ptr<ep::PacketConn> pc) -> std::shared_ptr<ep::PacketConn> {
    return std::make_shared<ActivityConn>(std::move(pc), last_read);
  };
  hysteria2::QuicConnector connector(ex, self->tls_, self->s_.salamander_password, std::move(wrap));
  // Salamander goes on only now: the punch ran on the plain socket.
  connector.UseSocket(sock);
  auto made = co_await hysteria2::Client::New(ex, cfg, connector);
  if (!made) co_return Err(errors::Wrap("failed to create realm client: {}", made.error()));
  guard.kept = true;
  log::Debug("hys client created", log::F("id", id), log::F("server", cfg.server_addr));
  co_return hysteria2::Pool::Made{std::move(made->first), std::move(last_read)};
}

asio::awaitable<Error> HysClient::HandleFlow(Context ctx, net::Destination dst, i::StreamPtr rw) {
  auto here = co_await asio::this_coro::executor;
  if (dst.network == net::Network::UDP) {
    if (s_.reject_quic && dst.port.Value() == 443) co_return ErrRejectQuic();
  }
  auto pool = PoolOn(task::SessionExecutor(here));
  if (!pool) co_return errors::Wrap("failed to dial: {}", hysteria2::ErrPoolClosed());
  const asio::any_io_executor loop = pool->Executor();
  if (dst.network == net::Network::UDP) {
    // UDP flows ride the connection's datagrams.
    std::function<asio::awaitable<Result<hysteria2::Lease<hysteria2::UDPConn>>>()> open = [pool] {
      return pool->UDP();
    };
    auto lease = co_await OnLoop(loop, std::move(open));
    if (!lease) co_return errors::Wrap("failed to dial: {}", lease.error());
    LoopUDPConn session(lease->conn, loop);
    UDPFlowReader reader(session);
    UDPFlowWriter writer(session, dst);
    Error err = co_await proxy::Relay(std::move(ctx), *rw, *rw, reader, writer);
    std::function<asio::awaitable<Error>()> back = [pool, lease]() -> asio::awaitable<Error> {
      lease->conn->Close();
      pool->GiveBack(lease->entry);
      co_return Error{};
    };
    co_await OnLoop(loop, std::move(back));
    co_return err;
  }
  std::function<asio::awaitable<Result<hysteria2::Lease<hysteria2::TCPConn>>>()> open =
      [pool, addr = dst.NetAddr()] { return pool->TCP(addr); };
  auto lease = co_await OnLoop(loop, std::move(open));
  if (!lease) co_return errors::Wrap("failed to dial: {}", lease.error());
  std::shared_ptr<buf::Conn> conn;
  if (here == loop) {
    conn = lease->conn;
  } else {
    conn = std::make_shared<LoopConn>(lease->conn, loop);
  }
  std::shared_ptr<buf::Reader> reader = buf::NewReader(conn);
  std::shared_ptr<buf::Writer> writer = buf::NewConnWriter(conn);
  Error err = co_await proxy::Relay(std::move(ctx), *rw, *rw, *reader, *writer);
  std::function<asio::awaitable<Error>()> back = [pool, lease]() -> asio::awaitable<Error> {
    lease->conn->Close();
    pool->GiveBack(lease->entry);
    co_return Error{};
  };
  co_await OnLoop(loop, std::move(back));
  co_return err;
}

asio::awaitable<Error> HysClient::HandlePacketConn(Context ctx, net::Destination,
                                                   i::PacketStreamPtr rw) {
  auto here = co_await asio::this_coro::executor;
  auto pool = PoolOn(task::SessionExecutor(here));
  if (!pool) co_return errors::Wrap("failed to dial UDP: {}", hysteria2::ErrPoolClosed());
  const asio::any_io_executor loop = pool->Executor();
  std::function<asio::awaitable<Result<hysteria2::Lease<hysteria2::UDPConn>>>()> open = [pool] {
    return pool->UDP();
  };
  auto lease = co_await OnLoop(loop, std::move(open));
  if (!lease) co_return errors::Wrap("failed to dial UDP: {}", lease.error());
  LoopUDPConn session(lease->conn, loop);
  Error err = co_await proxy::RelayUDPPacketConn(std::move(ctx), *rw, session);
  std::function<asio::awaitable<Error>()> back = [pool, lease]() -> asio::awaitable<Error> {
    lease->conn->Close();
    pool->GiveBack(lease->entry);
    co_return Error{};
  };
  co_await OnLoop(loop, std::move(back));
  co_return err;
}

}  // namespace quarl::hysteria
