#pragma once

// A datagram header that looks like a video-call packet: 13 bytes with a 32-bit sequence number
// advanced (wrapping) before every datagram.

#include <atomic>

#include "transport/headers/header.h"

namespace quarl::headers::wechat {

class VideoChat final : public PacketHeader {
 public:
  // The first header written carries `start` + 1.
  explicit VideoChat(uint32_t start) : sn_(start) {}
  int32_t Size() const override { return 13; }
  void Serialize(std::span<std::byte> out) override;

 private:
  std::atomic<uint32_t> sn_;
};

// A header whose number starts at a pseudo-random value below 65536.
std::shared_ptr<PacketHeader> NewVideoChat();

// Registers the creator of kivo.transport.headers.wechat.VideoConfig.
void Register();

}  // namespace quarl::headers::wechat
