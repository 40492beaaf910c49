#include "proxy/hysteria/inbound_config.h"

#include "kivo/proxy/hysteria/hysteria.pb.h"

namespace quarl::hysteria {

void RegisterInbound(proxy::InboundRegistry& registry) {
  // No per-port server: the inbound builder runs a Hysteria 2 inbound from these settings.
  registry.Add<kivo::proxy::hysteria::Hysteria2ServerConfig>(
      [](const kivo::proxy::hysteria::Hysteria2ServerConfig&,
         const proxy::InboundBuild&) -> Result<proxy::InboundProduct> {
        return proxy::InboundProduct();
      });
}

}  // namespace quarl::hysteria
