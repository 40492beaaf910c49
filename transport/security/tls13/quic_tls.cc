/*
 * Adapts the client and server handshakes to the single QuicTLS interface, so a QUIC connection
 * can drive either role through the same calls. A factory checks the configuration, then builds an
 * adapter that owns its handshake and hands it the transport parameters. From there calls forward
 * straight to that handshake, which holds the state: bytes enter through Provide and results leave
 * through the queue behind Events. Queries that have no meaning for a role get a fixed answer
 * instead.
 */
#include "transport/security/tls13/quic_tls.h"

#include "transport/security/tls13/server_handshake.h"

namespace quarl::tls13 {
namespace {

class ClientSide final : public QuicTLS {
 public:
  ClientSide(std::shared_ptr<const ClientConfig> config, std::string tp) : hs_(std::move(config)) {
    // Set during construction, so the parameters are in place before Start can queue the hello
    // that carries them.
    hs_.SetTransportParameters(std::move(tp));
  }
  bool IsClient() const override { return true; }
  Error Start() override { return hs_.Start(); }
  Error Provide(Level level, std::string_view data) override { return hs_.Provide(level, data); }
  // This is the handshake's own queue, not a copy: the caller consumes events by popping them from
  // the front.
  std::deque<Event>& Events() override { return hs_.Events(); }
  bool Done() const override { return hs_.Done(); }
  uint8_t Alert() const override { return hs_.Alert(); }
  bool Drained(Level level) const override { return hs_.Drained(level); }
  const Suite* CipherSuite() const override { return hs_.CipherSuite(); }
  const std::string& Alpn() const override { return hs_.Alpn(); }
  const std::string& PeerTransportParameters() const override {
    return hs_.PeerTransportParameters();
  }
  const std::string& ServerName() const override { return empty_; }
  const std::vector<std::string>& PeerChain() const override { return hs_.PeerChain(); }
  std::shared_ptr<const Session> EarlySession() const override { return hs_.EarlySession(); }
  bool EarlyDataAccepted() const override { return hs_.EarlyDataAccepted(); }

 private:
  ClientHandshake hs_;
  // Gives ServerName, which returns a reference, a string that lives as long as this object.
  std::string empty_;
};

class ServerSide final : public QuicTLS {
 public:
  ServerSide(std::shared_ptr<const ServerConfig> config, std::string tp) : hs_(std::move(config)) {
    hs_.SetTransportParameters(std::move(tp));
  }
  bool IsClient() const override { return false; }
  // A default Error means success, so callers can start either role without checking which one
  // they hold.
  Error Start() override { return Error(); }
  Error Provide(Level level, std::string_view data) override { return hs_.Provide(level, data); }
  std::deque<Event>& Events() override { return hs_.Events(); }
  bool Done() const override { return hs_.Done(); }
  uint8_t Alert() const override { return hs_.Alert(); }
  bool Drained(Level level) const override { return hs_.Drained(level); }
  const Suite* CipherSuite() const override { return hs_.CipherSuite(); }
  const std::string& Alpn() const override { return hs_.Alpn(); }
  const std::string& PeerTransportParameters() const override {
    return hs_.PeerTransportParameters();
  }
  const std::string& ServerName() const override { return hs_.ServerName(); }
  const std::vector<std::string>& PeerChain() const override { return empty_chain_; }
  bool EarlyDataAccepted() const override { return hs_.EarlyDataAccepted(); }
  // Only the server overrides this; on a client the call falls through to the base class and does
  // nothing.
  void SetEarlyDataContext(std::string context) override {
    hs_.SetEarlyDataContext(std::move(context));
  }

 private:
  ServerHandshake hs_;
  // Never filled; backs the reference PeerChain returns.
  std::vector<std::string> empty_chain_;
};

}  // namespace

Result<std::unique_ptr<QuicTLS>> NewQuicClientTLS(std::shared_ptr<const ClientConfig> config,
                                                  std::string transport_parameters) {
  // The null test must come first, since the mode and protocol checks both dereference the
  // pointer.
  if (!config || !config->quic)
    return Err(errors::New("tls: client configuration not in quic mode"));
  // With quic set and an empty alpn list, the first check passes and this one returns the error,
  // before any handshake exists.
  if (config->alpn.empty()) return Err(errors::New("tls: quic needs an application protocol"));
  return std::unique_ptr<QuicTLS>(
      std::make_unique<ClientSide>(std::move(config), std::move(transport_parameters)));
}

Result<std::unique_ptr<QuicTLS>> NewQuicServerTLS(std::shared_ptr<const ServerConfig> config,
                                                  std::string transport_parameters) {
  if (!config || !config->quic)
    return Err(errors::New("tls: server configuration not in quic mode"));
  if (config->alpn.empty()) return Err(errors::New("tls: quic needs an application protocol"));
  // Ownership of both arguments moves only here, after the checks have finished reading config.
  return std::unique_ptr<QuicTLS>(
      std::make_unique<ServerSide>(std::move(config), std::move(transport_parameters)));
}

}  // namespace quarl::tls13
