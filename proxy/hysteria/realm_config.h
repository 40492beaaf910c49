#pragma once

// The realm settings of the Hysteria 2 layer: the rendezvous server, the STUN servers and the
// hole-punching timing. A zero duration or empty text means the realm code's own default.

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "common/clock/clock.h"
#include "kivo/proxy/hysteria/hysteria.pb.h"

namespace quarl::i {
class IPResolver;
}  // namespace quarl::i

namespace quarl::hysteria {

struct RealmPortMapping {
  bool enabled = false;
  clock::Duration timeout{};
  clock::Duration lifetime{};
};

struct RealmConfig {
  std::string realm_addr;
  uint16_t local_port = 0;
  std::vector<std::string> stun_servers;
  clock::Duration stun_timeout{};
  clock::Duration punch_timeout{};
  clock::Duration heartbeat_interval{};
  // Do not verify the rendezvous server's certificate.
  bool insecure = false;
  // Empty, "dual", "v4" or "v6".
  std::string ip_mode;
  RealmPortMapping port_mapping;
  std::shared_ptr<i::IPResolver> resolver;
};

// All zero (resolver included) without a realm message.
RealmConfig HysteriaRealmConfig(const kivo::proxy::hysteria::RealmConfig* realm,
                                std::shared_ptr<i::IPResolver> resolver);

}  // namespace quarl::hysteria
