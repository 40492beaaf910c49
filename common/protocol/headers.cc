#include "common/protocol/headers.h"

#include "common/os/os.h"

namespace quarl::protocol {

SecurityType GetSecurityType(SecurityType s) {
  return GetSecurityType(s, os::HasAESGCMHardwareSupport());
}

SecurityType GetSecurityType(SecurityType s, bool aes_gcm_hardware) noexcept {
  if (s == kivo::proxy::vmess::SecurityType_AUTO || s == kivo::proxy::vmess::SecurityType_UNKNOWN) {
    return aes_gcm_hardware ? kivo::proxy::vmess::SecurityType_AES128_GCM
                            : kivo::proxy::vmess::SecurityType_CHACHA20_POLY1305;
  }
  return s;
}

net::Destination RequestHeader::Destination() const {
  return net::Destination{address, port,
                          command == RequestCommand::UDP ? net::Network::UDP : net::Network::TCP};
}

}  // namespace quarl::protocol
