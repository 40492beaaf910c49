#pragma once

// The Hysteria 2 outbound of a handler, from its configuration message. The translation is
// checked; the maker checks the settings the client would refuse and builds the outbound.

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "common/clock/clock.h"
#include "common/net/address.h"
#include "i/outbound_maker.h"
#include "kivo/transport/security/tls/tls.pb.h"
#include "proxy/hysteria/realm_config.h"
#include "transport/domain/domain.h"

namespace kivo::proxy::hysteria {
class Hysteria2ClientConfig;
}  // namespace kivo::proxy::hysteria

namespace quarl::realm {
class HttpTransport;
}  // namespace quarl::realm

namespace quarl::hysteria {

struct TlsSettings {
  std::string server_name;
  bool allow_insecure = false;
  // The settings the peer-certificate check is bound to.
  std::shared_ptr<const kivo::transport::security::tls::TlsConfig> tls_config;
  // DER certificates; the client makes its pool of them and reports a bad one.
  std::vector<std::string> root_cas;
  std::string ech_config;
};

struct QuicSettings {
  uint64_t initial_stream_receive_window = 0;
  uint64_t max_stream_receive_window = 0;
  uint64_t initial_connection_receive_window = 0;
  uint64_t max_connection_receive_window = 0;
  clock::Duration max_idle_timeout{};
  clock::Duration keep_alive_period{};
  bool disable_path_mtu_discovery = false;
  bool disable_chrome_parrot = false;
};

struct OutboundSettings {
  std::string tag;
  std::shared_ptr<i::PacketListener> packet_listener;
  std::shared_ptr<i::Dialer> dialer;
  std::string auth;
  TlsSettings tls;
  QuicSettings quic;
  // Bytes per second; 0: no limit.
  uint64_t max_tx = 0;
  uint64_t max_rx = 0;
  bool fast_open = false;
  std::string salamander_password;
  net::Address address;
  std::shared_ptr<i::PortSelector> port_picker;
  std::shared_ptr<i::IPResolver> resolver;
  domain::DomainStrategy domain_strategy{};
  bool reject_quic = false;
  RealmConfig realm;
  // The rendezvous requests' HTTP exchange for a realm node; none: a direct connection.
  std::shared_ptr<realm::HttpTransport> realm_transport;
};

// Windows in MiB win over windows in bytes, bandwidth in Mbit/s over MiB/s; the server name is the
// handler's address unless the TLS settings name one.
Result<i::OutboundProduct> BuildOutbound(const kivo::proxy::hysteria::Hysteria2ClientConfig& config,
                                         const i::OutboundBuild& build,
                                         const i::Maker<OutboundSettings, i::Outbound>& make);
// "invalid realm address" for a realm node whose address does not read; "failed to create
// obfuscator: password too short" for a Salamander password of 1 to 3 bytes; a bad root
// certificate fails.
Result<std::shared_ptr<i::Outbound>> MakeOutbound(OutboundSettings settings);
void RegisterOutbound(i::OutboundRegistry& registry,
                      i::Maker<OutboundSettings, i::Outbound> make = MakeOutbound);

}  // namespace quarl::hysteria
