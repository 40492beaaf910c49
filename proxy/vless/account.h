#pragma once

// The user of a VLESS node: its UUID, the flow mode and the encryption text (kept, not used).

#include <string>

#include "common/protocol/headers.h"
#include "common/protocol/id.h"

namespace quarl::vless {

inline constexpr const char* kXRV = "xtls-rprx-vision";
inline constexpr const char* kXRVUdp443 = "xtls-rprx-vision-udp443";

class MemoryAccount final : public protocol::Account {
 public:
  MemoryAccount(protocol::ID id, std::string flow, std::string encryption)
      : id_(std::move(id)), flow_(std::move(flow)), encryption_(std::move(encryption)) {}
  // Only another VLESS account with the same 16 UUID bytes.
  bool Equals(const protocol::Account& other) const override;
  const protocol::ID& ID() const noexcept { return id_; }
  const std::string& Flow() const noexcept { return flow_; }
  const std::string& Encryption() const noexcept { return encryption_; }

 private:
  protocol::ID id_;
  std::string flow_;
  std::string encryption_;
};

}  // namespace quarl::vless
