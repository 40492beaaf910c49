#include "transport/security/tls/register.h"

#include "transport/security/tls/config.h"
#include "transport/security/tls/conn.h"
#include "transport/security/tls/engine.h"

namespace quarl::tls {
namespace {

// Hands out each accepted connection as the server side of TLS; the handshake runs at its first
// use, on the task that serves it, so a slow client never holds up the accept loop.
class TlsListener final : public i::NetListener {
 public:
  TlsListener(std::shared_ptr<i::NetListener> inner, std::shared_ptr<const Config> config)
      : inner_(std::move(inner)), config_(std::move(config)) {}

  boost::asio::awaitable<Result<std::shared_ptr<buf::Conn>>> Accept() override {
    auto c = co_await inner_->Accept();
    if (!c) co_return c;
    co_return std::shared_ptr<buf::Conn>(Conn::Server(std::move(*c), config_));
  }
  bool AcceptsOnto() const override { return inner_->AcceptsOnto(); }
  boost::asio::awaitable<Result<std::shared_ptr<buf::Conn>>> AcceptOnto(
      boost::asio::any_io_executor ex) override {
    auto c = co_await inner_->AcceptOnto(std::move(ex));
    if (!c) co_return c;
    co_return std::shared_ptr<buf::Conn>(Conn::Server(std::move(*c), config_));
  }
  // Each loop's acceptor hands out TLS connections in turn.
  std::vector<std::shared_ptr<i::NetListener>> AcceptorsOn(
      const std::vector<boost::asio::any_io_executor>& loops) override {
    auto parts = inner_->AcceptorsOn(loops);
    for (auto& p : parts) p = std::make_shared<TlsListener>(std::move(p), config_);
    return parts;
  }
  Error Close() override { return inner_->Close(); }
  net::Destination Addr() const override { return inner_->Addr(); }

 private:
  std::shared_ptr<i::NetListener> inner_;
  std::shared_ptr<const Config> config_;
};

}  // namespace

void RegisterSecurity(i::SecurityRegistry& registry) {
  registry.Add<TlsConfig>(
      [](const TlsConfig& m,
         const i::SecurityBuild& b) -> Result<std::shared_ptr<security::Engine>> {
        auto e = NewEngine(m, b.ech, BuildOptions{.user_written = b.user_written});
        if (!e) return Err(errors::Wrap("failed to create tls engine: {}", e.error()));
        return std::shared_ptr<security::Engine>(std::move(*e));
      });
}

void RegisterListener(i::SecurityListenerRegistry& registry) {
  registry.Add<TlsConfig>([](const TlsConfig& m,
                             const i::SecurityListenBuild& b) -> Result<i::SecureListen> {
    std::vector<std::string> alpn =
        b.use_h2 ? std::vector<std::string>{"h2"} : std::vector<std::string>{"h2", "http/1.1"};
    QUARL_ASSIGN_OR_RETURN(auto config, GetTLSConfig(&m, {WithNextProtocol(std::move(alpn))},
                                                     BuildOptions{.user_written = b.user_written}));
    std::shared_ptr<const Config> shared = std::move(config);
    return i::SecureListen([shared](std::shared_ptr<i::NetListener> l) {
      return std::shared_ptr<i::NetListener>(std::make_shared<TlsListener>(std::move(l), shared));
    });
  });
}

}  // namespace quarl::tls
