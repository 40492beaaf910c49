#include "transport/headers/wechat/wechat.h"

#include "common/creator/creator.h"
#include "common/rand/rand.h"
#include "kivo/transport/headers/wechat/wechat.pb.h"

namespace quarl::headers::wechat {

void VideoChat::Serialize(std::span<std::byte> out) {
  const uint32_t sn = sn_.fetch_add(1, std::memory_order_relaxed) + 1;
  static constexpr uint8_t kTail[] = {0x00, 0x10, 0x11, 0x18, 0x30, 0x22, 0x30};
  out[0] = std::byte{0xA1};
  out[1] = std::byte{0x08};
  out[2] = std::byte(sn >> 24);
  out[3] = std::byte(sn >> 16);
  out[4] = std::byte(sn >> 8);
  out[5] = std::byte(sn);
  for (size_t i = 0; i < sizeof(kTail); ++i) out[6 + i] = std::byte(kTail[i]);
}

std::shared_ptr<PacketHeader> NewVideoChat() {
  return std::make_shared<VideoChat>(uint32_t(rand::Intn(65536)));
}

void Register() {
  (void)creator::RegisterConfig<kivo::transport::headers::wechat::VideoConfig>(
      [](const Context&, const auto&) -> Result<std::any> { return std::any(NewVideoChat()); });
}

}  // namespace quarl::headers::wechat
