#include "common/gtcpip/gtcpip.h"

#include <algorithm>
#include <bit>
#include <cstring>

namespace quarl::gtcpip {

uint16_t Sum(ConstBytes data, uint32_t initial) noexcept {
  // Eight bytes at a time in host order: a one's complement sum does not depend on the order of
  // the bytes within its words, so the folded result only needs swapping on a little-endian host
  // (RFC 1071). This is on the path of every packet the TUN carries.
  const uint8_t* p = data.data();
  size_t n = data.size();
  uint64_t wide = 0;
  for (; n >= 8; p += 8, n -= 8) {
    uint64_t w;
    std::memcpy(&w, p, 8);
    wide += w;
    wide += (wide < w);  // end-around carry
  }
  wide = (wide & 0xffffffff) + (wide >> 32);
  wide = (wide & 0xffffffff) + (wide >> 32);
  wide = (wide & 0xffff) + (wide >> 16);
  wide = (wide & 0xffff) + (wide >> 16);
  uint16_t lanes = uint16_t(wide);
  if constexpr (std::endian::native == std::endian::little) {
    lanes = uint16_t(lanes << 8 | lanes >> 8);
  }
  uint64_t sum = uint64_t(initial) + lanes;
  size_t i = 0;
  for (; i + 1 < n; i += 2) sum += uint32_t(p[i]) << 8 | p[i + 1];
  if (i < n) sum += uint32_t(p[i]) << 8;
  while (sum >> 16) sum = (sum & 0xffff) + (sum >> 16);
  return uint16_t(sum);
}

uint16_t SumAdd(uint16_t a, uint32_t b) noexcept {
  uint64_t sum = uint64_t(a) + b;
  while (sum >> 16) sum = (sum & 0xffff) + (sum >> 16);
  return uint16_t(sum);
}

uint16_t ChecksumAdjust(uint16_t check, uint16_t old_sum, uint16_t new_sum) noexcept {
  return uint16_t(~SumAdd(SumAdd(uint16_t(~check), uint16_t(~old_sum)), new_sum));
}

uint16_t PartialChecksumAdjust(uint16_t partial, uint16_t old_sum, uint16_t new_sum) noexcept {
  return SumAdd(SumAdd(partial, uint16_t(~old_sum)), new_sum);
}

uint16_t PseudoHeaderSum(ConstBytes src, ConstBytes dst, uint8_t protocol,
                         uint32_t length) noexcept {
  uint16_t s = Sum(src);
  s = Sum(dst, s);
  s = SumAdd(s, protocol);
  s = SumAdd(s, length >> 16);
  return SumAdd(s, length & 0xffff);
}

// IPv4

bool IPv4::IsValid(size_t size) const noexcept {
  if (b_.size() < kIPv4MinHeaderLength || size < kIPv4MinHeaderLength) return false;
  if ((b_[0] >> 4) != 4) return false;
  const size_t hlen = HeaderLength();
  const size_t tlen = TotalLength();
  return hlen >= kIPv4MinHeaderLength && tlen >= hlen && tlen <= size && tlen <= b_.size();
}

void IPv4::ResetChecksum() noexcept {
  SetChecksum(0);
  SetChecksum(uint16_t(~Sum(b_.first(HeaderLength()))));
}

void IPv4::SetSourceAddress(ConstBytes ip4) noexcept {
  if (ip4.size() == 4) std::copy(ip4.begin(), ip4.end(), b_.begin() + 12);
}

void IPv4::SetDestinationAddress(ConstBytes ip4) noexcept {
  if (ip4.size() == 4) std::copy(ip4.begin(), ip4.end(), b_.begin() + 16);
}

uint16_t IPv4::PseudoHeaderChecksum() const noexcept {
  return PseudoHeaderSum(SourceBytes(), DestinationBytes(), TransportProtocol(),
                         uint32_t(PayloadLength()));
}

// IPv6

bool IPv6::IsValid(size_t size) const noexcept {
  if (b_.size() < kIPv6HeaderLength || size < kIPv6HeaderLength) return false;
  if ((b_[0] >> 4) != 6) return false;
  return PayloadLength() <= size - kIPv6HeaderLength &&
         PayloadLength() <= b_.size() - kIPv6HeaderLength;
}

void IPv6::SetSourceAddress(ConstBytes ip6) noexcept {
  if (ip6.size() == 16) std::copy(ip6.begin(), ip6.end(), b_.begin() + 8);
}

void IPv6::SetDestinationAddress(ConstBytes ip6) noexcept {
  if (ip6.size() == 16) std::copy(ip6.begin(), ip6.end(), b_.begin() + 24);
}

void IPv6::SetTOS(uint8_t traffic_class, uint32_t flow_label) noexcept {
  uint32_t v = uint32_t(6) << 28 | uint32_t(traffic_class) << 20 | (flow_label & 0xfffff);
  Store32(&b_[0], v);
}

uint16_t IPv6::PseudoHeaderChecksum() const noexcept {
  return PseudoHeaderSum(SourceBytes(), DestinationBytes(), TransportProtocol(), PayloadLength());
}

// Transport

void TCP::ResetChecksum(uint16_t pseudo) noexcept {
  Store16(&b_[16], 0);
  Store16(&b_[16], uint16_t(~Sum(b_, pseudo)));
}

bool TCP::ChecksumValid(uint16_t pseudo) const noexcept { return Sum(b_, pseudo) == 0xffff; }

void UDP::ResetChecksum(uint16_t pseudo) noexcept {
  Store16(&b_[6], 0);
  uint16_t c = uint16_t(~Sum(b_, pseudo));
  Store16(&b_[6], c == 0 ? 0xffff : c);
}

bool UDP::ChecksumValid(uint16_t pseudo) const noexcept {
  // A stored 0xFFFF for a computed zero sums to 0xFFFF as well (0xFFFF and 0 are one value in
  // one's complement).
  return Sum(b_, pseudo) == 0xffff;
}

void ResetICMPChecksum(Bytes message, uint16_t pseudo) noexcept {
  Store16(&message[2], 0);
  Store16(&message[2], uint16_t(~Sum(message, pseudo)));
}

bool ICMPChecksumValid(ConstBytes message, uint16_t pseudo) noexcept {
  return Sum(message, pseudo) == 0xffff;
}

// The packet view

std::optional<IPPacket> NewIPPacket(Bytes b) noexcept {
  if (b.empty()) return std::nullopt;
  switch (b[0] >> 4) {
    case 4:
      if (!IPv4(b).IsValid(b.size())) return std::nullopt;
      return IPPacket(b, false);
    case 6:
      if (!IPv6(b).IsValid(b.size())) return std::nullopt;
      return IPPacket(b, true);
    default:
      return std::nullopt;
  }
}

namespace {

net::Address AddressOf(ConstBytes b) {
  if (b.size() == 4) return net::Address::IPv4({b[0], b[1], b[2], b[3]});
  std::array<uint8_t, 16> ip;
  std::copy(b.begin(), b.end(), ip.begin());
  return net::Address::IPv6(ip);
}

// The 4 bytes of an IPv4 address, also from IPv4-mapped form; empty otherwise.
std::optional<std::array<uint8_t, 4>> As4(const net::Address& a) {
  auto ip = a.IP();
  if (a.IsIPv4()) return std::array<uint8_t, 4>{ip[0], ip[1], ip[2], ip[3]};
  if (!a.IsIPv6()) return std::nullopt;
  static constexpr uint8_t kMapped[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};
  if (!std::equal(ip.begin(), ip.begin() + 12, kMapped)) return std::nullopt;
  return std::array<uint8_t, 4>{ip[12], ip[13], ip[14], ip[15]};
}

}  // namespace

net::Address IPPacket::SourceAddress() const { return AddressOf(SourceBytes()); }
net::Address IPPacket::DestinationAddress() const { return AddressOf(DestinationBytes()); }

bool IPPacket::SetSourceAddress(const net::Address& a) noexcept {
  auto ip = a.IP();
  if (!a.IsIP() || ip.size() != (v6_ ? 16u : 4u)) return false;
  if (v6_) {
    V6().SetSourceAddress(ip);
  } else {
    V4().SetSourceAddress(ip);
  }
  return true;
}

bool IPPacket::SetDestinationAddress(const net::Address& a) noexcept {
  auto ip = a.IP();
  if (!a.IsIP() || ip.size() != (v6_ ? 16u : 4u)) return false;
  if (v6_) {
    V6().SetDestinationAddress(ip);
  } else {
    V4().SetDestinationAddress(ip);
  }
  return true;
}

bool IsDisallowed(const net::Address& a) noexcept {
  if (!a.IsIP()) return true;
  if (auto v4 = As4(a)) {
    const auto& b = *v4;
    const bool priv =
        b[0] == 10 || (b[0] == 172 && (b[1] & 0xf0) == 16) || (b[0] == 192 && b[1] == 168);
    if (priv && b[3] == 255) return true;
    if (b == std::array<uint8_t, 4>{0, 0, 0, 0}) return true;          // unspecified
    if (b[0] == 127) return true;                                      // loopback
    if (b[0] >= 224 && b[0] <= 239) return true;                       // multicast
    if (b[0] == 169 && b[1] == 254) return true;                       // link-local
    if (b == std::array<uint8_t, 4>{255, 255, 255, 255}) return true;  // limited broadcast
    return false;
  }
  auto ip = a.IP();
  static constexpr uint8_t kZero[16] = {};
  if (std::equal(ip.begin(), ip.end(), kZero)) return true;  // ::
  static constexpr uint8_t kLoop[16] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1};
  if (std::equal(ip.begin(), ip.end(), kLoop)) return true;  // ::1
  if (ip[0] == 0xff) return true;                            // multicast
  if (ip[0] == 0xfe && (ip[1] & 0xc0) == 0x80) return true;  // link-local
  return false;
}

net::Address NextAddress(const net::Address& a) noexcept {
  if (!a.IsIP()) return {};
  auto ip = a.IP();
  std::array<uint8_t, 16> b{};
  std::copy(ip.begin(), ip.end(), b.begin());
  for (size_t i = ip.size(); i-- > 0;) {
    if (++b[i] != 0) {
      if (a.IsIPv4()) return net::Address::IPv4({b[0], b[1], b[2], b[3]});
      return net::Address::IPv6(b, a.Zone());
    }
  }
  return {};
}

}  // namespace quarl::gtcpip
