#pragma once

// The TLS client security layer of a node: its configuration is built once at creation, and each
// dial works on a copy with the dial's destination and the transport's ALPN wishes applied.

#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "i/dns.h"
#include "transport/security/engine.h"
#include "transport/security/tls/config.h"

namespace quarl::tls {

class Engine final : public security::Engine {
 public:
  Engine(TlsConfig config, std::shared_ptr<const Config> tls_config,
         std::shared_ptr<i::ECHResolver> dns_server)
      : config_(std::move(config)),
        tls_config_(std::move(tls_config)),
        dns_server_(std::move(dns_server)) {}

  // A standard TLS client over `conn`, not yet handshaken: the handshake runs at the first read or
  // write, or when the negotiated protocol is asked. Never fails for the plain client.
  boost::asio::awaitable<Result<std::shared_ptr<buf::Conn>>> GetClientConn(
      std::shared_ptr<buf::Conn> conn, std::vector<security::Option> opts) override;
  using security::Engine::GetClientConn;

  Result<std::shared_ptr<Config>> GetTLSConfig(std::vector<security::Option> opts) override;

  const TlsConfig& config() const { return config_; }

  // Sets the ECH configuration list of a per-connection configuration (whose server name is set):
  // the configured list, else with enable_ech the resolver's answer for the server name. A lookup
  // that cannot be made or fails is logged and leaves the connection without ECH. A server that
  // refused ECH before and offered retry configurations is given those instead.
  boost::asio::awaitable<void> ApplyECH(Config& config) const;

 private:
  // The configurations servers that refused ECH offered instead, by server name: the next
  // connection to the name encrypts to them (the server has replaced its keys).
  struct Retries {
    std::mutex mu;
    std::map<std::string, std::vector<uint8_t>> by_name;
  };

  const TlsConfig config_;
  const std::shared_ptr<const Config> tls_config_;
  const std::shared_ptr<i::ECHResolver> dns_server_;
  const std::shared_ptr<Retries> retries_ = std::make_shared<Retries>();
};

// Builds the engine of `config`. A configuration with ECH (a list or enable_ech) and no browser
// imitation dials with our own TLS 1.3 client and its default hello, since libssl has no ECH.
Result<std::shared_ptr<Engine>> NewEngine(const TlsConfig& config,
                                          std::shared_ptr<i::ECHResolver> dns_server,
                                          BuildOptions build = {});

}  // namespace quarl::tls
