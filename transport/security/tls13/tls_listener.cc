#include "transport/security/tls13/tls_listener.h"

#include "common/log/log.h"
#include "transport/security/tls/config.h"
#include "transport/security/tls/conn.h"
#include "transport/security/tls13/server_conn.h"
#include "transport/security/tls13/server_handshake.h"

namespace quarl::tls13 {
namespace {

// Hands out each accepted connection as the server side of TLS; the handshake runs at its first
// use, on the task that serves it, so a slow client never holds up the accept loop. With `own`
// set the own TLS 1.3 server serves them, else libssl.
class TlsListener final : public i::NetListener {
 public:
  TlsListener(std::shared_ptr<i::NetListener> inner, std::shared_ptr<const tls::Config> config,
              std::shared_ptr<const ServerConfig> own)
      : inner_(std::move(inner)), config_(std::move(config)), own_(std::move(own)) {}

  boost::asio::awaitable<Result<std::shared_ptr<buf::Conn>>> Accept() override {
    auto c = co_await inner_->Accept();
    if (!c) co_return c;
    co_return Wrap(std::move(*c));
  }
  bool AcceptsOnto() const override { return inner_->AcceptsOnto(); }
  boost::asio::awaitable<Result<std::shared_ptr<buf::Conn>>> AcceptOnto(
      boost::asio::any_io_executor ex) override {
    auto c = co_await inner_->AcceptOnto(std::move(ex));
    if (!c) co_return c;
    co_return Wrap(std::move(*c));
  }
  // Each loop's acceptor hands out TLS connections in turn.
  std::vector<std::shared_ptr<i::NetListener>> AcceptorsOn(
      const std::vector<boost::asio::any_io_executor>& loops) override {
    auto parts = inner_->AcceptorsOn(loops);
    for (auto& p : parts) {
      if (p) p = std::make_shared<TlsListener>(std::move(p), config_, own_);
    }
    return parts;
  }
  Error Close() override { return inner_->Close(); }
  net::Destination Addr() const override { return inner_->Addr(); }

 private:
  std::shared_ptr<buf::Conn> Wrap(std::shared_ptr<buf::Conn> c) const {
    if (own_) return ServerConn::Server(std::move(c), own_);
    return tls::Conn::Server(std::move(c), config_);
  }

  std::shared_ptr<i::NetListener> inner_;
  std::shared_ptr<const tls::Config> config_;
  std::shared_ptr<const ServerConfig> own_;
};

}  // namespace

void RegisterTlsListener(i::SecurityListenerRegistry& registry) {
  registry.Add<tls::TlsConfig>(
      [](const tls::TlsConfig& m, const i::SecurityListenBuild& b) -> Result<i::SecureListen> {
        std::vector<std::string> alpn = b.use_h2       ? std::vector<std::string>{"h2"}
                                        : b.http1_only ? std::vector<std::string>{"http/1.1"}
                                                       : std::vector<std::string>{"h2", "http/1.1"};
        QUARL_ASSIGN_OR_RETURN(
            auto config, tls::GetTLSConfig(&m, {tls::WithNextProtocol(std::move(alpn))},
                                           tls::BuildOptions{.user_written = b.user_written}));
        std::shared_ptr<const tls::Config> shared = std::move(config);
        // libssl has no server side of ECH: a listener with ECH keys runs on the own server.
        std::shared_ptr<const ServerConfig> own;
        if (!shared->ech_key_set.empty()) {
          QUARL_ASSIGN_OR_RETURN(auto made, ServerFromTLSConfig(shared));
          own = std::move(made);
        }
        return i::SecureListen([shared, own](std::shared_ptr<i::NetListener> l) {
          if (own) {
            log::Info("tls server: own TLS 1.3 server (ECH keys set)",
                      log::F("addr", l->Addr().NetAddr()));
          } else {
            log::Info("tls server: libssl", log::F("addr", l->Addr().NetAddr()));
          }
          return std::shared_ptr<i::NetListener>(
              std::make_shared<TlsListener>(std::move(l), shared, own));
        });
      });
}

}  // namespace quarl::tls13
