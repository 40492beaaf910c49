#include "proxy/hysteria/inbound_config.h"

#include "kivo/proxy/hysteria/hysteria.pb.h"

namespace quarl::hysteria {

void RegisterInbound(proxy::InboundRegistry& registry) {
  registry.Add<kivo::proxy::hysteria::Hysteria2ServerConfig>(
      [](const kivo::proxy::hysteria::Hysteria2ServerConfig&,
         const proxy::InboundBuild&) -> Result<proxy::InboundProduct> {
        proxy::InboundProduct product;
        product.not_supported = "hysteria2 inbound";
        return product;
      });
}

}  // namespace quarl::hysteria
