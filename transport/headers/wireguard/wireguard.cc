#include "transport/headers/wireguard/wireguard.h"

#include "common/creator/creator.h"
#include "kivo/transport/headers/wireguard/wireguard.pb.h"

namespace quarl::headers::wireguard {

void Wireguard::Serialize(std::span<std::byte> out) {
  out[0] = std::byte{0x04};
  out[1] = out[2] = out[3] = std::byte{0};
}

std::shared_ptr<PacketHeader> NewWireguard() { return std::make_shared<Wireguard>(); }

void Register() {
  (void)creator::RegisterConfig<kivo::transport::headers::wireguard::WireguardConfig>(
      [](const Context&, const auto&) -> Result<std::any> { return std::any(NewWireguard()); });
}

}  // namespace quarl::headers::wireguard
