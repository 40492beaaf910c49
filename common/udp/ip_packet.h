#pragma once

// Turning a reply datagram into the raw IP packet that a TUN device takes.

#include <cstdint>

#include "common/buf/buffer.h"
#include "common/errors/errors.h"
#include "common/udp/packet.h"

namespace quarl::udp {

// The packet's payload buffer with an IP and a UDP header put in front of it in its headroom
// (a larger block when the headroom is short): IPv4 (20 + 8 bytes, TTL 64) when the target is
// IPv4, IPv6 (40 + 8 bytes, hop limit 64) when it is IPv6. The IP source is the packet's source,
// the IP destination its target; both must be IP addresses of one family. Errors: "invalid udp
// packet" (no IP target, mixed families, a datagram too long for the length fields), "invalid udp
// checksum", "invalid ip packet"; each is logged with the addresses and the packet's bytes.
Result<buf::Buffer> UdpPacketToIpPacket(Packet p);
// The same with a given IPv4 identification instead of the low 16 bits of the time.
Result<buf::Buffer> UdpPacketToIpPacket(Packet p, uint16_t identification);

}  // namespace quarl::udp
