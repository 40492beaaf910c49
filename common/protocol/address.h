#pragma once

// The address codec that protocols share: one type byte, the address (4 bytes of IPv4, 16 of IPv6,
// or a length byte and a domain of up to 255 bytes) and a two-byte big-endian port. A wire form
// differs from another only in its type bytes and in whether the port comes first, so each form is
// one constant instance of AddressParser.
//
// Reading: an unknown type byte fails with "unknown address type: <binary>"; a domain that begins
// with '[' or a digit and parses as an IP address without a zone is that address; any other domain
// may hold only ASCII letters, digits, '-', '.' and '_', else "invalid domain name: <name>".
// Writing: a domain over 255 bytes fails with "Super long domain is not supported: <name>", an
// address without a family with "unknown address family <binary>".

#include <boost/asio/awaitable.hpp>

#include <cstddef>
#include <cstdint>
#include <span>
#include <utility>

#include "common/errors/errors.h"
#include "common/net/address.h"

namespace quarl::buf {
class Buffer;
class ByteReader;
class ByteWriter;
}  // namespace quarl::buf

namespace quarl::protocol {

// The type byte of each address family in one wire form.
struct AddressTypes {
  uint8_t ipv4;
  uint8_t ipv6;
  uint8_t domain;
};

enum class PortOrder : uint8_t { kAddressFirst, kPortFirst };

// "buffer too small": the encoding does not fit the room it was given. A protocol that writes its
// header into one buffer tells it apart from an address it cannot encode by this identity.
const Error& ErrBufferTooSmall();

class AddressParser {
 public:
  // The longest encoding: a type byte, a length byte, 255 name bytes and the port.
  static constexpr size_t kMaxSize = 1 + 1 + 255 + 2;

  constexpr AddressParser(AddressTypes types, PortOrder order) noexcept
      : types_(types), order_(order) {}

  // The number of bytes `a` takes with its port.
  Result<size_t> Size(const net::Address& a) const;

  // Encodes into the front of `dst` and returns the count; `dst` must hold Size(a) bytes, else
  // "buffer too small".
  Result<size_t> Put(std::span<std::byte> dst, const net::Address& a, net::Port p) const;
  // Appends to `b`; "buffer too small" when it does not fit.
  Error WriteAddressPort(buf::Buffer& b, const net::Address& a, net::Port p) const;
  // One write of the encoding to `w`.
  boost::asio::awaitable<Error> WriteAddressPort(buf::ByteWriter& w, const net::Address& a,
                                                 net::Port p) const;

  // Reads one address and port from a stream; a stream that ends early gives the reader's error.
  boost::asio::awaitable<Result<net::AddressPort>> ReadAddressPort(buf::ByteReader& r) const;
  // Decodes the front of `bytes`: the address, its port and the bytes they took. As reading a
  // stream would: errors::Eof() when `bytes` is empty, buf::ErrUnexpectedEof() when it is cut.
  Result<std::pair<net::AddressPort, size_t>> ParseAddressPort(
      std::span<const std::byte> bytes) const;

  // For decoding an encoding whose bytes arrive a few at a time, in the same pieces as
  // ReadAddressPort reads them (the type byte, with the port when it comes first; a domain's length
  // byte; the rest): the piece at [begin, end) that `bytes` may not hold in full yet, the front of
  // `bytes` being the encoding's start. Once the type byte is known to be bad, its error. When
  // `last` and `bytes` holds `end` bytes, ParseAddressPort decodes them.
  struct Piece {
    size_t begin = 0;
    size_t end = 0;
    bool last = false;
  };
  Result<Piece> NextPiece(std::span<const std::byte> bytes) const;

 private:
  Result<net::Address> DecodeAddress(uint8_t type, std::span<const std::byte> body) const;
  // The length of the address after a known type byte; 0 for a domain (its length byte follows).
  Result<size_t> FixedLength(uint8_t type) const;

  AddressTypes types_;
  PortOrder order_;
};

// SOCKS 5, Shadowsocks, Trojan: 1 IPv4, 3 domain, 4 IPv6, the port last.
inline constexpr AddressParser kSocksAddressParser{{.ipv4 = 1, .ipv6 = 4, .domain = 3},
                                                   PortOrder::kAddressFirst};
// VMess, VLESS, XUDP, the multiplexed stream: the port first, then 1 IPv4, 2 domain, 3 IPv6.
inline constexpr AddressParser kPortFirstAddressParser{{.ipv4 = 1, .ipv6 = 3, .domain = 2},
                                                       PortOrder::kPortFirst};
// UDP over TCP: 0 IPv4, 1 IPv6, 2 domain, the port last.
inline constexpr AddressParser kUotAddressParser{{.ipv4 = 0, .ipv6 = 1, .domain = 2},
                                                 PortOrder::kAddressFirst};

}  // namespace quarl::protocol
