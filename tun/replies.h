#pragma once

// The packets a TUN stack writes back on its own: echo replies, resets and port-unreachable
// messages. Each is built in a pooled buffer whose content starts behind the usual headroom, or in
// place in the request's buffer where that is said.

#include <span>

#include "common/buf/buffer.h"
#include "common/errors/errors.h"
#include "common/gtcpip/gtcpip.h"
#include "common/net/address.h"

namespace quarl::tun {

// Hop limit / TTL of every packet built here.
inline constexpr uint8_t kReplyHopLimit = 64;
// The most of a rejected packet an ICMPv6 error quotes: the IPv6 minimum MTU (1280) less the
// IPv6 and ICMPv6 headers.
inline constexpr size_t kICMPv6QuoteLimit = 1280 - 40 - 8;

// Turns an echo request to the device's own address into its reply in place: addresses swapped,
// type 0 (IPv4) or 129 (ICMPv6), the ICMP checksum and the IPv4 header checksum recomputed; the
// TTL is left as it came. The caller has checked that the payload is an echo request of at least
// 8 bytes.
void MakeEchoReplyInPlace(const gtcpip::IPPacket& pkt) noexcept;

// The reply packet from `sender` to `app` carrying `message` (an ICMP or ICMPv6 message as an
// outbound's connection returned it; only its checksum is recomputed) behind a fresh IPv4 header
// (TTL 64, protocol 1) or IPv6 header (hop limit 64, next header 58). "address family mismatch"
// when the two addresses are not of one family, "invalid icmp message" when the message is
// shorter than 8 bytes or does not fit a packet.
Result<buf::Buffer> BuildICMPReplyPacket(const net::Address& sender, const net::Address& app,
                                         std::span<const uint8_t> message);

// The reset (RST|ACK, ack = sequence + 1) answering an IPv6 SYN; `packet` is the whole IPv6 packet
// and `segment` its TCP segment (at least 20 bytes).
buf::Buffer GenerateRstForTcpSynIPv60(std::span<const uint8_t> packet,
                                      std::span<const uint8_t> segment);

// The ICMPv6 "port unreachable" answering an IPv6 packet, quoting its first bytes (at most
// kICMPv6QuoteLimit).
buf::Buffer CreateICMPv6Unreachable(std::span<const uint8_t> packet);

}  // namespace quarl::tun
