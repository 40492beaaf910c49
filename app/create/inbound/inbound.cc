#include "app/create/inbound/inbound.h"

#include <fmt/format.h>

#include <algorithm>
#include <functional>
#include <string>
#include <string_view>
#include <utility>

#include "app/create/inbound/builtin.h"
#include "app/create/transport_config.h"
#include "app/inbound/proxy_servers.h"
#include "app/inbound/tcp_worker.h"
#include "app/inbound/udp_worker.h"
#include "common/log/log.h"
#include "common/net/address.h"
#include "common/serial/serial.h"
#include "common/task/task.h"
#include "hysteria/extras/realm/addr.h"
#include "i/user.h"
#include "proxy/hysteria/inbound.h"
#include "proxy/server.h"
#include "transport/dialer_factory.h"
#include "transport/listener/listen.h"

namespace quarl::create::inbound {

namespace asio = boost::asio;
namespace in = quarl::inbound;

namespace {

// Opens a port with a proxy server that anyone who reaches it may use; says so when it opens.
class OpenProxyWorker final : public common::Runnable {
 public:
  OpenProxyWorker(std::shared_ptr<common::Runnable> worker, std::function<void()> warn)
      : worker_(std::move(worker)), warn_(std::move(warn)) {}
  Error Start() override {
    warn_();
    return worker_->Start();
  }
  Error Close() override { return worker_->Close(); }

