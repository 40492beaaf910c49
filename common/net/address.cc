/*
 * Converts addresses, ports and destinations between text, raw bytes and typed values.
 * ParseDestination strips a network prefix, lets SplitHostPort cut the rest, then passes the host
 * to ParseAddress and the port to PortFromString. ParseAddress tries an IP first and falls back to
 * a domain, so it has no failure result. In the other direction NetAddr builds on AppendTo, which
 * brackets IPv6 so that a port can follow. IPv4-mapped IPv6 input becomes plain IPv4 in IPAddress
 * and ParseIPFromString, but Address::IPv6 keeps the bytes it is given.
 */
#include "common/net/address.h"

#include "common/strings/strings.h"

#include <arpa/inet.h>

#include <charconv>
#include <cstring>

namespace quarl::net {

namespace {

constexpr std::array<uint8_t, 4> kLocalhost4 = {127, 0, 0, 1};
// The first 12 bytes of ::ffff:a.b.c.d; the IPv4 address sits in bytes 12 to 15.
constexpr uint8_t kMappedPrefix[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};

bool IsBlank(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f';
}

// Dotted decimal, four parts of 0-255 without leading zeros (a leading zero would be read as octal
// by some parsers, so it is refused rather than guessed).
bool ParseIPv4(std::string_view s, uint8_t out[4]) {
  int part = 0;
  size_t i = 0;
  while (part < 4) {
    if (i >= s.size() || s[i] < '0' || s[i] > '9') return false;
    unsigned v = 0;
    size_t start = i;
    while (i < s.size() && s[i] >= '0' && s[i] <= '9') {
      // A fourth digit ends the parse, so `v` stays at 999 or below and cannot overflow.
      if (i - start == 3) return false;
      v = v * 10 + static_cast<unsigned>(s[i] - '0');
      ++i;
    }
    // "0" passes, while "01" and "256" are refused.
    if (v > 255 || (i - start > 1 && s[start] == '0')) return false;
    out[part++] = static_cast<uint8_t>(v);
    if (part < 4) {
      if (i >= s.size() || s[i] != '.') return false;
      ++i;
    }
  }
  return i == s.size();
}

bool ParseIPv6(std::string_view s, uint8_t out[16]) {
  char buf[INET6_ADDRSTRLEN + 1];
  // inet_pton needs a terminated string, so the text is copied, and the size check leaves room for
  // the terminator. Text without a colon cannot be IPv6 and is refused early.
  if (s.size() >= sizeof(buf) || s.find(':') == std::string_view::npos) return false;
  std::memcpy(buf, s.data(), s.size());
  buf[s.size()] = '\0';
  return inet_pton(AF_INET6, buf, out) == 1;
}

void AppendIPv4(std::string& out, const uint8_t* ip) {
  char buf[16];
  char* p = buf;
  for (int i = 0; i < 4; ++i) {
    if (i) *p++ = '.';
    p = std::to_chars(p, buf + sizeof(buf), ip[i]).ptr;
  }
  out.append(buf, p);
}

// RFC 5952: lower-case hex, no leading zeros, the longest run (the first of equal ones) of two or
// more zero groups written as "::"; an IPv4-mapped address keeps its dotted tail.
void AppendIPv6(std::string& out, const uint8_t* ip) {
  if (std::memcmp(ip, kMappedPrefix, 12) == 0) {
    out.append("::ffff:");
    AppendIPv4(out, ip + 12);
    return;
  }
  uint16_t g[8];
  for (int i = 0; i < 8; ++i) g[i] = static_cast<uint16_t>(ip[2 * i] << 8 | ip[2 * i + 1]);
  // With no run to shorten these stay -1 and 0, so neither comparison in the output loop matches
  // and each group after the first gets its colon.
  int best = -1, best_len = 0;
  for (int i = 0; i < 8;) {
    if (g[i] != 0) {
      ++i;
      continue;
    }
    int j = i;
    while (j < 8 && g[j] == 0) ++j;
    // The strict comparison keeps the first of equal runs.
    if (j - i > best_len && j - i >= 2) {
      best = i;
      best_len = j - i;
    }
    i = j;
  }
  char buf[48];
  char* p = buf;
  for (int i = 0; i < 8; ++i) {
    if (i == best) {
      *p++ = ':';
      *p++ = ':';
      // Stops on the last group of the run, and the loop's ++i steps past it. For 2001:db8::1 the
      // run starts at 2 with length 5, so `i` becomes 6 and then 7.
      i += best_len - 1;
      continue;
    }
    // The group right after the run gets no colon, since "::" already ends in one.
    if (i != 0 && i != best + best_len) *p++ = ':';
    p = std::to_chars(p, buf + sizeof(buf), g[i], 16).ptr;
  }
  out.append(buf, p);
}

}  // namespace

std::string_view SystemString(Network n) {
  switch (n) {
    case Network::TCP:
      return "tcp";
    case Network::UDP:
      return "udp";
    case Network::UNIX:
      return "unix";
    case Network::ICMP:
      return "icmp";
    default:
      return "unknown";
  }
}

Address Address::IPv4(const std::array<uint8_t, 4>& ip) noexcept {
  Address a;
  a.family_ = AddressFamily::IPv4;
  // Only the first four bytes are set. Hash reads all sixteen, so the other twelve must be the
  // same in equal IPv4 addresses.
  std::memcpy(a.ip_.data(), ip.data(), 4);
  return a;
}

Address Address::IPv6(const std::array<uint8_t, 16>& ip, std::string_view zone) {
  Address a;
  a.family_ = AddressFamily::IPv6;
  a.ip_ = ip;
  // `text_` holds the zone for IPv6 and the name for a domain; `family_` tells which.
  a.text_.assign(zone);
  return a;
}

Address Address::Domain(std::string domain) {
  Address a;
  a.family_ = AddressFamily::Domain;
  a.text_ = std::move(domain);
  return a;
}

const Address& Address::AnyIP() noexcept {
  // Built on the first call and kept until the program ends, so the returned reference can be
  // held.
  static const Address a = IPv4({0, 0, 0, 0});
  return a;
}
const Address& Address::AnyIPv6() noexcept {
  static const Address a = IPv6({});
  return a;
}
const Address& Address::LocalHostIP() noexcept {
  static const Address a = IPv4(kLocalhost4);
  return a;
}
const Address& Address::LocalHostIPv6() noexcept {
  static const Address a = IPv6({0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1});
  return a;
}

std::span<const uint8_t> Address::IP() const noexcept {
  switch (family_) {
    case AddressFamily::IPv4:
      return {ip_.data(), 4};
    case AddressFamily::IPv6:
      return {ip_.data(), 16};
    case AddressFamily::Domain:
      if (text_ == "localhost") return {kLocalhost4.data(), 4};
      return {};
    default:
      return {};
  }
}

void Address::AppendTo(std::string& out) const {
  switch (family_) {
    case AddressFamily::IPv4:
      AppendIPv4(out, ip_.data());
      break;
    case AddressFamily::IPv6:
      out.push_back('[');
      AppendIPv6(out, ip_.data());
      if (!text_.empty()) {
        out.push_back('%');
        out.append(text_);
      }
      out.push_back(']');
      break;
    case AddressFamily::Domain:
      out.append(text_);
      break;
    default:
      break;
  }
}

std::string Address::String() const {
  std::string s;
  AppendTo(s);
  return s;
}

// Mixes the bytes, the family and any zone or name. The bytes are loaded as two native 64-bit
// words, so the value depends on the machine's byte order and should not be stored or sent.
size_t Address::Hash() const noexcept {
  uint64_t a, b;
  std::memcpy(&a, ip_.data(), 8);
  std::memcpy(&b, ip_.data() + 8, 8);
  uint64_t h = (a * 0x9E3779B97F4A7C15ULL) ^ (b + 0x632BE59BD9B4E019ULL + (a << 6));
  h ^= static_cast<uint64_t>(family_) << 56;
  if (!text_.empty()) h ^= std::hash<std::string_view>()(text_) + 0x9E3779B9 + (h << 6) + (h >> 2);
  return static_cast<size_t>(h);
}

// The length selects the family: 4 or 16 bytes, with anything else giving an empty Address. Mapped
// addresses are folded so that both spellings of one IPv4 address compare as the same family.
Address IPAddress(std::span<const uint8_t> ip) {
  if (ip.size() == 4) return Address::IPv4({ip[0], ip[1], ip[2], ip[3]});
  if (ip.size() != 16) return {};
  if (std::memcmp(ip.data(), kMappedPrefix, 12) == 0) {
    return Address::IPv4({ip[12], ip[13], ip[14], ip[15]});
  }
  std::array<uint8_t, 16> b;
  std::memcpy(b.data(), ip.data(), 16);
  return Address::IPv6(b);
}

Address ParseIPFromString(std::string_view text) {
  std::string_view s = strings::TrimASCIISpace(text);
  if (s.size() >= 2 && s.front() == '[' && s.back() == ']') s = s.substr(1, s.size() - 2);
  if (s.empty()) return {};
  std::array<uint8_t, 4> v4;
  if (ParseIPv4(s, v4.data())) return Address::IPv4(v4);
  std::string_view zone;
  if (size_t pct = s.find('%'); pct != std::string_view::npos) {
    zone = s.substr(pct + 1);
    s = s.substr(0, pct);
    // A '%' must be followed by a zone: "fe80::1%" is refused, "fe80::1%eth0" is accepted.
    if (zone.empty()) return {};
    for (char c : zone) {
      if (IsBlank(c) || c == '%' || c == '[' || c == ']' || c == '/') return {};
    }
  }
  std::array<uint8_t, 16> v6;
  if (!ParseIPv6(s, v6.data())) return {};
  // A mapped address is an IPv4 address; an IPv4 address has no zone.
  if (std::memcmp(v6.data(), kMappedPrefix, 12) == 0) return IPAddress(v6);
  return Address::IPv6(v6, zone);
}

Address ParseAddress(std::string_view text) {
  Address a = ParseIPFromString(text);
  if (a) return a;
  return Address::Domain(std::string(text));
}

bool IsDirectedBroadcast(const Address& ip) {
  auto b = ip.IP();
  const uint8_t* v4;
  if (ip.IsIPv4()) {
    v4 = b.data();
  } else if (ip.IsIPv6() && std::memcmp(b.data(), kMappedPrefix, 12) == 0) {
    v4 = b.data() + 12;
  } else {
    return false;
  }
  // The mask 0xf0 keeps the upper half of the second byte, which is 16 for 172.16 through 172.31.
  bool is_private =
      v4[0] == 10 || (v4[0] == 172 && (v4[1] & 0xf0) == 16) || (v4[0] == 192 && v4[1] == 168);
  return is_private && v4[3] == 255;
}

Result<Port> PortFromInt(uint64_t n) {
  // Checked while still 64 bits wide; narrowing first would turn 65536 into port 0.
  if (n > 65535) return Err(errors::New(fmt::format("invalid port range: {}", n)));
  return Port(static_cast<uint16_t>(n));
}

Result<Port> PortFromString(std::string_view text) {
  uint32_t v = 0;
  auto [p, ec] = std::from_chars(text.data(), text.data() + text.size(), v, 10);
  // The whole text must be digits, so "", "+80" and "80x" are refused. A number too large for 32
  // bits fails through `ec`; 70000 fits and is refused by PortFromInt.
  if (text.empty() || text.front() < '0' || text.front() > '9' || ec != std::errc() ||
      p != text.data() + text.size()) {
    return Err(errors::New(fmt::format("invalid port range: {}", text)));
  }
  return PortFromInt(v);
}

std::string Destination::NetAddr() const {
  std::string s;
  address.AppendTo(s);
  // Other networks have no port to show, so a UNIX destination prints just its path.
  if (network == Network::TCP || network == Network::UDP) {
    s.push_back(':');
    char buf[8];
    s.append(buf, std::to_chars(buf, buf + sizeof(buf), port.Value()).ptr);
  }
  return s;
}

std::string_view Destination::ToUdpNetwork() const noexcept {
  // A domain may still resolve to either family, so it gets the name without a digit.
  if (address.IsIPv4()) return "udp4";
  if (address.IsIPv6()) return "udp6";
  return "udp";
}

size_t Destination::Hash() const noexcept {
  size_t h = address.Hash();
  // The shift keeps the port clear of the network's low byte before both are spread by the
  // multiplication.
  return h ^ ((static_cast<size_t>(port.Value()) << 8 | static_cast<size_t>(network)) *
              0x9E3779B97F4A7C15ULL);
}

// The returned views point into `text`, which must outlive them. Brackets are removed from the
// host: "[::1]:80" gives "::1" and "80". An empty host or port is not an error here.
Result<std::pair<std::string_view, std::string_view>> SplitHostPort(std::string_view text) {
  auto fail = [&](std::string_view why) {
    return Err(errors::New(fmt::format("address {}: {}", text, why)));
  };
  std::string_view host, port;
  if (!text.empty() && text.front() == '[') {
    size_t end = text.find(']');
    if (end == std::string_view::npos) return fail("missing ']' in address");
    if (end + 1 == text.size()) return fail("missing port in address");
    if (text[end + 1] != ':') {
      return fail(end + 1 < text.size() && text[end + 1] == ']' ? "unexpected ']' in address"
                                                                : "missing port in address");
    }
    host = text.substr(1, end - 1);
    port = text.substr(end + 2);
    if (host.find('[') != std::string_view::npos) return fail("unexpected '[' in address");
  } else {
    size_t colon = text.rfind(':');
    if (colon == std::string_view::npos) return fail("missing port in address");
    host = text.substr(0, colon);
    port = text.substr(colon + 1);
    // The split is at the last colon, so one left in the host means an unbracketed IPv6 address or
    // a stray part, as in "a:b:80".
    if (host.find(':') != std::string_view::npos) return fail("too many colons in address");
    if (host.find_first_of("[]") != std::string_view::npos)
      return fail("unexpected '[' in address");
  }
  if (port.find_first_of("[]") != std::string_view::npos) return fail("unexpected ']' in address");
  return std::pair{host, port};
}

Result<Destination> ParseDestination(std::string_view text) {
  Destination d{Address::AnyIP(), Port(0), Network::Unknown};
  if (text.starts_with("tcp:")) {
    d.network = Network::TCP;
    text.remove_prefix(4);
  } else if (text.starts_with("udp:")) {
    d.network = Network::UDP;
    text.remove_prefix(4);
  } else if (text.starts_with("unix:")) {
    // A path may contain colons, so it skips the host and port split.
    return Destination{Address::Domain(std::string(text.substr(5))), Port(0), Network::UNIX};
  }
  QUARL_ASSIGN_OR_RETURN(auto hp, SplitHostPort(text));
  // ":80" has an empty host and keeps the default 0.0.0.0. An empty port, by contrast, is refused
  // by PortFromString.
  if (!hp.first.empty()) d.address = ParseAddress(hp.first);
  QUARL_ASSIGN_OR_RETURN(d.port, PortFromString(hp.second));
  return d;
}

}  // namespace quarl::net
