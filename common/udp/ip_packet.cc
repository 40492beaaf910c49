#include "common/udp/ip_packet.h"

#include <chrono>
#include <cstring>
#include <string>

#include "common/clock/clock.h"
#include "common/gtcpip/gtcpip.h"
#include "common/log/log.h"

namespace quarl::udp {

namespace {

std::string Hex(std::span<const std::byte> b) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string out;
  out.reserve(b.size() * 2);
  for (std::byte x : b) {
    out.push_back(kDigits[uint8_t(x) >> 4]);
    out.push_back(kDigits[uint8_t(x) & 0xf]);
  }
  return out;
}

Error Fail(const char* text, const Packet& p, std::span<const std::byte> bytes) {
  Error err = errors::New(text);
  log::Error(text, log::F("src", p.source.NetAddr()), log::F("dst", p.target.NetAddr()),
             log::F("bytes", Hex(bytes)));
  return err;
}

}  // namespace

Result<buf::Buffer> UdpPacketToIpPacket(Packet p) {
  const auto ns =
      std::chrono::duration_cast<std::chrono::nanoseconds>(clock::WallNow().time_since_epoch())
          .count();
  return UdpPacketToIpPacket(std::move(p), uint16_t(ns));
}

Result<buf::Buffer> UdpPacketToIpPacket(Packet p, uint16_t identification) {
  const net::Address& src = p.source.address;
  const net::Address& dst = p.target.address;
  const bool v6 = dst.IsIPv6();
  if (!dst.IsIP() || src.Family() != dst.Family()) {
    return tl::unexpected(Fail("invalid udp packet", p, p.payload.Bytes()));
  }
  const size_t ip_len = v6 ? gtcpip::kIPv6HeaderLength : gtcpip::kIPv4MinHeaderLength;
  const size_t udp_len = gtcpip::kUDPHeaderLength + size_t(p.payload.Len());
  if (udp_len + (v6 ? 0 : ip_len) > 0xffff) {
    return tl::unexpected(Fail("invalid udp packet", p, p.payload.Bytes()));
  }
  buf::Buffer b = std::move(p.payload);
  if (b.IsNull()) b = buf::Buffer::New();
  auto head = b.RetreatStart(int32_t(ip_len + gtcpip::kUDPHeaderLength));
  auto* h = reinterpret_cast<uint8_t*>(head.data());
  std::memset(h, 0, ip_len + gtcpip::kUDPHeaderLength);
  auto sip = src.IP();
  auto dip = dst.IP();
  if (v6) {
    h[0] = 0x60;
    gtcpip::Store16(h + 4, uint16_t(udp_len));
    h[6] = gtcpip::kProtocolUDP;
    h[7] = 64;
    std::memcpy(h + 8, sip.data(), 16);
    std::memcpy(h + 24, dip.data(), 16);
  } else {
    h[0] = 0x45;
    gtcpip::Store16(h + 2, uint16_t(ip_len + udp_len));
    gtcpip::Store16(h + 4, identification);
    h[8] = 64;
    h[9] = gtcpip::kProtocolUDP;
    std::memcpy(h + 12, sip.data(), 4);
    std::memcpy(h + 16, dip.data(), 4);
  }
  uint8_t* u = h + ip_len;
  gtcpip::Store16(u, p.source.port.Value());
  gtcpip::Store16(u + 2, p.target.port.Value());
  gtcpip::Store16(u + 4, uint16_t(udp_len));

  auto all = b.Bytes();
  gtcpip::Bytes bytes(reinterpret_cast<uint8_t*>(all.data()), all.size());
  auto view = gtcpip::NewIPPacket(bytes);
  if (!view) {
    p.payload = std::move(b);
    return tl::unexpected(Fail("invalid ip packet", p, p.payload.Bytes()));
  }
  gtcpip::UDP udp(view->Payload());
  const uint16_t pseudo = view->PseudoHeaderChecksum();
  udp.ResetChecksum(pseudo);
  if (!udp.ChecksumValid(pseudo)) {
    p.payload = std::move(b);
    return tl::unexpected(Fail("invalid udp checksum", p, p.payload.Bytes()));
  }
  view->ResetChecksum();
  return b;
}

}  // namespace quarl::udp
