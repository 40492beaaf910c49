#include "transport/headers/srtp/srtp.h"

#include "common/creator/creator.h"
#include "common/rand/rand.h"
#include "kivo/transport/headers/srtp/srtp.pb.h"

namespace quarl::headers::srtp {

void SRTP::Serialize(std::span<std::byte> out) {
  const uint16_t n = uint16_t(number_.fetch_add(1, std::memory_order_relaxed) + 1);
  out[0] = std::byte{0xB5};
  out[1] = std::byte{0xE8};
  out[2] = std::byte(n >> 8);
  out[3] = std::byte(n);
}

std::shared_ptr<PacketHeader> New() { return std::make_shared<SRTP>(uint16_t(rand::Uint32())); }

void Register() {
  // The message's fields are not read: the header bytes never vary with them.
  (void)creator::RegisterConfig<kivo::transport::headers::srtp::Config>(
      [](const Context&, const auto&) -> Result<std::any> { return std::any(New()); });
}

}  // namespace quarl::headers::srtp
