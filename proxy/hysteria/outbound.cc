#include "proxy/hysteria/outbound.h"

#include <openssl/x509.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <functional>
#include <utility>
#include <vector>

#include "common/buf/reader.h"
#include "common/buf/rw.h"
#include "common/clock/clock.h"
#include "common/log/log.h"
#include "common/task/task.h"
#include "hysteria/core/hysteria2/client.h"
#include "hysteria/core/hysteria2/quic_session.h"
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

 private:
  std::shared_ptr<hysteria2::UDPConn> c_;
  asio::any_io_executor loop_;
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
    std::function<asio::awaitable<Error>()> back = [pool, lease]() -> asio::awaitable<Error> {
      lease->conn->Close();
      pool->GiveBack(lease->entry);
      co_return Error{};
    };
    co_await OnLoop(loop, std::move(back));
    co_return errors::New("failed to dial: UDP flows over streams are not relayed");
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
