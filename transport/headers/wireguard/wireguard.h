#pragma once

// A datagram header that looks like a WireGuard transport message: 04 00 00 00.

#include "transport/headers/header.h"

namespace quarl::headers::wireguard {

class Wireguard final : public PacketHeader {
 public:
  int32_t Size() const override { return 4; }
  void Serialize(std::span<std::byte> out) override;
};

std::shared_ptr<PacketHeader> NewWireguard();

// Registers the creator of kivo.transport.headers.wireguard.WireguardConfig.
void Register();

}  // namespace quarl::headers::wireguard
