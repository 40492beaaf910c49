#include "transport/protocols/httpupgrade/register.h"

#include "transport/protocols/httpupgrade/httpupgrade.h"

namespace quarl::httpupgrade {

void RegisterTransport(i::TransportRegistry& registry) {
  registry.Add<HttpUpgradeConfig>(
      [](const HttpUpgradeConfig& m, const i::DialBuild& b) -> Result<std::shared_ptr<i::Dialer>> {
        QUARL_ASSIGN_OR_RETURN(auto engine, b.engine());
        return std::make_shared<Dialer>(m, std::move(engine), b.socket);
      });
}

void RegisterListener(i::TransportListenerRegistry& registry) {
  registry.Add<HttpUpgradeConfig>(
      [](const HttpUpgradeConfig& m, const i::ListenBuild&) -> Result<i::TransportListen> {
        i::TransportListen t;
        t.use_h2 = false;
        t.serve = i::ServeWith([m](Context ctx, net::Destination dst,
                                   std::shared_ptr<i::Listener> inner, i::AddConn add) {
          return Listen(std::move(ctx), std::move(dst), m, std::move(inner), std::move(add));
        });
        return t;
      });
}

}  // namespace quarl::httpupgrade
