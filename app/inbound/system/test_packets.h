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

// An IPv4 echo request with `n` bytes of data.
inline std::vector<uint8_t> EchoRequest4(const char* src, const char* dst, size_t n) {
  net::Address s = net::ParseIPFromString(src);
  net::Address d = net::ParseIPFromString(dst);
  std::vector<uint8_t> p(28 + n, 0);
  p[0] = 0x45;
  gtcpip::Store16(&p[2], uint16_t(p.size()));
  gtcpip::Store16(&p[4], 0x1234);
  p[8] = 64;
  p[9] = gtcpip::kProtocolICMP;
  std::copy(s.IP().begin(), s.IP().end(), p.begin() + 12);
  std::copy(d.IP().begin(), d.IP().end(), p.begin() + 16);
  p[20] = 8;
  gtcpip::Store16(&p[24], 0x4242);
  gtcpip::Store16(&p[26], 1);
  for (size_t i = 0; i < n; ++i) p[28 + i] = uint8_t(i);
  gtcpip::Store16(&p[22], uint16_t(~gtcpip::Sum(gtcpip::ConstBytes(p.data() + 20, 8 + n))));
  gtcpip::NewIPPacket(p)->ResetChecksum();
  return p;
}

// A whole IPv4 or IPv6 packet (no extension headers) cut as a host cuts it for `mtu`: IPv4
// fragments keep the header, IPv6 ones add a fragment header after the fixed one.
inline std::vector<std::vector<uint8_t>> Fragments(const std::vector<uint8_t>& whole, size_t mtu,
                                                   uint32_t id = 0x1234) {
  const bool v6 = (whole[0] >> 4) == 6;
  const size_t hl = v6 ? 40 : size_t(whole[0] & 0x0f) * 4;
  const size_t extra = v6 ? 8 : 0;
  const size_t step = (mtu - hl - extra) / 8 * 8;
  std::vector<std::vector<uint8_t>> out;
  for (size_t off = 0; hl + off < whole.size(); off += step) {
    const size_t n = std::min(step, whole.size() - hl - off);
    const bool more = hl + off + n < whole.size();
    std::vector<uint8_t> f(whole.begin(), whole.begin() + hl);
    if (v6) {
      f[6] = 44;
      gtcpip::Store16(&f[4], uint16_t(8 + n));
      f.push_back(whole[6]);
      f.push_back(0);
      f.resize(f.size() + 6);
      gtcpip::Store16(&f[42], uint16_t(off | (more ? 1 : 0)));
      gtcpip::Store32(&f[44], id);
    } else {
      gtcpip::Store16(&f[2], uint16_t(hl + n));
      gtcpip::Store16(&f[4], uint16_t(id));
      gtcpip::Store16(&f[6], uint16_t((off / 8) | (more ? 0x2000 : 0)));
    }
    f.insert(f.end(), whole.begin() + hl + off, whole.begin() + hl + off + n);
    if (!v6) gtcpip::NewIPPacket(f)->ResetChecksum();
    out.push_back(std::move(f));
  }
  return out;
}

}  // namespace quarl::system::testing
