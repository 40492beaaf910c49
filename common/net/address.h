#pragma once

// Addresses, ports and destinations. An `Address` is a small value: IP addresses live inline and
// only a domain (or an unusually long IPv6 zone) touches the heap.

#include "common/errors/errors.h"

#include <array>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <span>
#include <string>
#include <string_view>

namespace quarl::net {

// Which kind of address. `None` is the empty address (a destination without an address).
enum class AddressFamily : uint8_t { IPv4 = 0, IPv6 = 1, Domain = 2, None = 3 };

// The values of the configuration schema's network enum.
enum class Network : int32_t { Unknown = 0, TCP = 2, UDP = 3, UNIX = 4, ICMP = 5 };

// "tcp", "udp", "unix", "icmp" or "unknown".
std::string_view SystemString(Network n);

class Address {
 public:
  // The empty address.
  Address() noexcept = default;

  static Address IPv4(const std::array<uint8_t, 4>& ip) noexcept;
  // An IPv6 address as it stands (no unmapping); `zone` may be empty.
  static Address IPv6(const std::array<uint8_t, 16>& ip, std::string_view zone = {});
  static Address Domain(std::string domain);

  // 0.0.0.0, ::, 127.0.0.1, ::1.
  static const Address& AnyIP() noexcept;
  static const Address& AnyIPv6() noexcept;
  static const Address& LocalHostIP() noexcept;
  static const Address& LocalHostIPv6() noexcept;

  AddressFamily Family() const noexcept { return family_; }
  bool IsIPv4() const noexcept { return family_ == AddressFamily::IPv4; }
  bool IsIPv6() const noexcept { return family_ == AddressFamily::IPv6; }
  bool IsIP() const noexcept { return IsIPv4() || IsIPv6(); }
  bool IsDomain() const noexcept { return family_ == AddressFamily::Domain; }
  explicit operator bool() const noexcept { return family_ != AddressFamily::None; }

  // The 4 or 16 bytes of an IP address; 127.0.0.1 for the domain "localhost"; empty otherwise.
  std::span<const uint8_t> IP() const noexcept;
  // The text of a domain address; empty otherwise.
  std::string_view Domain() const noexcept {
    return IsDomain() ? std::string_view(text_) : std::string_view();
  }
  // The zone of an IPv6 address; empty otherwise.
  std::string_view Zone() const noexcept {
    return IsIPv6() ? std::string_view(text_) : std::string_view();
  }

  // IPv4 dotted, IPv6 in square brackets (zone after "%" inside them), a domain as it is, the
  // empty address as "".
  std::string String() const;
  // Appends the same text to `out` (no temporary string).
  void AppendTo(std::string& out) const;

  friend bool operator==(const Address& a, const Address& b) noexcept {
    return a.family_ == b.family_ && a.ip_ == b.ip_ && a.text_ == b.text_;
  }
  size_t Hash() const noexcept;

 private:
  AddressFamily family_ = AddressFamily::None;
  std::array<uint8_t, 16> ip_{};  // IPv4 in the first 4 bytes, the rest zero
  std::string text_;              // domain, or IPv6 zone
};

// The address of 4 or 16 IP bytes (an IPv4-mapped IPv6 address becomes IPv4); the empty address
// for any other length.
Address IPAddress(std::span<const uint8_t> ip);

// The IPv4 or IPv6 address that `text` spells, square brackets around an IPv6 literal and
// surrounding blanks allowed, an IPv6 zone after "%"; the empty address when it is no IP literal.
Address ParseIPFromString(std::string_view text);

// An IP address when `text` is an IP literal, else a domain address of the text.
Address ParseAddress(std::string_view text);

// A private IPv4 address (10/8, 172.16/12, 192.168/16, also in IPv4-mapped form) whose last byte
// is 255.
bool IsDirectedBroadcast(const Address& ip);

class Port {
 public:
  constexpr Port(uint16_t value = 0) noexcept : value_(value) {}  // NOLINT: ports are numbers
  constexpr uint16_t Value() const noexcept { return value_; }
  std::string String() const { return std::to_string(value_); }
  friend constexpr auto operator<=>(Port, Port) = default;

 private:
  uint16_t value_;
};

// A decimal port: "invalid port range: <text>" when it is no decimal number of at most 32 bits,
// "invalid port range: <n>" when it is 65536 or more.
Result<Port> PortFromString(std::string_view text);
// "invalid port range: <n>" when n is 65536 or more.
Result<Port> PortFromInt(uint64_t n);

struct AddressPort {
  Address address;
  Port port;
  friend bool operator==(const AddressPort&, const AddressPort&) = default;
};

struct Destination {
  Address address;
  Port port;
  Network network = Network::Unknown;

  bool IsValid() const noexcept {
    return static_cast<bool>(address) && network != Network::Unknown;
  }
  // The address text, ":" and the port for TCP and UDP; the bare address text otherwise.
  std::string NetAddr() const;
  std::string String() const { return NetAddr(); }
  // "udp4" for an IPv4 address, "udp6" for IPv6, "udp" otherwise.
  std::string_view ToUdpNetwork() const noexcept;

  friend bool operator==(const Destination&, const Destination&) = default;
  size_t Hash() const noexcept;
};

inline Destination TCPDestination(Address a, Port p) {
  return Destination{std::move(a), p, Network::TCP};
}
inline Destination UDPDestination(Address a, Port p) {
  return Destination{std::move(a), p, Network::UDP};
}

// Splits "host:port" ("[v6]:port" for IPv6) like the platform does; errors name the address.
Result<std::pair<std::string_view, std::string_view>> SplitHostPort(std::string_view text);

// "host:port", optionally prefixed "tcp:" or "udp:" (network Unknown without a prefix), or
// "unix:<path>". An IP literal host gives an IP address, any other host a domain address, an empty
// host 0.0.0.0; a missing or bad port is an error.
Result<Destination> ParseDestination(std::string_view text);

}  // namespace quarl::net

template <>
struct std::hash<quarl::net::Address> {
  size_t operator()(const quarl::net::Address& a) const noexcept { return a.Hash(); }
};
template <>
struct std::hash<quarl::net::Port> {
  size_t operator()(quarl::net::Port p) const noexcept { return p.Value(); }
};
template <>
struct std::hash<quarl::net::Destination> {
  size_t operator()(const quarl::net::Destination& d) const noexcept { return d.Hash(); }
};
