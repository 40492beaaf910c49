#include "transport/headers/utp/utp.h"

#include "common/creator/creator.h"
#include "common/rand/rand.h"
#include "kivo/transport/headers/utp/utp.pb.h"

namespace quarl::headers::utp {

void UTP::Serialize(std::span<std::byte> out) {
  out[0] = std::byte(connection_id_ >> 8);
  out[1] = std::byte(connection_id_);
  out[2] = std::byte{1};  // header
  out[3] = std::byte{0};  // extension
}

std::shared_ptr<PacketHeader> New() { return std::make_shared<UTP>(uint16_t(rand::Uint32())); }

void Register() {
  (void)creator::RegisterConfig<kivo::transport::headers::utp::Config>(
      [](const Context&, const auto&) -> Result<std::any> { return std::any(New()); });
}

}  // namespace quarl::headers::utp