 private:
  std::shared_ptr<common::Runnable> worker_;
  std::function<void()> warn_;
};

bool IsLoopback(const net::Address& a) {
  return (a.IsIPv4() && a.IP()[0] == 127) || a == net::Address::LocalHostIPv6();
}

// The address a worker listens on.
Result<net::Address> ListenAddress(const std::string& text) {
  net::Address a = net::ParseIPFromString(text);
  if (a.IsIP()) return a;
  if (text == "localhost") return net::Address::LocalHostIP();
  return Err(errors::New(
      fmt::format("cannot listen on {}: the address must be an IP address or localhost", text)));
}

// The HTTP proxy server speaks HTTP/1.1 alone, and SOCKS beside it reads no ALPN; every other
// server's clients may ask for "h2" and must still be answered.
bool OnlyHttp1Servers(const google::protobuf::RepeatedPtrField<google::protobuf::Any>& protocols) {
  bool http = false;
  for (const auto& any : protocols) {
    std::string_view type = any.type_url();
    type.remove_prefix(std::min(type.size(), type.rfind('/') + 1));
    if (type == "kivo.proxy.http.HttpServerConfig") {
      http = true;
    } else if (type != "kivo.proxy.socks.SocksServerConfig") {
      return false;
    }
  }
  return http;
}

// The Hysteria 2 inbound as a worker of the proxy inbound and a target of its user management.
class Hysteria2Worker final : public common::Runnable,
                              public in::AsyncStartable,
                              public in::UserManage,
                              public i::RealmStatusReporter {
 public:
  explicit Hysteria2Worker(std::shared_ptr<hysteria::Inbound> in) : in_(std::move(in)) {}
  Error Start() override { return in_->Start(); }
  asio::awaitable<Error> StartAsync() override { return in_->StartAsync(); }
  Error Close() override { return in_->Close(); }
  Error AddUser(std::shared_ptr<const i::User> user) override { return in_->AddUser(user); }
  Error RemoveUser(std::shared_ptr<const i::User> user) override { return in_->RemoveUser(user); }
  void WithOnUnauthorizedRequest(std::shared_ptr<i::UnauthorizedReport> report) override {
    in_->WithOnUnauthorizedRequest(std::move(report));
  }
  i::RealmStatus GetRealmStatus() const override { return in_->GetRealmStatus(); }

 private:
  std::shared_ptr<hysteria::Inbound> in_;
};

Result<std::shared_ptr<Hysteria2Worker>> Hysteria2Inbound(
    const kivo::inbound::ProxyInboundConfig& config,
    const kivo::proxy::hysteria::Hysteria2ServerConfig& settings,
    const std::vector<net::Port>& ports, std::shared_ptr<i::Handler> handler, task::Executor ex,
    Context base) {
  hysteria::InboundConfig c;
  c.settings = settings;
  if (!config.address().empty()) c.addresses.push_back(config.address());
  for (const auto& a : settings.addresses()) c.addresses.push_back(a);
  for (net::Port p : ports) c.ports.push_back(p.Value());
  c.tag = config.tag();
  c.handler = std::move(handler);
  c.ex = std::move(ex);
  c.base = std::move(base);
  c.realm =
      hysteria::HysteriaRealmConfig(settings.has_realm() ? &settings.realm() : nullptr, nullptr);
  // A realm address that does not read fails the build, before anything listens.
  if (!c.realm.realm_addr.empty()) {
    auto addr = realm::ParseAddr(c.realm.realm_addr);
    if (!addr) return Err(addr.error());
  }
  auto in = std::make_shared<hysteria::Inbound>(std::move(c));
  for (const auto* list : {&settings.users(), &config.users()}) {
    for (const auto& u : *list) {
      (void)in->AddUser(std::make_shared<i::ConfiguredUser>(u.id(), u.secret()));
    }
  }
  return std::make_shared<Hysteria2Worker>(std::move(in));
}

}  // namespace

Result<Servers> getServers(
    const google::protobuf::RepeatedPtrField<kivo::user::UserConfig>& users,
    const google::protobuf::RepeatedPtrField<google::protobuf::Any>& protocols,
    std::shared_ptr<i::Handler> handler, std::shared_ptr<const i::TimeoutSetting> timeouts,
    const proxy::InboundRegistry* registry) {
  // No server of this build manages users; the inbound's users reach a Hysteria 2 inbound only.
  (void)users;
  const proxy::InboundRegistry& servers = registry ? *registry : BuiltinInbounds();
  const proxy::InboundBuild build{std::move(handler), std::move(timeouts)};
  std::vector<proxy::InboundProduct> products;
  std::optional<kivo::proxy::hysteria::Hysteria2ServerConfig> hysteria2;
  for (const auto& any : protocols) {
    auto decoded = serial::GetInstanceOf(any);
    if (!decoded) {
      return Err(errors::Wrap("failed to get instance of ProxyServerConfig: {}", decoded.error()));
    }
    const google::protobuf::Message& msg = **decoded;
    const auto* make = servers.Find(msg);
    if (!make) {
      return Err(errors::New(
          fmt::format("unknown proxy server config: {}", msg.GetDescriptor()->full_name())));
    }
    auto product = (*make)(msg, build);
    if (!product) return Err(product.error());
    products.push_back(std::move(*product));
    if (const auto* h = dynamic_cast<const kivo::proxy::hysteria::Hysteria2ServerConfig*>(&msg)) {
      hysteria2 = *h;
    }
  }
  // The servers that wait for the others are made last, each in its place of the order.
  std::vector<proxy::UserLookup> password_users;
  for (const auto& p : products) {
    if (p.users) password_users.push_back(p.users);
  }
  Servers out;
  out.hysteria2 = std::move(hysteria2);
  for (auto& p : products) {
    if (p.later) {
      auto made = p.later(password_users);
      if (!made) return Err(made.error());
      p = std::move(*made);
    }
    if (p.server)
      out.servers.push_back(ServerEntry{std::move(p.server), std::move(p.warn_if_open)});
    if (!p.not_supported.empty() && out.not_supported.empty()) {
      out.not_supported = std::move(p.not_supported);
    }
  }
  return out;
}

Result<std::shared_ptr<in::ProxyInbound>> NewInbound(
    kivo::inbound::ProxyInboundConfig& config, std::shared_ptr<i::Handler> handler,
    std::shared_ptr<const i::TimeoutSetting> timeouts, std::shared_ptr<i::IPResolver> resolver,
    std::shared_ptr<transport::DialerFactory> dialer_factory, task::Executor ex, Context base,
    const proxy::InboundRegistry* registry) {
  (void)resolver;
  (void)dialer_factory;
  std::vector<net::Port> ports;
  if (config.port() != 0) ports.emplace_back(static_cast<uint16_t>(config.port()));
  for (uint32_t p : config.ports()) ports.emplace_back(static_cast<uint16_t>(p));

  if (config.has_protocol()) *config.add_protocols() = config.protocol();
  auto servers =
      getServers(config.users(), config.protocols(), handler, std::move(timeouts), registry);
  if (!servers) return Err(servers.error());

  auto inbound = std::make_shared<in::ProxyInbound>(config.tag());
  if (!servers->not_supported.empty()) {
    return Err(errors::New(fmt::format("{} is not supported yet", servers->not_supported)));
  }
  if (servers->hysteria2) {
    auto hy = Hysteria2Inbound(config, *servers->hysteria2, ports, handler, ex, base);
    if (!hy) return Err(hy.error());
    inbound->AddWorker(*hy);
    inbound->AddUserManage(*hy);
  }

  if (config.address().empty()) config.set_address("0.0.0.0");
  auto ip = ListenAddress(config.address());
  if (!ip) return Err(ip.error());

  auto tc = TransportConfigToMemoryConfig(config.has_transport() ? &config.transport() : nullptr,
                                          nullptr);
  if (!tc) return Err(tc.error());
  (*tc)->http1_only = OnlyHttp1Servers(config.protocols());
  auto listener = std::make_shared<transport::ConfigListener>(*tc);
  std::shared_ptr<i::PacketListener> packet_listener = (*tc)->socket;

  for (net::Port port : ports) {
    std::vector<std::shared_ptr<proxy::ProxyServer>> tcp;
    std::vector<std::shared_ptr<proxy::ProxyServer>> udp;
    std::vector<std::function<void()>> warnings;
    for (const auto& [s, warn_if_open] : servers->servers) {
      if (proxy::ServesNetwork(*s, net::Network::TCP)) {
        tcp.push_back(s);
        if (warn_if_open) warnings.push_back([warn = warn_if_open, a = *ip] { warn(a); });
      }
      if (proxy::ServesNetwork(*s, net::Network::UDP)) udp.push_back(s);
    }
    if (!tcp.empty()) {
      std::shared_ptr<common::Runnable> worker =
          std::make_shared<in::TcpWorker>(net::TCPDestination(*ip, port), in::MakeTcpHandler(tcp),
                                          config.tag(), listener, ex, base);
      if (!warnings.empty() && !IsLoopback(*ip)) {
        worker = std::make_shared<OpenProxyWorker>(std::move(worker), [warnings] {
          for (const auto& w : warnings) w();
        });
      }
      inbound->AddWorker(std::move(worker));
    }
    // A Hysteria 2 inbound serves every port over UDP.
    if (!udp.empty() && !servers->hysteria2) {
      inbound->AddWorker(std::make_shared<in::UdpWorker>(*ip, port, udp.front(), config.tag(),
                                                         packet_listener, ex, base));
    }
  }
  return inbound;
}

}  // namespace quarl::create::inbound
