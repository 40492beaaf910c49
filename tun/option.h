#pragma once

// The device options the client builder fills from the TUN configuration and the TUN manager
// applies.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/errors/errors.h"
#include "common/net/address.h"
#include "nic/netmon/state.h"

namespace quarl::tun {

using Prefix = netmon::Prefix;

// "10.0.0.1/24", "fd00::1/64": the address with its prefix length (host bits kept).
Result<Prefix> ParsePrefix(std::string_view text);

struct TunOption {
  std::optional<Prefix> ip4;
  std::optional<Prefix> ip6;
  std::string name;
  uint32_t mtu = 0;
  std::vector<net::Address> dns4;
  std::vector<net::Address> dns6;
  std::vector<Prefix> route4;
  std::vector<Prefix> route6;
  std::string path;
  uint32_t metric = 0;
  int fd = 0;
  int32_t offset = 0;
};

}  // namespace quarl::tun
