#pragma once

// Packets for the TUN inbounds' tests: whole IPv4 or IPv6 TCP and UDP packets with valid checksums.

#include <algorithm>
#include <cstdint>
#include <string_view>
#include <vector>

#include "common/gtcpip/gtcpip.h"
#include "common/net/address.h"

namespace quarl::system::testing {

// An IPv4/IPv6 TCP or UDP packet with valid checksums.
inline std::vector<uint8_t> Packet(const char* src, uint16_t sport, const char* dst, uint16_t dport,
                                   uint8_t proto, uint8_t flags = 0, uint32_t seq = 0,
                                   uint32_t ack = 0, std::string_view data = {}) {
  net::Address s = net::ParseIPFromString(src);
  net::Address d = net::ParseIPFromString(dst);
  const bool v6 = s.IsIPv6();
  const size_t hl = v6 ? 40 : 20;
  const size_t tl = (proto == gtcpip::kProtocolTCP ? 20 : 8) + data.size();
  std::vector<uint8_t> p(hl + tl, 0);
  if (v6) {
    p[0] = 0x60;
    gtcpip::Store16(&p[4], uint16_t(tl));
    p[6] = proto;
    p[7] = 64;
    std::copy(s.IP().begin(), s.IP().end(), p.begin() + 8);
    std::copy(d.IP().begin(), d.IP().end(), p.begin() + 24);
  } else {
    p[0] = 0x45;
    gtcpip::Store16(&p[2], uint16_t(hl + tl));
    p[8] = 64;
    p[9] = proto;
    std::copy(s.IP().begin(), s.IP().end(), p.begin() + 12);
    std::copy(d.IP().begin(), d.IP().end(), p.begin() + 16);
  }
  uint8_t* t = p.data() + hl;
  gtcpip::Store16(t, sport);
  gtcpip::Store16(t + 2, dport);
  auto v = gtcpip::NewIPPacket(p);
  if (proto == gtcpip::kProtocolTCP) {
    gtcpip::Store32(t + 4, seq);
    gtcpip::Store32(t + 8, ack);
    t[12] = 5 << 4;
    t[13] = flags;
    gtcpip::Store16(t + 14, 65535);
    std::copy(data.begin(), data.end(), t + 20);
    gtcpip::TCP(v->Payload()).ResetChecksum(v->PseudoHeaderChecksum());
  } else {
    gtcpip::Store16(t + 4, uint16_t(tl));
    std::copy(data.begin(), data.end(), t + 8);
    gtcpip::UDP(v->Payload()).ResetChecksum(v->PseudoHeaderChecksum());
  }
  v->ResetChecksum();
  return p;
}

}  // namespace quarl::system::testing
