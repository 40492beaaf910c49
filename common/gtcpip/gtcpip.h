#pragma once

// In-place views of raw IP packets, as a TUN device hands them over: an IPv4 or IPv6 header with
// its payload, and the TCP segment or UDP datagram inside it for checksum recomputation. A view is
// only a byte range: it copies nothing, and every setter writes into the packet's own bytes.
//
// Checksums are the Internet checksum: the one's-complement sum of big-endian 16-bit words. A
// transport checksum covers a pseudo-header; after changing addresses or ports, recompute the
// transport checksum first (the pseudo-header is read from the already changed IP header), then
// the IPv4 header checksum.
//
// The IPv6 view reads the fixed header only: a packet with extension headers reports the first
// extension header as its transport protocol and its payload starts with that header.

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>

#include "common/net/address.h"

namespace quarl::gtcpip {

using Bytes = std::span<uint8_t>;
using ConstBytes = std::span<const uint8_t>;

inline constexpr uint8_t kProtocolICMP = 1;
inline constexpr uint8_t kProtocolTCP = 6;
inline constexpr uint8_t kProtocolUDP = 17;
inline constexpr uint8_t kProtocolICMPv6 = 58;

inline constexpr size_t kIPv4MinHeaderLength = 20;
inline constexpr size_t kIPv6HeaderLength = 40;
inline constexpr size_t kTCPMinHeaderLength = 20;
inline constexpr size_t kUDPHeaderLength = 8;
inline constexpr size_t kICMPHeaderLength = 8;

inline constexpr uint8_t kTCPFlagFin = 0x01;
inline constexpr uint8_t kTCPFlagSyn = 0x02;
inline constexpr uint8_t kTCPFlagRst = 0x04;
inline constexpr uint8_t kTCPFlagAck = 0x10;

inline uint16_t Load16(const uint8_t* p) { return uint16_t(p[0] << 8 | p[1]); }
inline uint32_t Load32(const uint8_t* p) {
  return uint32_t(p[0]) << 24 | uint32_t(p[1]) << 16 | uint32_t(p[2]) << 8 | p[3];
}
inline void Store16(uint8_t* p, uint16_t v) {
  p[0] = uint8_t(v >> 8);
  p[1] = uint8_t(v);
}
inline void Store32(uint8_t* p, uint32_t v) {
  p[0] = uint8_t(v >> 24);
  p[1] = uint8_t(v >> 16);
  p[2] = uint8_t(v >> 8);
  p[3] = uint8_t(v);
}

// Adds the bytes to `initial` as big-endian 16-bit words (an odd last byte padded with zero) and
// folds the carries: the uncomplemented 16-bit sum.
uint16_t Sum(ConstBytes data, uint32_t initial = 0) noexcept;
// Adds a 16-bit value with end-around carry.
uint16_t SumAdd(uint16_t a, uint32_t b) noexcept;
// A stored checksum after fields whose sum was `old_sum` came to sum `new_sum` (RFC 1624), so a
// rewrite need not sum the whole packet again; a checksum that was wrong stays wrong.
uint16_t ChecksumAdjust(uint16_t check, uint16_t old_sum, uint16_t new_sum) noexcept;
// The same for a field that holds only the pseudo-header's uncomplemented sum, as the kernel
// leaves it for the device to finish (an offloaded checksum).
uint16_t PartialChecksumAdjust(uint16_t partial, uint16_t old_sum, uint16_t new_sum) noexcept;
// The sum of an IPv4 or IPv6 pseudo-header (the two addresses of one family, 4 or 16 bytes each).
uint16_t PseudoHeaderSum(ConstBytes src, ConstBytes dst, uint8_t protocol,
                         uint32_t length) noexcept;

class IPv4 {
 public:
  explicit IPv4(Bytes b) noexcept : b_(b) {}
  // The rule under which a view is made over `size` bytes of packet.
  bool IsValid(size_t size) const noexcept;

