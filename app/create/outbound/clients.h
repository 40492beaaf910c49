#pragma once

// The protocol clients an outbound handler can be built around, each made from a settings record
// filled from the handler's configuration. Each protocol's package provides its maker; a build
// without a protocol's client refuses that protocol with "<protocol> is not supported yet".
// Tests substitute their own makers to see what a configuration turns into.

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "app/create/realm_config.h"
#include "app/outbound/proxy_handler.h"
#include "common/clock/clock.h"
#include "common/errors/errors.h"
#include "common/net/address.h"
#include "common/protocol/headers.h"
#include "common/protocol/id.h"
#include "common/protocol/server_picker.h"
#include "common/uuid/uuid.h"
#include "i/dial.h"
#include "i/dns.h"
#include "i/handler.h"
#include "i/timeout.h"
#include "i/user.h"
#include "kivo/proxy/shadowsocks/shadowsocks.pb.h"
#include "kivo/proxy/vmess/vmess.pb.h"
#include "kivo/proxy/wireguard/wireguard.pb.h"
#include "kivo/transport/security/tls/tls.pb.h"
#include "transport/domain/domain.h"

namespace quarl::create::outbound {

struct HttpClientSettings {
  net::Address address;
  std::shared_ptr<i::PortSelector> port_picker;
  std::string username;
  std::string password;
  bool h1_skip_wait_for_reply = false;
  std::shared_ptr<i::Dialer> dialer;
};

struct AnytlsClientSettings {
  net::Address address;
  std::shared_ptr<i::PortSelector> port_picker;
  std::string password;
  clock::Duration idle_session_check_interval{};
  clock::Duration idle_session_timeout{};
  uint32_t min_idle_session = 0;
  bool disable_reuse = false;
  std::shared_ptr<i::Dialer> dialer;
};

// The account is made by the client's package from the password (as the user's secret) and the
// cipher, with both further options off.
struct ShadowsocksClientSettings {
  net::Address address;
  std::shared_ptr<i::PortSelector> port_picker;
  std::string password;
  kivo::proxy::shadowsocks::ShadowsocksCipherType cipher_type{};
  std::shared_ptr<i::Dialer> dialer;
};

struct VlessClientSettings {
  net::Address address;
  std::shared_ptr<i::PortSelector> server_picker;
  protocol::ID id;
  std::string flow;
  std::string encryption;
  const i::TimeoutSetting* timeout_setting = nullptr;
  std::shared_ptr<i::Dialer> dialer;
};

struct Shadowsocks2022ClientSettings {
  net::Address address;
  std::shared_ptr<i::PortSelector> port_picker;
  std::string key;
  std::string method;
  std::shared_ptr<i::Dialer> dialer;
};

// The account is made by the client's package from the password as the user's secret.
struct TrojanClientSettings {
  net::Address address;
  std::shared_ptr<i::PortSelector> port_picker;
  std::string password;
  std::shared_ptr<i::Dialer> dialer;
  bool vision = false;
};

// The user's secret is the canonical text of `id`; both further options are off.
struct VmessAccountSettings {
  uuid::UUID id;
  uint32_t alter_id = 0;
  kivo::proxy::vmess::SecurityType security{};
};

struct VmessClientSettings {
  std::shared_ptr<protocol::ServerPicker> server_picker;
  std::shared_ptr<i::Dialer> dialer;
};

struct SocksClientSettings {
  net::Destination server_dest;
  std::string user;
  std::string secret;
  const i::TimeoutSetting* policy = nullptr;
  bool delay_auth_write = false;
  std::shared_ptr<i::IPResolver> dns;  // may be null
  std::shared_ptr<i::Dialer> dialer;
};

struct Hysteria2TlsSettings {
  std::string server_name;
  bool allow_insecure = false;
  // The settings the peer-certificate check is bound to.
  std::shared_ptr<const kivo::transport::security::tls::TlsConfig> tls_config;
  // DER certificates; the client's package makes its pool of them and reports a bad one.
  std::vector<std::string> root_cas;
  std::string ech_config;
};

struct Hysteria2QuicSettings {
  uint64_t initial_stream_receive_window = 0;
  uint64_t max_stream_receive_window = 0;
  uint64_t initial_connection_receive_window = 0;
  uint64_t max_connection_receive_window = 0;
  clock::Duration max_idle_timeout{};
  clock::Duration keep_alive_period{};
  bool disable_path_mtu_discovery = false;
  bool disable_chrome_parrot = false;
};

struct Hysteria2ClientSettings {
  std::string tag;
  std::shared_ptr<i::PacketListener> packet_listener;
  std::shared_ptr<i::Dialer> dialer;
  std::string auth;
  Hysteria2TlsSettings tls;
  Hysteria2QuicSettings quic;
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
};

struct FreedomSettings {
  std::string tag;
  std::shared_ptr<i::Dialer> dialer;
  std::shared_ptr<i::PacketListener> packet_listener;
  std::shared_ptr<i::IPResolver> dns;
};

struct WireguardSettings {
  std::string name;
  std::shared_ptr<const kivo::proxy::wireguard::DeviceConfig> conf;
  std::shared_ptr<i::IPResolver> dns_for_request_address;
  std::shared_ptr<i::IPResolver> dns_for_endpoint;
  domain::DomainStrategy strategy{};
  std::shared_ptr<i::Dialer> dialer;
};

// Mux.Cool limits: sessions at a time on one connection, and sessions one connection carries.
struct MuxStrategy {
  uint32_t max_concurrency = 1;
  uint32_t max_connection = 16;
};

template <class Settings, class T>
using Maker = std::function<Result<std::shared_ptr<T>>(Settings)>;

struct ProtocolClients {
  Maker<HttpClientSettings, i::Handler> http;
  Maker<AnytlsClientSettings, i::Handler> anytls;
  Maker<ShadowsocksClientSettings, i::Handler> shadowsocks;
  Maker<VlessClientSettings, i::Handler> vless;
  Maker<Shadowsocks2022ClientSettings, i::Handler> shadowsocks_2022;
  Maker<TrojanClientSettings, i::Handler> trojan;
  Maker<VmessAccountSettings, const protocol::Account> vmess_account;
  Maker<VmessClientSettings, i::Handler> vmess;
  Maker<SocksClientSettings, i::Handler> socks;
  Maker<Hysteria2ClientSettings, i::Outbound> hysteria2;
  Maker<FreedomSettings, i::Outbound> freedom;
  Maker<WireguardSettings, i::Outbound> wireguard;
  // The mux client side over a handler's client.
  std::function<Result<std::shared_ptr<::quarl::outbound::MuxClientManager>>(
      std::shared_ptr<i::Handler>, MuxStrategy)>
      mux;
  // Null: UDP over TCP cannot be set up.
  std::shared_ptr<i::UotFraming> uot;
};

// The clients this build has.
const ProtocolClients& BuiltInClients();

}  // namespace quarl::create::outbound
