#pragma once

// The dialer factory: turns the transport of one handler into its stream dialer (a chain of socket
// dialer, optional domain resolution, transport protocol with its security layer, and the UDP
// split on top) and its packet listener.

#include <memory>

#include <google/protobuf/message.h>

#include "common/clock/clock.h"
#include "i/dial.h"
#include "i/dns.h"
#include "i/netmon.h"
#include "transport/domain/domain.h"
#include "transport/security/engine.h"
#include "transport/socket_setting.h"

namespace quarl::transport {

// The transport of one handler in memory.
struct Config {
  // TlsConfig or RealityConfig; null: none.
  std::shared_ptr<google::protobuf::Message> security;
  // TcpConfig, KcpConfig, WebsocketConfig, HttpConfig, GrpcConfig, HttpUpgradeConfig or
  // SplitHttpConfig; null: raw TCP.
  std::shared_ptr<google::protobuf::Message> protocol;
  std::shared_ptr<SocketSetting> socket;
  std::shared_ptr<i::ECHResolver> dns_server;
  domain::DomainStrategy domain_strategy = domain::DomainStrategy::PreferIPv4;
  // Whether the security message comes from a configuration the user wrote (not a subscription or
  // share link): only then are its key log and certificate file paths honoured.
  bool user_written_security = false;
  // Listening only: the servers behind the listener speak HTTP/1.1 alone (the HTTP proxy server,
  // beside SOCKS at most), so TLS without an ALPN list of its own offers "http/1.1" alone; a
  // browser offered "h2" as well would speak HTTP/2 to a server that cannot answer it.
  bool http1_only = false;
};

class DialerFactory {
 public:
  virtual ~DialerFactory() = default;
  // Both may fill in the config (its socket setting, the setting's time-out, a WebSocket host),
  // which the caller owns; a null config counts as an empty one.
  virtual Result<std::shared_ptr<i::Dialer>> GetDialer(std::shared_ptr<Config> config) = 0;
  virtual Result<std::shared_ptr<i::PacketListener>> GetPacketListener(
      std::shared_ptr<Config> config) = 0;
  // What the stream dialers resolve domain destinations with, so that an outbound that resolves
  // for itself (the domain targets of UDP packets) gets the same answers as its streams; null when
  // the dialers hand domains on unresolved.
  virtual std::shared_ptr<i::IPResolver> DomainResolver() const { return nullptr; }
};

// The factory of the core's own outbounds. Its options are fixed at creation.
class DialerFactoryImp final : public DialerFactory {
 public:
  struct Options {
    bool bind_to_default_nic = false;
    // Also consulted for IPv6 support.
    std::shared_ptr<i::DefaultInterfaceInfo> default_interface_monitor;
    // Null: domains are resolved by the platform.
    std::shared_ptr<i::IPResolver> ip_resolver;
    // Default for settings without one; zero: none.
    clock::Duration dial_timeout{};
  };
  explicit DialerFactoryImp(Options o) : options_(std::move(o)) {}

  Result<std::shared_ptr<i::Dialer>> GetDialer(std::shared_ptr<Config> config) override;
  Result<std::shared_ptr<i::PacketListener>> GetPacketListener(
      std::shared_ptr<Config> config) override;
  // The configured resolver, else the host's own name resolution (what the socket dialer uses).
  std::shared_ptr<i::IPResolver> DomainResolver() const override;

 private:
  std::shared_ptr<i::DialerListener> SocketDialer(Config& config) const;

  const Options options_;
};

// Builds the protocol and security layers over another outbound: `handler` carries streams and
// datagrams through that outbound. The config's socket setting, domain strategy and ECH resolver
// are not used.
class HandlerDialerFactory final : public DialerFactory {
 public:
  HandlerDialerFactory(std::shared_ptr<i::DialerListener> handler,
                       std::shared_ptr<i::ECHResolver> ech_resolver)
      : handler_(std::move(handler)), ech_resolver_(std::move(ech_resolver)) {}

  Result<std::shared_ptr<i::Dialer>> GetDialer(std::shared_ptr<Config> config) override;
  Result<std::shared_ptr<i::PacketListener>> GetPacketListener(
      std::shared_ptr<Config> config) override {
    (void)config;
    return std::shared_ptr<i::PacketListener>(handler_);
  }

 private:
  std::shared_ptr<i::DialerListener> handler_;
  std::shared_ptr<i::ECHResolver> ech_resolver_;
};

// The security layer of a security message; null for none. File paths in it are honoured only
// when `user_written`.
Result<std::shared_ptr<security::Engine>> GetSecurityEngine(
    const google::protobuf::Message* security, std::shared_ptr<i::ECHResolver> ech,
    bool user_written = false);

// The protocol dialer (with its security layer) of `protocol` over `socket`, under a UdpDialer.
// A WebSocket config without a host takes the security message's server name.
Result<std::shared_ptr<i::Dialer>> NewDialer(std::shared_ptr<google::protobuf::Message> protocol,
                                             const google::protobuf::Message* security,
                                             std::shared_ptr<i::DialerListener> socket,
                                             std::shared_ptr<i::ECHResolver> ech,
                                             bool user_written_security = false);

}  // namespace quarl::transport
