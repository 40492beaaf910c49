#pragma once

// Addresses of realm peers: the text form on the rendezvous wire, the families a side may use, and
// the candidate list a punch sends to, including the guessed ports behind a NAT that picks a new
// port per destination.

#include <boost/asio/ip/udp.hpp>

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "common/errors/errors.h"

namespace quarl::realm {

using UdpAddr = boost::asio::ip::udp::endpoint;

enum class AddrFamily : uint8_t { kAny = 0, kIPv4 = 1, kIPv6 = 2 };

// "1.2.3.4:5" or "[2001:db8::1]:5"; an IPv4-mapped IPv6 address is written as IPv6.
std::string AddrText(const UdpAddr& a);
// An IP literal and port as AddrText writes them (port 0 allowed; no zone).
Result<UdpAddr> ParseAddrText(std::string_view text);
// Every entry must parse; the first bad one fails the whole list.
Result<std::vector<UdpAddr>> ParseAddrList(const std::vector<std::string>& texts);
std::vector<std::string> AddrTexts(const std::vector<UdpAddr>& addrs);
// Sorted by AddrText, byte by byte (port 1000 before 999 on one IP).
void SortByText(std::vector<UdpAddr>& addrs);
// 4-byte form only; an IPv4-mapped IPv6 address counts as IPv6.
bool IsIPv4(const UdpAddr& a);
// The address with an IPv4-mapped IPv6 address unmapped.
UdpAddr Unmapped(const UdpAddr& a);

struct AllowedFamilies {
  bool v4 = true;
  bool v6 = true;
};
// From the local side's own public addresses and the configured family.
AllowedFamilies AllowedFrom(const std::vector<UdpAddr>& own, AddrFamily family);
// A socket bound to a specific IPv4 (or IPv4-mapped) address gives kIPv4, to a specific IPv6
// address kIPv6, an unspecified address kAny.
AddrFamily FamilyOfLocal(const UdpAddr& local);

// The peer's valid addresses of allowed families without repeats, IPv4 ports between close
// neighbours guessed (at most 32 per IP, up to the highest plus 4), sorted by text. Empty gives
// "invalid punch config: no compatible peer addresses".
inline constexpr int kMaxGuessedPorts = 32;
inline constexpr int kGuessGap = 4;
Result<std::vector<UdpAddr>> BuildCandidates(const std::vector<UdpAddr>& peer,
                                             AllowedFamilies allowed);

// The IP mode of the realm configuration: empty or "dual" → kAny, "v4", "v6" (blanks and case
// ignored); anything else "invalid ipMode \"x\" (expected v4, v6, or dual)".
struct IPMode {
  AddrFamily family;
  std::string network;  // "udp", "udp4", "udp6"
};
Result<IPMode> ParseIPMode(std::string_view mode);

// A STUN server entry: "host:port", "[v6]:port", or a bare host, IPv4 or IPv6 address (port
// 3478). Errors of kind StunError, or the realm address error for a bad port.
inline constexpr uint16_t kDefaultStunPort = 3478;
struct StunServer {
  std::string host;
  uint16_t port = kDefaultStunPort;
};
Result<StunServer> ParseStunServer(std::string_view entry);

}  // namespace quarl::realm
