#include "app/create/outbound/builtin.h"

#include "app/dispatcher/packet/packet_dispatcher.h"

#include "proxy/anytls/outbound_config.h"
#include "proxy/freedom/outbound_config.h"
#include "proxy/http/outbound_config.h"
#include "proxy/hysteria/outbound_config.h"
#include "proxy/shadowsocks/outbound_config.h"
#include "proxy/shadowsocks2022/outbound_config.h"
#include "proxy/socks/outbound_config.h"
#include "proxy/trojan/outbound_config.h"
#include "proxy/vless/outbound_config.h"
#include "proxy/vmess/outbound_config.h"
#include "proxy/wireguard/outbound_config.h"

namespace quarl::create::outbound {

void RegisterBuiltinOutbounds(i::OutboundRegistry& r) {
  anytls::RegisterOutbound(r);
  freedom::RegisterOutbound(r);
  http::RegisterOutbound(r);
  hysteria::RegisterOutbound(r);
  shadowsocks::RegisterOutbound(r);
  shadowsocks2022::RegisterOutbound(r);
  socks::RegisterOutbound(r);
  trojan::RegisterOutbound(r);
  vless::RegisterOutbound(r);
  vmess::RegisterOutbound(
      r, vmess::NewAccount,
      vmess::ClientMaker([](task::Executor ex, Context ctx,
                            std::shared_ptr<i::FlowHandler> h) -> std::shared_ptr<udp::UdpConn> {
        return dispatcher::NewDispatcherToPacketConn(std::move(ex), std::move(ctx), std::move(h));
      }));
  wireguard::RegisterOutbound(r);
}

const i::OutboundRegistry& BuiltinOutbounds() {
  static const i::OutboundRegistry registry = [] {
    i::OutboundRegistry r;
    RegisterBuiltinOutbounds(r);
    return r;
  }();
  return registry;
}

}  // namespace quarl::create::outbound
