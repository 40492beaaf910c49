#include "transport/protocols/tcp/register.h"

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

}  // namespace

void RegisterTransport(i::TransportRegistry& registry) {
  registry.Add<TcpConfig>(
      [](const TcpConfig& m, const i::DialBuild& b) -> Result<std::shared_ptr<i::Dialer>> {
        QUARL_ASSIGN_OR_RETURN(auto engine, b.engine());
        return std::make_shared<TcpDialer>(m, std::move(engine), b.socket);
      });
}

std::shared_ptr<google::protobuf::Message> DefaultTransportConfig() {
  return std::make_shared<TcpConfig>();
}

}  // namespace quarl::tcp
