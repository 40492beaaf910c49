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
  }
  // The servers that wait for the others are made last, each in its place of the order.
  std::vector<proxy::UserLookup> password_users;
  for (const auto& p : products) {
    if (p.users) password_users.push_back(p.users);
  }
  Servers out;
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
    if (!udp.empty()) {
      inbound->AddWorker(std::make_shared<in::UdpWorker>(*ip, port, udp.front(), config.tag(),
                                                         packet_listener, ex, base));
    }
  }
  return inbound;
}

}  // namespace quarl::create::inbound
