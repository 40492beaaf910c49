#include "proxy/hysteria/inbound.h"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/use_future.hpp>

#include <fmt/format.h>

#include <future>
#include <thread>

#include "common/clock/timer.h"
#include "common/log/log.h"
#include "common/net/endpoint.h"
#include "hysteria/extras/obfs/salamander.h"
#include "hysteria/extras/realm/backoff.h"
#include "hysteria/extras/realm/server_runtime.h"
#include "i/user.h"
#include "proxy/hysteria/rates.h"
#include "transport/quic/endpoint/driver.h"
#include "transport/security/tls/config.h"
#include "transport/security/tls13/server_handshake.h"

namespace quarl::hysteria {

namespace asio = boost::asio;
namespace ep = quic::endpoint;
namespace hs = hysteria2::server;
using namespace asio::experimental::awaitable_operators;

namespace {

// A socket that counts what it sends to each user's client.
class StatsPacketConn final : public ep::PacketConn {
 public:
  StatsPacketConn(std::shared_ptr<ep::PacketConn> inner, std::weak_ptr<Inbound> in)
      : inner_(std::move(inner)), in_(std::move(in)) {}
  asio::awaitable<Result<size_t>> ReadFrom(quic::wire::MutableBytes buf,
                                           ep::PeerAddress& from) override {
    co_return co_await inner_->ReadFrom(buf, from);
  }
  asio::awaitable<Result<size_t>> ReadBatch(std::span<const quic::wire::MutableBytes> bufs,
                                            std::span<size_t> lens,
                                            std::span<ep::PeerAddress> from) override {
    co_return co_await inner_->ReadBatch(bufs, lens, from);
  }
  asio::awaitable<Error> WriteTo(quic::wire::Bytes data, const ep::PeerAddress& to) override {
    Error e = co_await inner_->WriteTo(data, to);
    if (!e) {
      if (auto in = in_.lock()) in->CountSent(net::DestinationFromEndpoint(to), data.size());
    }
    co_return e;
  }
  void Close() override { inner_->Close(); }
  ep::PeerAddress LocalAddress() const override { return inner_->LocalAddress(); }

