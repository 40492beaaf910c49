#pragma once

// A datagram header that looks like a uTP packet: a 16-bit connection identifier fixed when the
// header is made, then 1 and 0.

#include "transport/headers/header.h"

namespace quarl::headers::utp {

class UTP final : public PacketHeader {
 public:
  explicit UTP(uint16_t connection_id) : connection_id_(connection_id) {}
  int32_t Size() const override { return 4; }
  void Serialize(std::span<std::byte> out) override;

 private:
  const uint16_t connection_id_;
};

// A header with a pseudo-random connection identifier.
std::shared_ptr<PacketHeader> New();

// Registers the creator of kivo.transport.headers.utp.Config.
void Register();

}  // namespace quarl::headers::utp
