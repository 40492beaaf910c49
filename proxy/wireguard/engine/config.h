#pragma once

// The device configuration in the set form of WireGuard's cross-platform configuration protocol,
// as the outbound writes it: one key=value per line. Keys are hexadecimal (64 digits); a
// `public_key` line starts a peer, and the peer lines that follow belong to it.
//
//   private_key=<hex>
//   public_key=<hex>
//   preshared_key=<hex>
//   endpoint=<host>:<port>        (an IPv6 host in brackets)
//   allowed_ip=<address>/<bits>   (a bare address is a full-length prefix)
//   persistent_keepalive_interval=<seconds>
//
// Anything else fails with the line's number and text.

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/errors/errors.h"
#include "proxy/wireguard/engine/primitives.h"

namespace quarl::wireguard::engine {

struct Prefix {
  std::array<uint8_t, 16> address{};  // IPv4 in the first 4 bytes
  bool v6 = false;
  uint8_t bits = 0;

  std::string String() const;
  // "10.0.0.0/8", "fd00::/64", or a bare address; host bits are cleared.
  static std::optional<Prefix> Parse(std::string_view text);
  bool Contains(const uint8_t* ip, bool is_v6) const;
  friend bool operator==(const Prefix&, const Prefix&) = default;
};

struct PeerConfig {
  Key public_key{};
  Key preshared_key{};  // zeros when none was given
  std::string endpoint;
  std::vector<Prefix> allowed_ips;
  uint32_t persistent_keepalive = 0;  // seconds; 0 for none
};

struct DeviceConfig {
  std::optional<Key> private_key;
  std::vector<PeerConfig> peers;
};

Result<DeviceConfig> ParseConfig(std::string_view text);

// 64 hexadecimal digits to a key.
std::optional<Key> KeyFromHex(std::string_view hex);

}  // namespace quarl::wireguard::engine
