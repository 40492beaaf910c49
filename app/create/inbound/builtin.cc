#include "app/create/inbound/builtin.h"

#include "proxy/http/inbound_config.h"
#include "proxy/hysteria/inbound_config.h"
#include "proxy/portforward/inbound_config.h"
#include "proxy/socks/inbound_config.h"

namespace quarl::create::inbound {

void RegisterBuiltinInbounds(proxy::InboundRegistry& r) {
  socks::RegisterInbound(r);
  http::RegisterInbound(r);
  portforward::RegisterInbound(r);
  hysteria::RegisterInbound(r);
}

const proxy::InboundRegistry& BuiltinInbounds() {
  static const proxy::InboundRegistry registry = [] {
    proxy::InboundRegistry r;
    RegisterBuiltinInbounds(r);
    return r;
  }();
  return registry;
}

}  // namespace quarl::create::inbound
