#include "common/protocol/address.h"

#include <fmt/format.h>

#include <array>
#include <cctype>
#include <string>
#include <string_view>

#include "common/buf/buffer.h"
#include "common/buf/io.h"
#include "common/buf/reader.h"
#include "common/buf/writer.h"

namespace quarl::protocol {

namespace asio = boost::asio;

const Error& ErrBufferTooSmall() {
  static const Error* e = new Error(errors::New("buffer too small"));
  return *e;
}

namespace {

Error UnknownType(uint8_t type) {
  return errors::New(fmt::format("unknown address type: {:b}", type));
}

Error TooSmall() { return ErrBufferTooSmall(); }

uint16_t Be16(const std::byte* p) {
  return uint16_t((std::to_integer<uint16_t>(p[0]) << 8) | std::to_integer<uint16_t>(p[1]));
}

void PutBe16(std::byte* p, uint16_t v) {
  p[0] = std::byte(v >> 8);
  p[1] = std::byte(v & 0xFF);
}

// A domain from the wire: an IP literal becomes that IP; anything else must look like a host name.
Result<net::Address> DomainAddress(std::string_view name) {
  if (!name.empty() &&
      (name.front() == '[' || std::isdigit(static_cast<unsigned char>(name.front())))) {
    // A zone would let the peer pick a local interface; such a text stays a (refused) name.
    net::Address ip = net::ParseIPFromString(name);
    if (ip.IsIP() && ip.Zone().empty()) return ip;
  }
  for (char c : name) {
    if (!(std::isalnum(static_cast<unsigned char>(c)) || c == '-' || c == '.' || c == '_')) {
      return Err(errors::New(fmt::format("invalid domain name: {}", name)));
    }
  }
  return net::Address::Domain(std::string(name));
}

}  // namespace

Result<size_t> AddressParser::Size(const net::Address& a) const {
  if (a.IsIPv4()) return 1 + 4 + 2;
  if (a.IsIPv6()) return 1 + 16 + 2;
  if (a.IsDomain()) {
    std::string_view d = a.Domain();
    if (d.size() > 255) {
      return Err(errors::New(fmt::format("Super long domain is not supported: {}", d)));
    }
    return 1 + 1 + d.size() + 2;
  }
  return Err(errors::New(fmt::format("unknown address family {:b}", uint8_t(a.Family()))));
}

Result<size_t> AddressParser::Put(std::span<std::byte> dst, const net::Address& a,
                                  net::Port p) const {
  auto size = Size(a);
  if (!size) return size;
  if (dst.size() < *size) return Err(TooSmall());
  std::byte* out = dst.data();
  if (order_ == PortOrder::kPortFirst) {
    PutBe16(out, p.Value());
    out += 2;
  }
  if (a.IsDomain()) {
    std::string_view d = a.Domain();
    *out++ = std::byte(types_.domain);
    *out++ = std::byte(d.size());
    for (char c : d) *out++ = std::byte(c);
  } else {
    *out++ = std::byte(a.IsIPv4() ? types_.ipv4 : types_.ipv6);
    for (uint8_t v : a.IP()) *out++ = std::byte(v);
  }
  if (order_ == PortOrder::kAddressFirst) PutBe16(out, p.Value());
  return *size;
}

Error AddressParser::WriteAddressPort(buf::Buffer& b, const net::Address& a, net::Port p) const {
  auto size = Size(a);
  if (!size) return size.error();
  if (b.Available() < int32_t(*size)) return TooSmall();
  auto n = Put(b.Extend(int32_t(*size)), a, p);
  return n ? Error() : n.error();
}

asio::awaitable<Error> AddressParser::WriteAddressPort(buf::ByteWriter& w, const net::Address& a,
                                                       net::Port p) const {
  std::array<std::byte, kMaxSize> tmp;
  auto n = Put(tmp, a, p);
  if (!n) co_return n.error();
  co_return co_await buf::WriteAllBytes(w, std::span<const std::byte>(tmp.data(), *n));
}

Result<size_t> AddressParser::FixedLength(uint8_t type) const {
  if (type == types_.ipv4) return 4;
  if (type == types_.ipv6) return 16;
  if (type == types_.domain) return 0;
  return Err(UnknownType(type));
}

Result<net::Address> AddressParser::DecodeAddress(uint8_t type,
                                                  std::span<const std::byte> body) const {
  if (type == types_.domain) {
    return DomainAddress(std::string_view(reinterpret_cast<const char*>(body.data()), body.size()));
  }
  return net::IPAddress(std::span(reinterpret_cast<const uint8_t*>(body.data()), body.size()));
}

asio::awaitable<Result<net::AddressPort>> AddressParser::ReadAddressPort(buf::ByteReader& r) const {
  // Room for the longest form, read in as few reads as the lengths allow.
  std::array<std::byte, kMaxSize> tmp;
  const bool port_first = order_ == PortOrder::kPortFirst;
  const size_t head = port_first ? 3 : 1;
  if (Error e = co_await buf::ReadFull(r, std::span(tmp.data(), head))) co_return Err(e);
  net::AddressPort out;
  if (port_first) out.port = net::Port(Be16(tmp.data()));
  const uint8_t type = std::to_integer<uint8_t>(tmp[head - 1]);
  auto fixed = FixedLength(type);
  if (!fixed) co_return Err(fixed.error());
  size_t len = *fixed;
  if (len == 0) {
    if (Error e = co_await buf::ReadFull(r, std::span(tmp.data(), 1))) co_return Err(e);
    len = std::to_integer<size_t>(tmp[0]);
  }
  const size_t tail = port_first ? 0 : 2;
  if (Error e = co_await buf::ReadFull(r, std::span(tmp.data(), len + tail))) co_return Err(e);
  auto address = DecodeAddress(type, std::span(tmp.data(), len));
  if (!address) co_return Err(address.error());
  out.address = std::move(*address);
  if (!port_first) out.port = net::Port(Be16(tmp.data() + len));
  co_return out;
}

Result<AddressParser::Piece> AddressParser::NextPiece(std::span<const std::byte> bytes) const {
  const bool port_first = order_ == PortOrder::kPortFirst;
  const size_t head = port_first ? 3 : 1;
  if (bytes.size() < head) return Piece{0, head, false};
  auto fixed = FixedLength(std::to_integer<uint8_t>(bytes[head - 1]));
  if (!fixed) return Err(fixed.error());
  const size_t tail = port_first ? 0 : 2;
  if (*fixed > 0) return Piece{head, head + *fixed + tail, true};
  if (bytes.size() < head + 1) return Piece{head, head + 1, false};
  return Piece{head + 1, head + 1 + std::to_integer<size_t>(bytes[head]) + tail, true};
}

Result<std::pair<net::AddressPort, size_t>> AddressParser::ParseAddressPort(
    std::span<const std::byte> bytes) const {
  size_t pos = 0;
  // Like reading a stream: no byte at all is the end, a part of an address an unexpected end.
  auto need = [&](size_t n) -> Error {
    if (bytes.size() - pos >= n) return Error();
    return bytes.empty() ? errors::Eof() : buf::ErrUnexpectedEof();
  };
  const bool port_first = order_ == PortOrder::kPortFirst;
  net::AddressPort out;
  if (port_first) {
    if (Error e = need(2)) return Err(e);
    out.port = net::Port(Be16(bytes.data()));
    pos += 2;
  }
  if (Error e = need(1)) return Err(e);
  const uint8_t type = std::to_integer<uint8_t>(bytes[pos++]);
  auto fixed = FixedLength(type);
  if (!fixed) return Err(fixed.error());
  size_t len = *fixed;
  if (len == 0) {
    if (Error e = need(1)) return Err(e);
    len = std::to_integer<size_t>(bytes[pos++]);
  }
  const size_t tail = port_first ? 0 : 2;
  if (Error e = need(len + tail)) return Err(e);
  auto address = DecodeAddress(type, bytes.subspan(pos, len));
  if (!address) return Err(address.error());
  out.address = std::move(*address);
  pos += len;
  if (!port_first) {
    out.port = net::Port(Be16(bytes.data() + pos));
    pos += 2;
  }
  return std::pair{std::move(out), pos};
}

}  // namespace quarl::protocol
