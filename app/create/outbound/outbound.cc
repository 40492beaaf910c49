#include "app/create/outbound/outbound.h"

#include <algorithm>

#include "app/create/outbound/handler_link.h"
#include "app/create/realm_config.h"
#include "app/create/transport_config.h"
#include "app/outbound/support6.h"
#include "common/serial/serial.h"
#include "kivo/proxy/anytls/anytls.pb.h"
#include "kivo/proxy/freedom/freedom.pb.h"
#include "kivo/proxy/http/http.pb.h"
#include "kivo/proxy/hysteria/hysteria.pb.h"
#include "kivo/proxy/shadowsocks2022/shadowsocks2022.pb.h"
#include "kivo/proxy/socks/socks.pb.h"
#include "kivo/proxy/trojan/trojan.pb.h"
#include "kivo/proxy/vless/vless.pb.h"
#include "transport/host_resolver.h"

namespace quarl::create::outbound {
namespace {

namespace pb = kivo::outbound;
namespace ob = ::quarl::outbound;
using google::protobuf::Message;

constexpr uint64_t kMiB = 1048576;
// Mbit/s to bytes per second, with binary mega.
constexpr uint64_t kMbps = kMiB / 8;

template <class T>
const T* As(const Message& m) {
  return dynamic_cast<const T*>(&m);
}

std::shared_ptr<i::IPResolver> OrHostResolver(const std::shared_ptr<i::IPResolver>& r) {
  return r ? r : transport::DefaultHostResolver();
}

// Wraps a protocol client in its proxy handler, with mux and UDP over TCP as configured.
Result<i::OutboundPtr> WrapClient(const pb::OutboundHandlerConfig& config,
                                  std::shared_ptr<i::Handler> client, const HandlerBuildSettings& s,
                                  const ProtocolClients& clients) {
  std::shared_ptr<i::UotFraming> uot;
  if (config.uot()) {
    if (!clients.uot) return Err(errors::New("udp over tcp is not supported yet"));
    uot = clients.uot;
  }
  std::shared_ptr<ob::MuxClientManager> mux;
  if (config.enable_mux()) {
    MuxStrategy strategy;
    // Both limits or neither: a half-filled setting is taken as not set.
    if (config.has_mux_config() && config.mux_config().max_concurrency() != 0 &&
        config.mux_config().max_connection() != 0) {
      strategy.max_concurrency = config.mux_config().max_concurrency();
      strategy.max_connection = config.mux_config().max_connection();
    }
    auto m = clients.mux(client, strategy);
    if (!m) return Err(m.error());
    mux = std::move(*m);
  }
  return std::make_shared<ob::ProxyHandler>(config.tag(), std::move(client), std::move(mux),
                                            std::move(uot), s.executor);
}

Result<i::OutboundPtr> NewHysteria2(const pb::OutboundHandlerConfig& config,
                                    const kivo::proxy::hysteria::Hysteria2ClientConfig& h,
                                    const HandlerBuildSettings& s, const ProtocolClients& clients,
                                    std::shared_ptr<i::Dialer> dialer,
                                    std::shared_ptr<i::PortSelector> ports) {
  Hysteria2ClientSettings out;
  const auto& tls = h.tls_config();
  out.tls.root_cas.assign(tls.root_cas().begin(), tls.root_cas().end());

  auto tc = TransportConfigToMemoryConfig(config.has_transport() ? &config.transport() : nullptr,
                                          s.ech_resolver);
  if (!tc) return Err(tc.error());
  (*tc)->user_written_security = s.user_written;
  auto pl = s.dialer_factory->GetPacketListener(*tc);
  if (!pl) return Err(pl.error());

  out.resolver = OrHostResolver(s.ip_resolver);
  out.tls.server_name = tls.server_name().empty() ? config.address() : tls.server_name();
  out.tls.allow_insecure = tls.allow_insecure();
  out.tls.tls_config = std::make_shared<kivo::transport::security::tls::TlsConfig>(tls);
  out.tls.ech_config = tls.ech_config();

  const auto& q = h.quic();
  auto window = [](uint32_t mib, uint64_t bytes) { return mib != 0 ? mib * kMiB : bytes; };
  out.quic.initial_stream_receive_window =
      window(q.initial_stream_receive_window(), q.initial_stream_receive_window_bytes());
  out.quic.max_stream_receive_window =
      window(q.max_stream_receive_window(), q.max_stream_receive_window_bytes());
  out.quic.initial_connection_receive_window =
      window(q.initial_connection_receive_window(), q.initial_connection_receive_window_bytes());
  out.quic.max_connection_receive_window =
      window(q.max_connection_receive_window(), q.max_connection_receive_window_bytes());
  out.quic.max_idle_timeout =
      std::chrono::seconds(q.max_idle_timeout() != 0 ? q.max_idle_timeout() : 30);
  out.quic.keep_alive_period =
      std::chrono::seconds(q.keep_alive_period() != 0 ? q.keep_alive_period() : 10);
  out.quic.disable_path_mtu_discovery = q.disable_path_mtu_discovery();
  out.quic.disable_chrome_parrot = q.has_disable_chrome_parrot() && q.disable_chrome_parrot();

  const auto& bw = h.bandwidth();
  out.max_tx = bw.max_tx_mbps() != 0 ? bw.max_tx_mbps() * kMbps : bw.max_tx() * kMiB;
  out.max_rx = bw.max_rx_mbps() != 0 ? bw.max_rx_mbps() * kMbps : bw.max_rx() * kMiB;

  out.realm = HysteriaRealmConfig(h.has_realm() ? &h.realm() : nullptr, out.resolver);
  if (h.obfs().has_salamander()) out.salamander_password = h.obfs().salamander().password();

  out.tag = config.tag();
  out.packet_listener = std::move(*pl);
  out.dialer = std::move(dialer);
  out.auth = h.auth();
  out.fast_open = h.fast_open();
  out.address = net::ParseAddress(config.address());
  out.port_picker = std::move(ports);
  out.domain_strategy = static_cast<domain::DomainStrategy>(config.domain_strategy());
  out.reject_quic = s.hysteria2_reject_quic;
  return clients.hysteria2(std::move(out));
}

}  // namespace

Error ChainHandler::Start() {
  for (auto it = handlers_.rbegin(); it != handlers_.rend(); ++it) {
    if (auto* st = dynamic_cast<common::Startable*>(it->get())) {
      if (auto err = st->Start()) return err;
    }
  }
  return {};
}

Error ChainHandler::Close() {
  Error first;
  for (const auto& h : handlers_) {
    if (auto* c = dynamic_cast<common::Closable*>(h.get())) {
      auto err = c->Close();
      if (err && !first) first = err;
    }
  }
  return first;
}

Result<std::vector<ob::PortRange>> PortRangesOf(const pb::OutboundHandlerConfig& config) {
  std::vector<ob::PortRange> ranges;
  for (const auto& r : config.ports()) {
    ob::PortRange pr{r.from(), r.to()};
    if (auto err = ob::CheckPortRange(pr)) return Err(err);
    ranges.push_back(pr);
  }
  if (ranges.empty() && config.port() != 0) {
    ob::PortRange pr{config.port(), config.port()};
    if (auto err = ob::CheckPortRange(pr)) return Err(err);
    ranges.push_back(pr);
  }
  return ranges;
}

OnePortStrategySeconds GetOnePortStrategySeconds(const pb::OutboundHandlerConfig& config) {
  if (!config.has_one()) return {};
  return {config.one().interval(), config.one().min_interval(), config.one().max_interval(), true};
}

Result<std::shared_ptr<i::PortSelector>> GetPortSelector(const pb::OutboundHandlerConfig& config) {
  auto ranges = PortRangesOf(config);
  if (!ranges) return Err(ranges.error());
  auto one = GetOnePortStrategySeconds(config);
  if (!one.set) return std::make_shared<ob::RandomPortSelector>(std::move(*ranges));
  auto lo = std::min(one.min_interval, one.max_interval);
  auto hi = std::max(one.min_interval, one.max_interval);
  return std::make_shared<ob::OnePortSelector>(ob::RandomPortSelector(std::move(*ranges)),
                                               std::chrono::seconds(one.interval),
                                               std::chrono::seconds(lo), std::chrono::seconds(hi));
}

Result<std::shared_ptr<protocol::ServerPicker>> GetServerPicker(
    std::shared_ptr<const protocol::Account> account, const std::string& address, uint32_t port,
    const std::vector<ob::PortRange>& ports) {
  auto addr = net::ParseAddress(address);
  auto picker = std::make_shared<protocol::RoundRobinServerPicker>();
  size_t added = 0;
  auto add = [&](uint32_t p) {
    picker->AddServer(std::make_shared<protocol::ServerSpec>(
        net::TCPDestination(addr, static_cast<uint16_t>(p)), account, protocol::AlwaysValid()));
    ++added;
  };
  if (!ports.empty()) {
    for (const auto& r : ports) {
      if (auto err = ob::CheckPortRange(r)) return Err(err);
      for (uint32_t p = r.from; p <= r.to; ++p) {
        if (p != 0) add(p);
      }
    }
  } else if (port == 0) {
    return Err(errors::New("no port and ports"));
  } else {
    if (port > 65535) return Err(errors::New(fmt::format("invalid port {}", port)));
    add(port);
  }
  if (added == 0) return Err(errors::New("no servers"));
  return picker;
}

Result<i::OutboundPtr> NewOutHandler(const pb::OutboundHandlerConfig* config,
                                     const HandlerBuildSettings& s) {
  if (config == nullptr) return Err(errors::New("outbound handler config is nil"));
  const ProtocolClients& clients = s.clients ? *s.clients : BuiltInClients();
  auto address = net::ParseAddress(config->address());

  auto decoded = serial::GetInstanceOf(config->protocol());
  if (!decoded)
    return Err(errors::Wrap("failed to create proxy client config: {}", decoded.error()));
  const Message& msg = **decoded;

  auto tc = TransportConfigToMemoryConfig(config->has_transport() ? &config->transport() : nullptr,
                                          s.ech_resolver);
  if (!tc) return Err(tc.error());
  (*tc)->domain_strategy = static_cast<domain::DomainStrategy>(config->domain_strategy());
  (*tc)->user_written_security = s.user_written;

  if (As<kivo::proxy::freedom::FreedomConfig>(msg)) {
    auto dialer = s.dialer_factory->GetDialer(*tc);
    if (!dialer) return Err(dialer.error());
    auto pl = s.dialer_factory->GetPacketListener(*tc);
    if (!pl) return Err(pl.error());
    // UDP packets to a domain resolve as the streams of the same handler do, so that a name a TCP
    // flow reaches is reached over UDP too.
    auto dns = s.dialer_factory->DomainResolver();
    if (!dns) dns = OrHostResolver(s.ip_resolver);
    return clients.freedom({config->tag(), std::move(*dialer), std::move(*pl), std::move(dns)});
  }

  auto dialer_r = s.dialer_factory->GetDialer(*tc);
  if (!dialer_r) return Err(dialer_r.error());
  std::shared_ptr<i::Dialer> dialer = std::move(*dialer_r);

  if (const auto* wg = As<kivo::proxy::wireguard::DeviceConfig>(msg)) {
    return clients.wireguard(
        {config->tag(), std::make_shared<kivo::proxy::wireguard::DeviceConfig>(*wg),
         OrHostResolver(s.ip_resolver_for_request_address), OrHostResolver(s.ip_resolver),
         static_cast<domain::DomainStrategy>(config->domain_strategy()), dialer});
  }

  auto ports_r = GetPortSelector(*config);
  if (!ports_r) return Err(ports_r.error());
  std::shared_ptr<i::PortSelector> ports = std::move(*ports_r);

  Result<std::shared_ptr<i::Handler>> client = Err(Error());
  if (const auto* m = As<kivo::proxy::http::HttpClientConfig>(msg)) {
    client = clients.http({address, ports, m->account().username(), m->account().password(),
                           m->h1_skip_wait_for_reply(), dialer});
  } else if (const auto* m = As<kivo::proxy::anytls::AnytlsClientConfig>(msg)) {
    client = clients.anytls(
        {address, ports, m->password(), std::chrono::seconds(m->idle_session_check_interval()),
         std::chrono::seconds(m->idle_session_timeout()), m->min_idle_session(), false, dialer});
  } else if (const auto* m = As<kivo::proxy::shadowsocks::ShadowsocksClientConfig>(msg)) {
    client = clients.shadowsocks({address, ports, m->password(), m->cipher_type(), dialer});
  } else if (const auto* m = As<kivo::proxy::vless::VlessClientConfig>(msg)) {
    auto id = uuid::ParseString(m->id());
    if (!id) return Err(id.error());
    client = clients.vless(
        {address, ports, protocol::NewID(*id), m->flow(), m->encryption(), s.policy, dialer});
  } else if (const auto* m = As<kivo::proxy::shadowsocks2022::Shadowsocks2022ClientConfig>(msg)) {
    client = clients.shadowsocks_2022({address, ports, m->key(), m->method(), dialer});
  } else if (const auto* m = As<kivo::proxy::trojan::TrojanClientConfig>(msg)) {
    client = clients.trojan({address, ports, m->password(), dialer, m->vision()});
  } else if (const auto* m = As<kivo::proxy::vmess::VmessClientConfig>(msg)) {
    auto account =
        clients.vmess_account({uuid::StringToUUID(m->id()), m->alter_id(), m->security()});
    if (!account) return Err(account.error());
    std::vector<ob::PortRange> ranges;
    for (const auto& r : config->ports()) ranges.push_back({r.from(), r.to()});
    auto picker = GetServerPicker(std::move(*account), config->address(), config->port(), ranges);
    if (!picker) return Err(picker.error());
    client = clients.vmess({std::move(*picker), dialer});
  } else if (const auto* m = As<kivo::proxy::socks::SocksClientConfig>(msg)) {
    uint32_t port = config->ports().empty() ? config->port() : config->ports(0).from();
    client = clients.socks({net::TCPDestination(address, static_cast<uint16_t>(port)), m->name(),
                            m->password(), s.policy, m->delay_auth_write(), s.ip_resolver, dialer});
  } else if (const auto* m = As<kivo::proxy::hysteria::Hysteria2ClientConfig>(msg)) {
    return NewHysteria2(*config, *m, s, clients, dialer, ports);
  } else {
    return Err(errors::New(fmt::format("unknown proxy client config: {}", msg.GetTypeName())));
  }
  if (!client) return Err(client.error());
  return WrapClient(*config, std::move(*client), s, clients);
}

Result<std::shared_ptr<ChainHandler>> NewChainHandler(const pb::ChainHandlerConfig* config,
                                                      const HandlerBuildSettings& settings) {
  if (config == nullptr || config->handlers().empty()) {
    return Err(errors::New("no handlers in chain"));
  }
  const int n = config->handlers_size();
  std::vector<i::OutboundPtr> handlers(static_cast<size_t>(n));

  HandlerBuildSettings first = settings;
  first.ech_resolver = nullptr;
  auto h0 = NewOutHandler(&config->handlers(0), first);
  if (!h0) return Err(errors::Wrap("failed to create final handler: {}", h0.error()));
  handlers[n - 1] = std::move(*h0);

  for (int i = 1; i < n; ++i) {
    HandlerBuildSettings next = settings;
    next.dialer_factory = std::make_shared<transport::HandlerDialerFactory>(
        std::make_shared<HandlerToDialerListener>(handlers[n - i]), settings.ech_resolver);
    next.ech_resolver = nullptr;
    auto h = NewOutHandler(&config->handlers(i), next);
    if (!h) return Err(errors::Wrap("failed to create handler {}: {}", i, h.error()));
    handlers[n - 1 - i] = std::move(*h);
  }
  return std::make_shared<ChainHandler>(config->tag(), std::move(handlers));
}

Result<i::OutboundPtr> NewHandler(const pb::HandlerConfig& config,
                                  const HandlerBuildSettings& settings) {
  Result<i::OutboundPtr> h = Err(Error());
  if (config.has_outbound()) {
    h = NewOutHandler(&config.outbound(), settings);
  } else {
    auto chain = NewChainHandler(config.has_chain() ? &config.chain() : nullptr, settings);
    if (chain) {
      h = i::OutboundPtr(std::move(*chain));
    } else {
      h = Err(chain.error());
    }
  }
  if (!h) return h;
  if (config.has_support_ipv6()) {
    if (!settings.executor) {
      return std::make_shared<ob::HandlerWithSupport6Info>(std::move(*h), config.support_ipv6());
    }
    return std::make_shared<ob::HandlerWithSupport6Info>(std::move(*h), config.support_ipv6(),
                                                         settings.executor);
  }
  return h;
}

}  // namespace quarl::create::outbound
