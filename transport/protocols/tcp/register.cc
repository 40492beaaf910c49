#include "transport/protocols/tcp/register.h"

#include "common/serial/serial.h"
#include "transport/headers/factory.h"
#include "transport/protocols/tcp/dial.h"

namespace quarl::tcp {
namespace {

class TcpDialer final : public i::Dialer {
 public:
  TcpDialer(TcpConfig config, std::shared_ptr<security::Engine> engine,
            std::shared_ptr<i::Dialer> socket)
      : config_(std::move(config)), engine_(std::move(engine)), socket_(std::move(socket)) {}

  boost::asio::awaitable<Result<std::shared_ptr<buf::Conn>>> Dial(Context ctx,
                                                                  net::Destination dst) override {
    // Plain TCP adds nothing to the socket dialer's connection: its dial is the one awaited, with
    // no frame of this layer around it.
    if (!engine_ && !config_.has_header_settings()) {
      return socket_->Dial(std::move(ctx), std::move(dst));
    }
    return tcp::Dial(std::move(ctx), std::move(dst), config_, engine_, socket_);
  }

 private:
  const TcpConfig config_;
  const std::shared_ptr<security::Engine> engine_;
  const std::shared_ptr<i::Dialer> socket_;
};

// Hands out each accepted connection inside the server side of the header camouflage, which reads
// and checks the peer's request at the connection's first read.
class CamouflageListener final : public i::NetListener {
 public:
  CamouflageListener(std::shared_ptr<i::NetListener> inner,
                     std::shared_ptr<headers::ConnectionAuthenticator> auth)
      : inner_(std::move(inner)), auth_(std::move(auth)) {}

  boost::asio::awaitable<Result<std::shared_ptr<buf::Conn>>> Accept() override {
    auto c = co_await inner_->Accept();
    if (!c) co_return c;
    co_return auth_->Server(std::move(*c));
  }
  bool AcceptsOnto() const override { return inner_->AcceptsOnto(); }
  boost::asio::awaitable<Result<std::shared_ptr<buf::Conn>>> AcceptOnto(
      boost::asio::any_io_executor ex) override {
    auto c = co_await inner_->AcceptOnto(std::move(ex));
    if (!c) co_return c;
    co_return auth_->Server(std::move(*c));
  }
  std::vector<std::shared_ptr<i::NetListener>> AcceptorsOn(
      const std::vector<boost::asio::any_io_executor>& loops) override {
    auto parts = inner_->AcceptorsOn(loops);
    for (auto& p : parts) p = std::make_shared<CamouflageListener>(std::move(p), auth_);
    return parts;
  }
  Error Close() override { return inner_->Close(); }
  net::Destination Addr() const override { return inner_->Addr(); }

 private:
  std::shared_ptr<i::NetListener> inner_;
  std::shared_ptr<headers::ConnectionAuthenticator> auth_;
};

}  // namespace

void RegisterTransport(i::TransportRegistry& registry) {
  registry.Add<TcpConfig>(
      [](const TcpConfig& m, const i::DialBuild& b) -> Result<std::shared_ptr<i::Dialer>> {
        QUARL_ASSIGN_OR_RETURN(auto engine, b.engine());
        return std::make_shared<TcpDialer>(m, std::move(engine), b.socket);
      });
}

void RegisterListener(i::TransportListenerRegistry& registry) {
  registry.Add<TcpConfig>(
      [](const TcpConfig& m, const i::ListenBuild&) -> Result<i::TransportListen> {
        i::TransportListen t;
        if (!m.has_header_settings()) return t;
        // The camouflage the dialling side puts inside its security layer is taken off here the
        // same way, so that two cores configured alike speak to each other.
        QUARL_ASSIGN_OR_RETURN(auto msg, serial::GetInstanceOf(m.header_settings()));
        auto auth = headers::CreateConnectionAuthenticator(*msg);
        if (!auth) {
          return Err(errors::Wrap("failed to create connection authenticator: {}", auth.error()));
        }
        t.wrap = [auth = std::move(*auth)](std::shared_ptr<i::NetListener> l) {
          return std::shared_ptr<i::NetListener>(
              std::make_shared<CamouflageListener>(std::move(l), auth));
        };
        return t;
      });
}

std::shared_ptr<google::protobuf::Message> DefaultTransportConfig() {
  return std::make_shared<TcpConfig>();
}

}  // namespace quarl::tcp
