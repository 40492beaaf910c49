#include "proxy/hysteria/outbound_config.h"

#include "hysteria/extras/realm/addr.h"
#include "proxy/hysteria/outbound.h"

#include "kivo/outbound/outbound.pb.h"
#include "kivo/proxy/hysteria/hysteria.pb.h"
#include "proxy/hysteria/rates.h"
#include "transport/host_resolver.h"

namespace quarl::hysteria {
Result<i::OutboundProduct> BuildOutbound(const kivo::proxy::hysteria::Hysteria2ClientConfig& h,
                                         const i::OutboundBuild& b,
                                         const i::Maker<OutboundSettings, i::Outbound>& make) {
  QUARL_ASSIGN_OR_RETURN(auto ports, b.ports());
  const auto& config = *b.handler;
  OutboundSettings out;
  const auto& tls = h.tls_config();
  out.tls.root_cas.assign(tls.root_cas().begin(), tls.root_cas().end());

  // The client applies the domain strategy itself.
  QUARL_ASSIGN_OR_RETURN(out.packet_listener, b.packet_listener(false));

  out.resolver = b.ip_resolver ? b.ip_resolver : transport::DefaultHostResolver();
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
  out.dialer = b.dialer;
  out.auth = h.auth();
  out.fast_open = h.fast_open();
  out.address = b.address;
  out.port_picker = std::move(ports);
  out.domain_strategy = static_cast<domain::DomainStrategy>(config.domain_strategy());
  out.reject_quic = b.hysteria2_reject_quic;
  return i::ProductOf(make(std::move(out)));
}

Result<std::shared_ptr<i::Outbound>> MakeOutbound(OutboundSettings s) {
  // The parser's detail may quote the token: the address is reported as invalid, no more.
  if (!s.realm.realm_addr.empty() && !realm::ParseAddr(s.realm.realm_addr)) {
    return Err(errors::New("invalid realm address"));
  }
  // Salamander keys need at least 4 bytes; an empty password means no obfuscation.
  if (!s.salamander_password.empty() && s.salamander_password.size() < 4) {
    return Err(errors::New("failed to create obfuscator: password too short"));
  }
  QUARL_ASSIGN_OR_RETURN(auto client, HysClient::New(std::move(s)));
  return std::shared_ptr<i::Outbound>(std::move(client));
}

void RegisterOutbound(i::OutboundRegistry& registry, i::Maker<OutboundSettings, i::Outbound> make) {
  registry.Add<kivo::proxy::hysteria::Hysteria2ClientConfig>(
      [make = std::move(make)](const kivo::proxy::hysteria::Hysteria2ClientConfig& m,
                               const i::OutboundBuild& b) { return BuildOutbound(m, b, make); });
}

}  // namespace quarl::hysteria
