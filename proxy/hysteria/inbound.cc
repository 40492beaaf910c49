#include "proxy/hysteria/inbound.h"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <fmt/format.h>

#include <future>
#include <thread>

#include "common/log/log.h"
#include "common/net/endpoint.h"
#include "hysteria/extras/obfs/salamander.h"
#include "i/user.h"
#include "proxy/hysteria/rates.h"
#include "transport/quic/endpoint/driver.h"
#include "transport/security/tls/config.h"
#include "transport/security/tls13/server_handshake.h"

namespace quarl::hysteria {

namespace asio = boost::asio;
namespace ep = quic::endpoint;
namespace hs = hysteria2::server;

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
  if (!c_.realm_addr.empty()) {
    co_return errors::New("invalid realm address: " + c_.realm_addr + " is not a realm address");
  }
  std::weak_ptr<Inbound> weak = weak_from_this();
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
    auto pc = ep::ListenUdp(loop, *at, false);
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
  {
    std::lock_guard lock(mu_);
    closed_ = true;
    all = std::move(servers_);
    servers_.clear();
  }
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
  return errors::Join(std::move(errs));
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
  if (!c_.stats_user) return;
  std::shared_lock users(users_mu_);
  auto it = users_.find(user.Secret());
  if (it == users_.end()) return;
  std::unique_lock lock(clients_mu_);
  clients_[ClientKey(remote)] = it->second->Counter();
}

void Inbound::Disconnect(const net::Destination& remote, const i::User& user, const Error& err) {
  if (c_.stats_user) {
    std::unique_lock lock(clients_mu_);
    clients_.erase(ClientKey(remote));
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
