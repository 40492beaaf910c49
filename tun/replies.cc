#include "tun/replies.h"

#include <algorithm>
#include <cstring>

namespace quarl::tun {

namespace {

uint8_t* Raw(buf::Buffer& b, size_t n) {
  auto s = b.Extend(int32_t(n));
  std::memset(s.data(), 0, n);
  return reinterpret_cast<uint8_t*>(s.data());
}

void PutIPv6Header(uint8_t* h, uint16_t payload_len, uint8_t next, std::span<const uint8_t> src,
                   std::span<const uint8_t> dst) {
  h[0] = 0x60;
  gtcpip::Store16(h + 4, payload_len);
  h[6] = next;
  h[7] = kReplyHopLimit;
  std::memcpy(h + 8, src.data(), 16);
  std::memcpy(h + 24, dst.data(), 16);
}

}  // namespace

void MakeEchoReplyInPlace(const gtcpip::IPPacket& pkt) noexcept {
  uint8_t src[16];
  uint8_t dst[16];
  auto s = pkt.SourceBytes();
  auto d = pkt.DestinationBytes();
  std::copy(s.begin(), s.end(), src);
  std::copy(d.begin(), d.end(), dst);
  std::copy(dst, dst + d.size(), s.begin());
  std::copy(src, src + s.size(), d.begin());
  gtcpip::Bytes msg = pkt.Payload();
  if (pkt.Is6()) {
    msg[0] = 129;
    gtcpip::ResetICMPChecksum(msg, pkt.PseudoHeaderChecksum());
  } else {
    msg[0] = 0;
    gtcpip::ResetICMPChecksum(msg, 0);
    pkt.V4().ResetChecksum();
  }
}

Result<buf::Buffer> BuildICMPReplyPacket(const net::Address& sender, const net::Address& app,
                                         std::span<const uint8_t> message) {
  if (!sender.IsIP() || sender.Family() != app.Family()) {
    return tl::unexpected(errors::New("address family mismatch"));
  }
  const bool v6 = sender.IsIPv6();
  const size_t hlen = v6 ? gtcpip::kIPv6HeaderLength : gtcpip::kIPv4MinHeaderLength;
  if (message.size() < gtcpip::kICMPHeaderLength ||
      message.size() + hlen > size_t(buf::kWritable) || message.size() + hlen > 0xffff) {
    return tl::unexpected(errors::New("invalid icmp message"));
  }
  buf::Buffer b = buf::Buffer::New();
  uint8_t* h = Raw(b, hlen + message.size());
  std::memcpy(h + hlen, message.data(), message.size());
  gtcpip::Bytes msg(h + hlen, message.size());
  if (v6) {
    PutIPv6Header(h, uint16_t(message.size()), gtcpip::kProtocolICMPv6, sender.IP(), app.IP());
    gtcpip::IPv6 ip(gtcpip::Bytes(h, hlen + message.size()));
    gtcpip::ResetICMPChecksum(msg, ip.PseudoHeaderChecksum());
  } else {
    h[0] = 0x45;
    gtcpip::Store16(h + 2, uint16_t(hlen + message.size()));
    h[8] = kReplyHopLimit;
    h[9] = gtcpip::kProtocolICMP;
    std::memcpy(h + 12, sender.IP().data(), 4);
    std::memcpy(h + 16, app.IP().data(), 4);
    gtcpip::IPv4(gtcpip::Bytes(h, hlen)).ResetChecksum();
    gtcpip::ResetICMPChecksum(msg, 0);
  }
  return b;
}

buf::Buffer GenerateRstForTcpSynIPv60(std::span<const uint8_t> packet,
                                      std::span<const uint8_t> segment) {
  buf::Buffer b = buf::Buffer::New();
  uint8_t* h = Raw(b, 60);
  PutIPv6Header(h, 20, gtcpip::kProtocolTCP, packet.subspan(24, 16), packet.subspan(8, 16));
  uint8_t* t = h + 40;
  t[0] = segment[2];
  t[1] = segment[3];
  t[2] = segment[0];
  t[3] = segment[1];
  gtcpip::Store32(t + 8, gtcpip::Load32(&segment[4]) + 1);
  t[12] = 5 << 4;
  t[13] = gtcpip::kTCPFlagRst | gtcpip::kTCPFlagAck;
  gtcpip::IPv6 ip(gtcpip::Bytes(h, 60));
  gtcpip::TCP(gtcpip::Bytes(t, 20)).ResetChecksum(ip.PseudoHeaderChecksum());
  return b;
}

buf::Buffer CreateICMPv6Unreachable(std::span<const uint8_t> packet) {
  const size_t n = std::min(packet.size(), kICMPv6QuoteLimit);
  buf::Buffer b = buf::Buffer::New();
  uint8_t* h = Raw(b, 48 + n);
  PutIPv6Header(h, uint16_t(n + 8), gtcpip::kProtocolICMPv6, packet.subspan(24, 16),
                packet.subspan(8, 16));
  uint8_t* m = h + 40;
  m[0] = 1;  // destination unreachable
  m[1] = 4;  // port unreachable
  std::memcpy(m + 8, packet.data(), n);
  gtcpip::IPv6 ip(gtcpip::Bytes(h, 48 + n));
  gtcpip::ResetICMPChecksum(gtcpip::Bytes(m, 8 + n), ip.PseudoHeaderChecksum());
  return b;
}

}  // namespace quarl::tun
