#pragma once

// What the editors of nodes, inbounds, DNS servers, rule sets and servers accept, and the texts
// they show for addresses, ports and byte counts. The validators never fail: text that does not
// parse is simply not valid. Integers are plain decimal digits: no sign, no white space.

#include "common/errors/errors.h"

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace google::protobuf {
class Any;
}  // namespace google::protobuf
namespace kivo::common::geo {
class CIDR;
}  // namespace kivo::common::geo
namespace kivo::common::net {
class PortRange;
}  // namespace kivo::common::net
namespace kivo::outbound {
class OutboundHandlerConfig;
}  // namespace kivo::outbound

namespace corvane::common {

// An IPv4 address in dotted-decimal form or an IPv6 address in its text form (no zone suffix).
bool isValidIp(std::string_view text);
// At least 3 characters of letters, digits, "-" and "."; a letter or digit first; no ".."; two
// letters last. So "localhost" is a domain, and so is any run of letters, digits and hyphens that
// ends in two letters. Linear in the length of the text.
bool isDomain(std::string_view text);
// "address/prefix" with a prefix of 0..32 for IPv4 and 0..128 for IPv6.
bool isValidCidr(std::string_view text);
// 0..65535 (0 is accepted).
bool isValidPort(std::string_view text);
// Ports joined by ","; no ranges, no empty part.
bool isValidPorts(std::string_view text);
// "host:port" or "[ipv6]:port" whose host is an address or a domain and whose port is valid.
bool isValidAddressPort(std::string_view text);
// An "https://" address whose host is not empty and contains a ".".
bool isValidHttpHttpsUrl(std::string_view text);

// "[host]:port" (host and port not empty) or "host:port" with exactly one ":" that is neither
// first nor last; nothing otherwise.
std::optional<std::pair<std::string, std::string>> splitHostPort(std::string_view text);

// The text without one enclosing pair of "[" and "]".
std::string normalizeIp(std::string_view text);
// A prefix of the one address: /32 for IPv4, /128 for IPv6. Fails on text that is no address.
quarl::Result<kivo::common::geo::CIDR> ipToCidr(std::string_view ip);
// "80,1000-2000": a range whose ends are equal is written as one port.
std::string portRangesToString(const std::vector<kivo::common::net::PortRange>& ranges);
// The configuration's port ranges, else its port when not 0, else "".
std::string portString(const kivo::outbound::OutboundHandlerConfig& config);
// "443,444,1080-1090" as ranges; nothing when any part fails or the text is empty. The values are
// not checked against 65535, nor is from <= to.
std::optional<std::vector<kivo::common::net::PortRange>> tryParsePorts(std::string_view text);
// A TCP port that was free a moment ago: bound on 0.0.0.0 with port 0 and released. Blocking.
quarl::Result<uint16_t> getUnusedPort();

// "512 B", "2 KB", "1.5 MB", "15 MB", "1.5 GB".
std::string bytesToReadable(int64_t n);
// As `bytesToReadable` without the space: "512B", "2KB".
std::string bytesToReadableCompact(int64_t n);

// The protocol labels of node settings.
enum class ProxyProtocolLabel {
  vmess,
  trojan,
  vless,
  shadowsocks,
  shadowsocks2022,
  socks,
  hysteria2,
  anytls,
  dokodemo,
  http,
  wireguard,
};
std::string_view ProxyProtocolLabelName(ProxyProtocolLabel label);
// The text that menus, chips and a node's protocol display show: "VMess", "Shadowsocks 2022",
// "WireGuard", ...
std::string_view ProxyProtocolLabelText(ProxyProtocolLabel label);
// The label of a protocol setting by its type URL, current or of earlier versions; fails with
// "unknown protocol: " and the type URL for any other.
quarl::Result<ProxyProtocolLabel> getProtocolTypeFromAny(const google::protobuf::Any& any);
quarl::Result<ProxyProtocolLabel> getProtocolTypeFromTypeUrl(std::string_view type_url);

// Plain decimal digits that fit in T; nothing otherwise.
std::optional<uint64_t> ParseDecimal(std::string_view text, uint64_t max);

}  // namespace corvane::common
