#include "app/create/outbound/outbound.h"

#include <algorithm>

#include "app/create/outbound/builtin.h"
#include "app/create/outbound/handler_link.h"
#include "app/create/transport_config.h"
#include "app/outbound/support6.h"
#include "common/serial/serial.h"

namespace quarl::create::outbound {
namespace {

namespace pb = kivo::outbound;
namespace ob = ::quarl::outbound;
using google::protobuf::Message;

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

}  // namespace

Error ChainHandler::Start() {
  for (auto it = handlers_.rbegin(); it != handlers_.rend(); ++it) {
    if (auto err = common::StartIfAble(it->get())) return err;
  }
  return {};
}

Error ChainHandler::Close() {
  Error first;
  for (const auto& h : handlers_) {
    auto err = common::CloseIfAble(h.get());
    if (err && !first) first = err;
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
  const i::OutboundRegistry& outbounds = s.outbounds ? *s.outbounds : BuiltinOutbounds();

  auto decoded = serial::GetInstanceOf(config->protocol());
  if (!decoded)
    return Err(errors::Wrap("failed to create proxy client config: {}", decoded.error()));
  const Message& msg = **decoded;

  auto tc = TransportConfigToMemoryConfig(config->has_transport() ? &config->transport() : nullptr,
                                          s.ech_resolver);
  if (!tc) return Err(tc.error());
  (*tc)->domain_strategy = static_cast<domain::DomainStrategy>(config->domain_strategy());
  (*tc)->user_written_security = s.user_written;

  auto dialer = s.dialer_factory->GetDialer(*tc);
  if (!dialer) return Err(dialer.error());

  const auto* make = outbounds.Find(msg);
  if (make == nullptr) {
    // A bad port range is reported first, as for every protocol that has ports.
    if (auto ports = GetPortSelector(*config); !ports) return Err(ports.error());
    return Err(errors::New(fmt::format("unknown proxy client config: {}", msg.GetTypeName())));
  }

  i::OutboundBuild build;
  build.handler = config;
  build.address = net::ParseAddress(config->address());
  build.dialer = std::move(*dialer);
  build.ports = [config] { return GetPortSelector(*config); };
  build.packet_listener =
      [config, tc = *tc,
       &s](bool apply_domain_strategy) -> Result<std::shared_ptr<i::PacketListener>> {
    if (apply_domain_strategy) return s.dialer_factory->GetPacketListener(tc);
    auto own = TransportConfigToMemoryConfig(
        config->has_transport() ? &config->transport() : nullptr, s.ech_resolver);
    if (!own) return Err(own.error());
    (*own)->user_written_security = s.user_written;
    return s.dialer_factory->GetPacketListener(*own);
  };
  build.server_picker = [config](std::shared_ptr<const protocol::Account> account) {
    std::vector<ob::PortRange> ranges;
    for (const auto& r : config->ports()) ranges.push_back({r.from(), r.to()});
    return GetServerPicker(std::move(account), config->address(), config->port(), ranges);
  };
  build.dialer_resolver = s.dialer_factory->DomainResolver();
  build.policy = s.policy;
  build.ip_resolver = s.ip_resolver;
  build.ip_resolver_for_request_address = s.ip_resolver_for_request_address;
  build.hysteria2_reject_quic = s.hysteria2_reject_quic;

  auto made = (*make)(msg, build);
  if (!made) return Err(made.error());
  if (made->outbound) return std::move(made->outbound);
  return WrapClient(*config, std::move(made->client), s, clients);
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
