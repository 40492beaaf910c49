// Hostile configuration texts into the parser: it must never crash, and what it accepts must
// name only what it read (keys of 32 bytes, prefixes within their family's length, ports and
// keep-alive intervals in range).

#include <cstddef>
#include <cstdint>
#include <string_view>

#include "proxy/wireguard/engine/config.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  auto cfg = quarl::wireguard::engine::ParseConfig(text);
  if (!cfg) {
    if (cfg.error().Message().find("wireguard configuration line ") != 0) __builtin_trap();
    return 0;
  }
  for (const auto& peer : cfg->peers) {
    for (const auto& p : peer.allowed_ips) {
      if (p.bits > (p.v6 ? 128 : 32)) __builtin_trap();
      if (!quarl::wireguard::engine::Prefix::Parse(p.String())) __builtin_trap();
    }
    if (peer.persistent_keepalive > 65535) __builtin_trap();
  }
  return 0;
}
