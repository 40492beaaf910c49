#pragma once

// Cryptokey routing: each peer's `allowed_ip` prefixes. A packet to send goes to the peer whose
// prefix holds its destination most narrowly; a packet received from a peer is kept only when its
// source address routes back to that same peer.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <vector>

#include "proxy/wireguard/engine/config.h"

namespace quarl::wireguard::engine {

class AllowedIps {
 public:
  // A prefix given to two peers belongs to the later one, as a later `allowed_ip` line moves it.
  void Insert(const Prefix& prefix, size_t peer);
  // The peer of the longest prefix that holds `ip` (4 or 16 bytes).
  std::optional<size_t> Lookup(const uint8_t* ip, bool v6) const;

 private:
  struct Entry {
    Prefix prefix;
    size_t peer;
  };
  std::vector<Entry> entries_;  // longest prefixes first
};

// The destination or source address of an IP packet: 4 or 16 bytes at `out`, and whether it is
// IPv6; none for a packet too short for its header or of another version.
struct PacketAddress {
  const uint8_t* ip;
  bool v6;
};
std::optional<PacketAddress> DestinationOf(Bytes packet);
std::optional<PacketAddress> SourceOf(Bytes packet);
// The packet's length by its own header (the rest is padding); none when the header is wrong or
// says more than there is.
std::optional<size_t> PacketLength(Bytes packet);

}  // namespace quarl::wireguard::engine