  uint16_t Checksum() const noexcept { return Load16(&b_[10]); }
  void SetChecksum(uint16_t v) noexcept { Store16(&b_[10], v); }
  // Zeroes the checksum field, sums the header and stores the complement.
  void ResetChecksum() noexcept;
  size_t HeaderLength() const noexcept { return size_t(b_[0] & 0x0f) * 4; }
  uint16_t TotalLength() const noexcept { return Load16(&b_[2]); }
  size_t PayloadLength() const noexcept { return TotalLength() - HeaderLength(); }
  Bytes Payload() const noexcept { return b_.subspan(HeaderLength(), PayloadLength()); }
  uint8_t TransportProtocol() const noexcept { return b_[9]; }
  Bytes SourceBytes() const noexcept { return b_.subspan(12, 4); }
  Bytes DestinationBytes() const noexcept { return b_.subspan(16, 4); }
  // The header checksum is not updated.
  void SetSourceAddress(ConstBytes ip4) noexcept;
  void SetDestinationAddress(ConstBytes ip4) noexcept;
  uint8_t TOS() const noexcept { return b_[1]; }
  void SetTOS(uint8_t tos) noexcept { b_[1] = tos; }
  uint8_t TTL() const noexcept { return b_[8]; }
  uint16_t PseudoHeaderChecksum() const noexcept;
  Bytes Raw() const noexcept { return b_; }

 private:
  Bytes b_;
};

class IPv6 {
 public:
  explicit IPv6(Bytes b) noexcept : b_(b) {}
  bool IsValid(size_t size) const noexcept;

  static constexpr size_t HeaderLength() noexcept { return kIPv6HeaderLength; }
  uint16_t PayloadLength() const noexcept { return Load16(&b_[4]); }
  Bytes Payload() const noexcept { return b_.subspan(kIPv6HeaderLength, PayloadLength()); }
  uint8_t TransportProtocol() const noexcept { return b_[6]; }
  uint8_t HopLimit() const noexcept { return b_[7]; }
  Bytes SourceBytes() const noexcept { return b_.subspan(8, 16); }
  Bytes DestinationBytes() const noexcept { return b_.subspan(24, 16); }
  void SetSourceAddress(ConstBytes ip6) noexcept;
  void SetDestinationAddress(ConstBytes ip6) noexcept;
  // Traffic class and flow label (20 bits).
  uint8_t TrafficClass() const noexcept { return uint8_t((Load16(&b_[0]) >> 4) & 0xff); }
  uint32_t FlowLabel() const noexcept { return Load32(&b_[0]) & 0xfffff; }
  // Keeps the version nibble 6.
  void SetTOS(uint8_t traffic_class, uint32_t flow_label) noexcept;
  uint16_t PseudoHeaderChecksum() const noexcept;
  Bytes Raw() const noexcept { return b_; }

 private:
  Bytes b_;
};

// A whole TCP segment (header and data); at least 20 bytes, which the caller has made sure of.
class TCP {
 public:
  explicit TCP(Bytes b) noexcept : b_(b) {}
  uint16_t SourcePort() const noexcept { return Load16(&b_[0]); }
  uint16_t DestinationPort() const noexcept { return Load16(&b_[2]); }
  void SetSourcePort(uint16_t p) noexcept { Store16(&b_[0], p); }
  void SetDestinationPort(uint16_t p) noexcept { Store16(&b_[2], p); }
  uint32_t SequenceNumber() const noexcept { return Load32(&b_[4]); }
  uint32_t AckNumber() const noexcept { return Load32(&b_[8]); }
  size_t DataOffset() const noexcept { return size_t(b_[12] >> 4) * 4; }
  uint8_t Flags() const noexcept { return b_[13]; }
  uint16_t Checksum() const noexcept { return Load16(&b_[16]); }
  void SetChecksum(uint16_t v) noexcept { Store16(&b_[16], v); }
  // Zeroes the checksum field, sums the segment from `pseudo` on and stores the complement.
  void ResetChecksum(uint16_t pseudo) noexcept;
  // Whether the stored checksum verifies against `pseudo`.
  bool ChecksumValid(uint16_t pseudo) const noexcept;

 private:
  Bytes b_;
};

// A whole UDP datagram (8-byte header and data).
class UDP {
 public:
  explicit UDP(Bytes b) noexcept : b_(b) {}
  uint16_t SourcePort() const noexcept { return Load16(&b_[0]); }
  uint16_t DestinationPort() const noexcept { return Load16(&b_[2]); }
  uint16_t Length() const noexcept { return Load16(&b_[4]); }
  uint16_t Checksum() const noexcept { return Load16(&b_[6]); }
  // As TCP's; a complement of zero is stored as 0xFFFF (zero means "no checksum").
  void ResetChecksum(uint16_t pseudo) noexcept;
  bool ChecksumValid(uint16_t pseudo) const noexcept;

