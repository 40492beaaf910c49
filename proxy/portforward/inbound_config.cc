#include "proxy/portforward/inbound_config.h"

#include <memory>
#include <utility>

#include "kivo/proxy/dokodemo/dokodemo.pb.h"
#include "proxy/portforward/door.h"

namespace quarl::portforward {

namespace {

Result<proxy::InboundProduct> BuildInbound(const kivo::proxy::dokodemo::DokodemoConfig& c,
                                           const proxy::InboundBuild& build) {
  DoorSettings d;
  d.Address = proxy::ConfiguredAddress(c.address());
  d.Port = net::Port(static_cast<uint16_t>(c.port()));
  for (int n : c.networks()) d.Networks.push_back(static_cast<net::Network>(n));
  d.Handler = build.handler;
  proxy::InboundProduct product;
  product.server = std::make_shared<Door>(std::move(d));
  return product;
}

}  // namespace

void RegisterInbound(proxy::InboundRegistry& registry) {
  registry.Add<kivo::proxy::dokodemo::DokodemoConfig>(&BuildInbound);
}

}  // namespace quarl::portforward
