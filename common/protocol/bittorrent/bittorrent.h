#pragma once

// The BitTorrent sniffers: the peer handshake at the start of a TCP session and the uTP header at
// the start of a UDP session. Neither names a domain.

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>

#include "common/errors/errors.h"
#include "common/protocol/protocol.h"

namespace quarl::bittorrent {

struct SniffHeader : protocol::SniffResult {
  std::string Protocol() const override { return "bittorrent"; }
  std::string Domain() const override { return {}; }
};

// The bytes read so far from the start of a TCP session: the header when they begin with the peer
// handshake's protocol string, protocol::ErrNoClue() under 20 bytes, else "not bittorrent header".
Result<SniffHeader> SniffBittorrent(std::span<const std::byte> b);

// The payloads read so far from the start of a UDP session: the header for a uTP packet with a
// plausible timestamp, protocol::ErrNoClue() while the data is too short to tell, else "not
// bittorrent header".
Result<SniffHeader> SniffUTP(std::span<const std::byte> b);

// Whether a uTP packet's 32-bit microsecond timestamp could come from a live sender's clock.
bool PlausibleUTPTimestamp(uint32_t timestamp_us);

}  // namespace quarl::bittorrent