 private:
  Bytes b_;
};

// Recomputes an ICMP (IPv4) message's checksum over the whole message: pass 0 as `pseudo`; for
// ICMPv6 pass the pseudo-header sum.
void ResetICMPChecksum(Bytes message, uint16_t pseudo) noexcept;
bool ICMPChecksumValid(ConstBytes message, uint16_t pseudo) noexcept;

// A view of one IPv4 or IPv6 packet.
class IPPacket {
 public:
  uint8_t Version() const noexcept { return v6_ ? 6 : 4; }
  bool Is6() const noexcept { return v6_; }
  IPv4 V4() const noexcept { return IPv4(b_); }
  IPv6 V6() const noexcept { return IPv6(b_); }

  // IPv4: the header checksum; IPv6: 0.
  uint16_t Checksum() const noexcept { return v6_ ? 0 : V4().Checksum(); }
  void SetChecksum(uint16_t v) noexcept {
    if (!v6_) V4().SetChecksum(v);
  }
  void ResetChecksum() noexcept {
    if (!v6_) V4().ResetChecksum();
  }
  size_t HeaderLength() const noexcept { return v6_ ? kIPv6HeaderLength : V4().HeaderLength(); }
  size_t PayloadLength() const noexcept {
    return v6_ ? V6().PayloadLength() : V4().PayloadLength();
  }
  Bytes Payload() const noexcept { return v6_ ? V6().Payload() : V4().Payload(); }
  uint8_t TransportProtocol() const noexcept {
    return v6_ ? V6().TransportProtocol() : V4().TransportProtocol();
  }
  Bytes SourceBytes() const noexcept { return v6_ ? V6().SourceBytes() : V4().SourceBytes(); }
  Bytes DestinationBytes() const noexcept {
    return v6_ ? V6().DestinationBytes() : V4().DestinationBytes();
  }
  // IPv4 or IPv6 addresses (an IPv6 address is kept as IPv6 even in IPv4-mapped form).
  net::Address SourceAddress() const;
  net::Address DestinationAddress() const;
  // False, changing nothing, when the address is not of the packet's family.
  bool SetSourceAddress(const net::Address& a) noexcept;
  bool SetDestinationAddress(const net::Address& a) noexcept;
  // IPv4: class goes to byte 1, the flow label is ignored.
  void SetTOS(uint8_t traffic_class, uint32_t flow_label) noexcept {
    if (v6_) {
      V6().SetTOS(traffic_class, flow_label);
    } else {
      V4().SetTOS(traffic_class);
    }
  }
  std::pair<uint8_t, uint32_t> TOS() const noexcept {
    if (v6_) return {V6().TrafficClass(), V6().FlowLabel()};
    return {V4().TOS(), 0};
  }
  uint16_t PseudoHeaderChecksum() const noexcept {
    return v6_ ? V6().PseudoHeaderChecksum() : V4().PseudoHeaderChecksum();
  }
  // The packet's bytes as given (trailing bytes included).
  Bytes Raw() const noexcept { return b_; }

 private:
  friend std::optional<IPPacket> NewIPPacket(Bytes b) noexcept;
  IPPacket(Bytes b, bool v6) noexcept : b_(b), v6_(v6) {}
  Bytes b_;
  bool v6_;
};

// A view when the first nibble is 4 or 6 and the header is valid for the length of `b`.
std::optional<IPPacket> NewIPPacket(Bytes b) noexcept;

// IPv4 addresses of the private ranges ending in .255, non-global-unicast addresses (unspecified,
// loopback, link-local, multicast, 255.255.255.255): traffic a TUN inbound never forwards.
// Private and unique-local addresses count as global unicast.
bool IsDisallowed(const net::Address& a) noexcept;

// The address after `a` in its family; empty for the last address or a non-IP address.
net::Address NextAddress(const net::Address& a) noexcept;

}  // namespace quarl::gtcpip
