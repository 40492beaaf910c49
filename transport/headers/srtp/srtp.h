#pragma once

// A datagram header that looks like the start of an SRTP packet: 0xB5E8, then a 16-bit sequence
// number advanced (wrapping) before every datagram.

#include <atomic>

#include "transport/headers/header.h"

namespace quarl::headers::srtp {

class SRTP final : public PacketHeader {
 public:
  // The first header written carries `start` + 1.
  explicit SRTP(uint16_t start) : number_(start) {}
  int32_t Size() const override { return 4; }
  void Serialize(std::span<std::byte> out) override;

 private:
  std::atomic<uint16_t> number_;
};

// A header with a pseudo-random start.
std::shared_ptr<PacketHeader> New();

// Registers the creator of kivo.transport.headers.srtp.Config.
void Register();

}  // namespace quarl::headers::srtp
