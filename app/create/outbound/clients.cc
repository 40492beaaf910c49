#include "app/create/outbound/clients.h"

#include "proxy/mux/client.h"
#include "proxy/uot/uot.h"

namespace quarl::create::outbound {
namespace {

// The Mux.Cool client manager as the proxy handler sees it.
class MuxManager final : public ::quarl::outbound::MuxClientManager {
 public:
  MuxManager(std::shared_ptr<i::Handler> client, MuxStrategy s)
      : m_(std::make_shared<mux::ClientManager>(
            mux::ClientStrategy{s.max_concurrency, s.max_connection}, std::move(client))) {}
  boost::asio::awaitable<Error> HandleReaderWriter(Context ctx, net::Destination dst,
                                                   i::StreamPtr rw) override {
    return m_->HandleReaderWriter(std::move(ctx), std::move(dst), std::move(rw));
  }
  void Cleanup() override { m_->Cleanup(); }

 private:
  const std::shared_ptr<mux::ClientManager> m_;
};

ProtocolClients Make() {
  ProtocolClients c;
  c.mux = [](std::shared_ptr<i::Handler> client,
             MuxStrategy s) -> Result<std::shared_ptr<::quarl::outbound::MuxClientManager>> {
    return std::make_shared<MuxManager>(std::move(client), s);
  };
  c.uot = std::make_shared<uot::Framing>();
  return c;
}

}  // namespace

const ProtocolClients& BuiltInClients() {
  static const ProtocolClients clients = Make();
  return clients;
}

}  // namespace quarl::create::outbound
