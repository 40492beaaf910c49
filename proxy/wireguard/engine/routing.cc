/*
 * Maps addresses to peers through a list sorted by prefix length, and reads addresses and lengths
 * out of raw IP packets. The order is kept on insertion so that Lookup can stop at its first hit.
 */
#include "proxy/wireguard/engine/routing.h"

#include <algorithm>

namespace quarl::wireguard::engine {

void AllowedIps::Insert(const Prefix& prefix, size_t peer) {
  for (auto& e : entries_) {
    if (e.prefix == prefix) {
      e.peer = peer;
      return;
    }
  }
  // A new prefix goes after those of equal length: a /24 added to /32, /24, /16 lands third.
  auto at = std::find_if(entries_.begin(), entries_.end(),
                         [&](const Entry& e) { return e.prefix.bits < prefix.bits; });
  entries_.insert(at, Entry{prefix, peer});
}

std::optional<size_t> AllowedIps::Lookup(const uint8_t* ip, bool v6) const {
  for (const auto& e : entries_) {
    if (e.prefix.Contains(ip, v6)) return e.peer;
  }
  return std::nullopt;
}

namespace {

std::optional<PacketAddress> AddressAt(Bytes p, size_t v4_offset, size_t v6_offset) {
  if (p.empty()) return std::nullopt;
  switch (p[0] >> 4) {
    case 4:
      if (p.size() < 20) return std::nullopt;
      return PacketAddress{p.data() + v4_offset, false};
    case 6:
      if (p.size() < 40) return std::nullopt;
      return PacketAddress{p.data() + v6_offset, true};
    default:
      return std::nullopt;
  }
}

}  // namespace

// The size checks in AddressAt cover these offsets: 16 + 4 = 20 and 24 + 16 = 40. The result
// points into the packet, so it lasts only as long as those bytes.
std::optional<PacketAddress> DestinationOf(Bytes p) { return AddressAt(p, 16, 24); }
std::optional<PacketAddress> SourceOf(Bytes p) { return AddressAt(p, 12, 8); }

std::optional<size_t> PacketLength(Bytes p) {
  if (p.empty()) return std::nullopt;
  size_t n = 0;
  switch (p[0] >> 4) {
    case 4:
      if (p.size() < 20) return std::nullopt;
      // IPv4's length counts its header, so less than 20 is wrong; bytes 05 dc give 1500.
      n = size_t{p[2]} << 8 | p[3];
      if (n < 20) return std::nullopt;
      break;
    case 6:
      if (p.size() < 40) return std::nullopt;
      // IPv6's length leaves out the fixed 40-byte header: a field of 20 means 60 bytes.
      n = 40 + (size_t{p[4]} << 8 | p[5]);
      break;
    default:
      return std::nullopt;
  }
  if (n > p.size()) return std::nullopt;
  return n;
}

}  // namespace quarl::wireguard::engine
