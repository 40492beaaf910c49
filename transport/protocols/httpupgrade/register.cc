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

}  // namespace quarl::httpupgrade