 private:
  std::shared_ptr<ep::PacketConn> inner_;
  std::weak_ptr<Inbound> in_;
};

// A client's address as host and port; the client table's key too.
std::string ClientKey(const net::Destination& d) {
  net::Destination k = d;
  k.network = net::Network::UDP;
  return k.NetAddr();
}

Result<ep::PeerAddress> SocketAddress(const ListenAddress& l, uint16_t port) {
  boost::system::error_code ec;
  if (l.host.empty()) {
    // Every interface; "udp4" keeps to IPv4.
    if (l.network == "udp4") return ep::PeerAddress(asio::ip::address_v4::any(), port);
    return ep::PeerAddress(asio::ip::address_v6::any(), port);
  }
  std::string host = l.host;
  if (host == "localhost") host = l.network == "udp6" ? "::1" : "127.0.0.1";
  auto ip = asio::ip::make_address(host, ec);
  if (ec) {
    return Err(errors::New(fmt::format(
        "cannot listen on {}: the address must be an IP address or localhost", l.host)));
  }
  if ((l.network == "udp4" && !ip.is_v4()) || (l.network == "udp6" && !ip.is_v6())) {
    return Err(errors::New(fmt::format("cannot listen on {} over {}", l.host, l.network)));
  }
  return ep::PeerAddress(ip, port);
}

}  // namespace

std::vector<ListenAddress> ListenAddresses(const std::vector<std::string>& addresses,
                                           const std::vector<uint16_t>& ports) {
  std::vector<std::string> hosts = addresses;
  if (hosts.empty()) hosts.emplace_back();
  std::vector<ListenAddress> out;
  for (const std::string& a : hosts) {
    std::string network = "udp";
    std::string host = a;
    if (a.rfind("udp6:", 0) == 0) {
      network = "udp6";
      host = a.substr(5);
    } else if (a.rfind("udp4:", 0) == 0) {
      network = "udp4";
      host = a.substr(5);
    }
    for (uint16_t p : ports) {
      std::string h = host.find(':') != std::string::npos ? "[" + host + "]" : host;
      out.push_back(ListenAddress{network, host, h + ":" + std::to_string(p)});
    }
  }
  return out;
}

Result<hs::Config> ServerConfigOf(const kivo::proxy::hysteria::Hysteria2ServerConfig& s) {
  hs::Config c;
  const auto& q = s.quic();
  c.quic.initial_stream_receive_window = uint64_t(q.initial_stream_receive_window()) * kMiB;
  c.quic.max_stream_receive_window = uint64_t(q.max_stream_receive_window()) * kMiB;
  c.quic.initial_connection_receive_window = uint64_t(q.initial_connection_receive_window()) * kMiB;
  c.quic.max_connection_receive_window = uint64_t(q.max_connection_receive_window()) * kMiB;
  c.quic.max_idle_timeout = std::chrono::seconds(q.max_idle_timeout());
  c.quic.max_incoming_streams = int64_t(q.max_incoming_streams());
  c.quic.disable_path_mtu_discovery = q.disable_path_mtu_discovery();
  const auto& b = s.bandwidth();
  c.bandwidth.max_tx =
      b.max_tx_mbps() != 0 ? uint64_t(b.max_tx_mbps()) * kMbps : uint64_t(b.max_tx()) * kMiB;
  c.bandwidth.max_rx =
      b.max_rx_mbps() != 0 ? uint64_t(b.max_rx_mbps()) * kMbps : uint64_t(b.max_rx()) * kMiB;
  c.ignore_client_bandwidth = s.ignore_client_bandwidth();
  c.disable_udp = s.disable_udp();
  const auto& t = s.tls_config();
  if (t.certificates_size() > 0 || t.issue_cas_size() > 0) {
    QUARL_ASSIGN_OR_RETURN(auto tls, tls::GetTLSConfig(&t));
    QUARL_ASSIGN_OR_RETURN(auto server, tls13::ServerFromTLSConfig(tls));
    c.tls.get_certificate = server->get_certificate;
    c.tls.ech_keys = server->ech_keys;
    c.tls.ech_retry_configs = server->ech_retry_configs;
  }
  return c;
}

Inbound::~Inbound() { (void)Close(); }

Error Inbound::AddUser(std::shared_ptr<const i::User> user) {
  if (!user) return Error();
  std::unique_lock lock(users_mu_);
  users_[user->Secret()] = std::move(user);
  return Error();
}

Error Inbound::RemoveUser(std::shared_ptr<const i::User> user) {
  if (!user) return Error();
  std::unique_lock lock(users_mu_);
  users_.erase(user->Secret());
  return Error();
}

void Inbound::WithOnUnauthorizedRequest(std::shared_ptr<i::UnauthorizedReport> report) {
  std::unique_lock lock(users_mu_);
  report_ = std::move(report);
}

Error Inbound::Start() { return task::RunFromOutside(c_.ex, StartAsync()); }

asio::awaitable<Error> Inbound::StartAsync() {
  {
    std::unique_lock lock(users_mu_);
    if (!report_ && c_.on_unauthorized) report_ = c_.on_unauthorized;
  }
  {
    std::lock_guard lock(mu_);
    closed_ = false;
  }
  auto base = ServerConfigOf(c_.settings);
  if (!base) co_return base.error();
  std::string obfs;
  if (c_.settings.obfs().has_salamander()) obfs = c_.settings.obfs().salamander().password();
  if (!obfs.empty() && obfs.size() < 4) {
    co_return errors::New("failed to create obfuscator: password too short");
  }
  std::weak_ptr<Inbound> weak = weak_from_this();
  const std::string realm_text = !c_.realm_addr.empty() ? c_.realm_addr : c_.realm.realm_addr;
  if (!realm_text.empty()) {
    // Any text that is no realm address fails: an inbound that opens nothing would look started.
    auto parsed = realm::ParseAddr(realm_text);
    if (!parsed) co_return parsed.error();
    auto [ctx, cancel] = context::WithCancel(context::Background());
    {
      std::lock_guard lock(mu_);
      realm_cancel_ = cancel;
    }
    const task::Executor loop = task::SessionExecutor(c_.ex);
    task::Spawn(loop, RealmStartLoop(weak, ctx, realm_text, loop), "hysteria2-realm-start");
    co_return Error();
  }
  std::string announced;
  for (const ListenAddress& l : ListenAddresses(c_.addresses, c_.ports)) {
    if (std::string key = l.network + " " + l.host; key != announced) {
      log::Info(fmt::format("hysteria2 listen on {} network {}", l.host, l.network));
      announced = key;
    }
    const uint16_t port = uint16_t(std::stoul(l.address.substr(l.address.rfind(':') + 1)));
    auto at = SocketAddress(l, port);
    if (!at) co_return at.error();
    const task::Executor loop = task::SessionExecutor(c_.ex);
    auto pc = ep::ListenUdp(loop, *at, false, true, /*serving=*/true);
    if (!pc) co_return pc.error();
    std::shared_ptr<ep::PacketConn> sock = *pc;
    if (c_.stats_user) sock = std::make_shared<StatsPacketConn>(sock, weak);
    if (!obfs.empty()) {
      auto psk = std::span(reinterpret_cast<const uint8_t*>(obfs.data()), obfs.size());
      auto wrapped = obfs::WrapPacketConnSalamander(sock, psk);
      if (!wrapped) {
        sock->Close();
        co_return wrapped.error();
      }
      sock = *wrapped;
    }
    hs::Config cfg = *base;
    cfg.tag = c_.tag;
    cfg.conn = sock;
    cfg.outbound = c_.handler;
    auto self = shared_from_this();
    cfg.authenticator = self;
    cfg.event_logger = self;
    cfg.traffic_logger = self;
    cfg.base = c_.base;
    const net::Destination local = net::DestinationFromEndpoint(sock->LocalAddress());
    auto made_on = std::make_shared<std::thread::id>();
    auto make =
        [loop, made_on,
         cfg = std::move(cfg)]() mutable -> asio::awaitable<Result<std::shared_ptr<hs::Server>>> {
      *made_on = std::this_thread::get_id();
      co_return hs::NewServer(loop, std::move(cfg));
    };
    auto server = co_await asio::co_spawn(loop, std::move(make), asio::use_awaitable);
    if (!server) {
      sock->Close();
      co_return server.error();
    }
    {
      std::lock_guard lock(mu_);
      servers_.push_back(Running{*server, loop, local, *made_on});
    }
    auto serve = [s = *server]() -> asio::awaitable<void> {
      Error e = co_await s->Serve();
      if (e) log::Error("hysteria2 server serve error", log::Err(e));
    };
    task::Spawn(loop, std::move(serve), "hysteria2-serve");
  }
  co_return Error();
}

Error Inbound::Close() {
  std::vector<Running> all;
  std::vector<RealmRunning> runtimes;
  context::CancelFunc realm_cancel;
  {
    std::lock_guard lock(mu_);
    closed_ = true;
    all = std::move(servers_);
    servers_.clear();
    runtimes = std::move(realm_runtimes_);
    realm_runtimes_.clear();
    realm_cancel = realm_cancel_;
  }
  realm_cancel();
  // Each server belongs to its loop. A caller off the core waits for the sockets to go, as
  // task::RunFromOutside waits; on the core (or on the server's own thread) the close is only
  // posted.
  const bool may_wait = !task::OnCoreThread();
  std::vector<Error> errs;
  for (auto& r : all) {
    auto done = std::make_shared<std::promise<Error>>();
    auto closed = done->get_future();
    asio::post(r.loop, [s = r.server, done] { done->set_value(s->Close()); });
    if (!may_wait || std::this_thread::get_id() == r.thread) continue;
    if (Error e = closed.get()) errs.push_back(e);
  }
  // The runtimes after the servers: each deregisters its session once.
  for (auto& r : runtimes) {
    auto close = [rt = r.runtime]() -> asio::awaitable<Error> { co_return co_await rt->Close(); };
    auto done = asio::co_spawn(r.loop, std::move(close), asio::use_future);
    if (!may_wait || std::this_thread::get_id() == r.thread) continue;
    if (Error e = done.get()) errs.push_back(e);
  }
  return errors::Join(std::move(errs));
}

i::RealmStatus Inbound::GetRealmStatus() const {
  log::Debug("getting realm status");
  std::shared_ptr<realm::ServerRuntime> rt;
  {
    std::lock_guard lock(mu_);
    if (!realm_runtimes_.empty()) rt = realm_runtimes_.back().runtime;
  }
  if (!rt) {
    log::Debug("realm runtime is nil");
    return {};
  }
  i::RealmStatus st;
  st.active = rt->Registered();
  st.realm_id = rt->RealmID();
  st.public_addresses = rt->CurrentAddrs();
  std::set<realm::UdpAddr> connected;
  std::shared_lock lock(clients_mu_);
  log::Debug("src addr map length", log::F("peers", realm_sources_.size()));
  for (const auto& key : realm_sources_) {
    if (auto a = realm::ParseAddrText(key)) connected.insert(realm::Unmapped(*a));
  }
  st.peers = rt->ActivePunchedPeers(connected);
  return st;
}

asio::awaitable<void> Inbound::RealmStartLoop(std::weak_ptr<Inbound> weak, Context ctx,
                                              std::string realm_text, task::Executor loop) {
  realm::Backoff backoff;
  while (!ctx.Done()) {
    auto self = weak.lock();
    if (!self) co_return;
    Error e = co_await StartRealmServer(self, ctx, realm_text, loop);
    self.reset();
    if (!e) co_return;
    if (ctx.Done()) co_return;
    log::Error("failed to start realm server", log::Err(e));
    // A pause between attempts, growing to half a minute: a rendezvous server that refuses or a
    // socket that cannot be opened is not retried in a tight loop.
    clock::Timer timer(loop, backoff.Next());
    auto tick = timer.async_wait(asio::as_tuple(asio::use_awaitable));
    auto done = ctx.Wait();
    co_await (std::move(tick) || std::move(done));
  }
}

asio::awaitable<Error> Inbound::StartRealmServer(std::shared_ptr<Inbound> self, Context ctx,
                                                 std::string realm_text, task::Executor loop) {
  const InboundConfig& c = self->c_;
  auto addr = realm::ParseAddr(realm_text);
  if (!addr) co_return addr.error();
  log::Debug("realm server mode detected", log::F("realm", addr->realm_id),
             log::F("realmServer", addr->host_port), log::F("scheme", addr->rendezvous_scheme));
  auto mode = realm::ParseIPMode(c.realm.ip_mode);
  if (!mode) co_return mode.error();
  const uint16_t port = addr->local_port > 0 ? uint16_t(addr->local_port) : c.realm.local_port;
  ep::PeerAddress local = mode->family == realm::AddrFamily::kIPv4
                              ? ep::PeerAddress(asio::ip::address_v4::any(), port)
                              : ep::PeerAddress(asio::ip::address_v6::any(), port);
  auto pc = ep::ListenUdp(loop, local, false, true, /*serving=*/true);
  if (!pc) co_return pc.error();
  log::Debug("realm server UDP socket opened", log::F("realm", addr->realm_id),
             log::F("local", realm::AddrText((*pc)->LocalAddress())));
  auto punch = realm::PunchPacketConn::New(*pc);
  if (!punch) {
    (*pc)->Close();
    co_return errors::Wrap("failed to create punch packet conn: {}", punch.error());
  }
  std::shared_ptr<ep::PacketConn> sock = *punch;
  std::string obfs;
  if (c.settings.obfs().has_salamander()) obfs = c.settings.obfs().salamander().password();
  if (!obfs.empty()) {
    // Over the punch-aware socket, so that STUN and punch packets travel without it.
    auto psk = std::span(reinterpret_cast<const uint8_t*>(obfs.data()), obfs.size());
    auto wrapped = obfs::WrapPacketConnSalamander(sock, psk);
    if (!wrapped) {
      sock->Close();
      co_return wrapped.error();
    }
    sock = *wrapped;
  }
  realm::ServerRuntimeConfig rc;
  rc.stun_servers = c.realm.stun_servers;
  rc.stun_timeout = c.realm.stun_timeout;
  rc.punch_timeout = c.realm.punch_timeout;
  rc.heartbeat_interval = c.realm.heartbeat_interval;
  rc.insecure = c.realm.insecure;
  rc.port_mapping = c.realm.port_mapping.enabled;
  rc.port_map = realm::PortMapConfig{c.realm.port_mapping.timeout, c.realm.port_mapping.lifetime};
  auto [child, cancel] = context::WithCancel(ctx);
  auto rt = co_await realm::ServerRuntime::Start(child, *addr, *punch, mode->family, rc,
                                                 c.realm_transport);
  if (!rt) {
    cancel();
    sock->Close();
    co_return errors::Wrap("failed to start realm server runtime: {}", rt.error());
  }
  {
    std::lock_guard lock(self->mu_);
    if (self->closed_) {
      // Closed while starting: what this start made goes with it.
      auto close = [r = *rt]() -> asio::awaitable<void> { (void)co_await r->Close(); };
      task::Spawn(loop, std::move(close), "hysteria2-realm-close");
      sock->Close();
      co_return Error();
    }
    self->realm_runtimes_.push_back(RealmRunning{*rt, loop, std::this_thread::get_id()});
  }
  auto base = ServerConfigOf(c.settings);
  if (!base) {
    cancel();
    sock->Close();
    co_return errors::Wrap("failed to create hysteria2 server: {}", base.error());
  }
  hs::Config cfg = *base;
  cfg.tag = c.tag;
  cfg.conn = sock;
  cfg.outbound = c.handler;
  cfg.authenticator = self;
  cfg.event_logger = self;
  cfg.traffic_logger = self;
  cfg.base = c.base;
  auto server = hs::NewServer(loop, std::move(cfg));
  if (!server) {
    cancel();
    sock->Close();
    co_return errors::Wrap("failed to create hysteria2 server: {}", server.error());
  }
  {
    std::lock_guard lock(self->mu_);
    if (self->closed_) {
      (void)(*server)->Close();
      co_return Error();
    }
    self->servers_.push_back(Running{*server, loop,
                                     net::DestinationFromEndpoint(sock->LocalAddress()),
                                     std::this_thread::get_id()});
  }
  auto serve = [s = *server]() -> asio::awaitable<void> {
    Error e = co_await s->Serve();
    if (e) log::Error("hysteria2 server serve error", log::Err(e));
  };
  task::Spawn(loop, std::move(serve), "hysteria2-serve");
  co_return Error();
}

size_t Inbound::Servers() const {
  std::lock_guard lock(mu_);
  return servers_.size();
}

std::vector<net::Destination> Inbound::LocalAddresses() const {
  std::lock_guard lock(mu_);
  std::vector<net::Destination> out;
  for (const auto& r : servers_) out.push_back(r.local);
  return out;
}

std::shared_ptr<const i::User> Inbound::Authenticate(const net::Destination& remote,
                                                     std::string_view auth, uint64_t) {
  std::shared_lock lock(users_mu_);
  auto it = users_.find(std::string(auth));
  if (it != users_.end()) return it->second;
  if (report_) report_->ReportUnauthorized(ClientKey(remote), std::string(auth));
  return nullptr;
}

void Inbound::Connect(const net::Destination& remote, const i::User& user, uint64_t tx) {
  log::Debug("hysteria2 connect", log::F("src_addr", ClientKey(remote)),
             log::F("user_id", user.Uid()), log::F("tx", tx));
  if (!realm_text_.empty()) {
    std::unique_lock lock(clients_mu_);
    realm_sources_.insert(ClientKey(remote));
  }
  if (!c_.stats_user) return;
  std::shared_lock users(users_mu_);
  auto it = users_.find(user.Secret());
  if (it == users_.end()) return;
  std::unique_lock lock(clients_mu_);
  clients_[ClientKey(remote)] = it->second->Counter();
}

void Inbound::Disconnect(const net::Destination& remote, const i::User& user, const Error& err) {
  if (c_.stats_user || !realm_text_.empty()) {
    std::unique_lock lock(clients_mu_);
    clients_.erase(ClientKey(remote));
    realm_sources_.erase(ClientKey(remote));
  }
  log::Debug("hysteria2 disconnect", log::Err(err), log::F("src_addr", ClientKey(remote)),
             log::F("user_id", user.Uid()));
}

void Inbound::TCPRequest(const net::Destination& remote, const i::User& user,
                         std::string_view req_addr) {
  log::Debug("hysteria2 tcp request", log::F("src_addr", ClientKey(remote)),
             log::F("user_id", user.Uid()), log::F("req_addr", std::string(req_addr)));
}

void Inbound::TCPError(const net::Destination& remote, const i::User& user,
                       std::string_view req_addr, const Error& err) {
  log::Debug("hysteria2 tcp error", log::Err(err), log::F("src_addr", ClientKey(remote)),
             log::F("user_id", user.Uid()), log::F("req_addr", std::string(req_addr)));
}

void Inbound::UDPRequest(const net::Destination& remote, const i::User& user, uint32_t session,
                         std::string_view req_addr) {
  log::Debug("hysteria2 udp request", log::F("src_addr", ClientKey(remote)),
             log::F("user_id", user.Uid()), log::F("session_id", session),
             log::F("req_addr", std::string(req_addr)));
}

void Inbound::UDPError(const net::Destination& remote, const i::User& user, uint32_t session,
                       const Error& err) {
  log::Debug("hysteria2 udp error", log::Err(err), log::F("src_addr", ClientKey(remote)),
             log::F("user_id", user.Uid()), log::F("session_id", session));
}

bool Inbound::LogTraffic(const i::User& user, uint64_t tx, uint64_t) {
  if (!c_.stats_user || tx == 0) return true;
  std::shared_lock lock(users_mu_);
  auto it = users_.find(user.Secret());
  if (it == users_.end()) return false;
  it->second->Counter()->fetch_add(tx, std::memory_order_relaxed);
  return true;
}

void Inbound::CountSent(const net::Destination& to, size_t n) {
  std::shared_lock lock(clients_mu_);
  auto it = clients_.find(ClientKey(to));
  if (it != clients_.end()) it->second->fetch_add(n, std::memory_order_relaxed);
}

}  // namespace quarl::hysteria
