#include "proxy/hysteria/realm_config.h"

#include <chrono>

namespace quarl::hysteria {

RealmConfig HysteriaRealmConfig(const kivo::proxy::hysteria::RealmConfig* realm,
                                std::shared_ptr<i::IPResolver> resolver) {
  RealmConfig out;
  if (realm == nullptr) return out;
  out.realm_addr = realm->realm_addr();
  out.local_port = static_cast<uint16_t>(realm->local_port() & 0xffff);
  out.stun_servers.assign(realm->stun_servers().begin(), realm->stun_servers().end());
  out.stun_timeout = std::chrono::seconds(realm->stun_timeout());
  out.punch_timeout = std::chrono::seconds(realm->punch_timeout());
  out.heartbeat_interval = std::chrono::seconds(realm->heartbeat_interval());
  out.insecure = realm->insecure();
  out.ip_mode = realm->ip_mode();
  if (realm->has_port_mapping()) {
    const auto& pm = realm->port_mapping();
    out.port_mapping.enabled = pm.enabled();
    out.port_mapping.timeout = std::chrono::seconds(pm.timeout());
    out.port_mapping.lifetime = std::chrono::seconds(pm.lifetime());
  }
  out.resolver = std::move(resolver);
  return out;
}

}  // namespace quarl::hysteria
