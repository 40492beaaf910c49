#include "ui/common/validators.h"

#include "kivo/common/geo/geo.pb.h"
#include "kivo/common/net/net.pb.h"
#include "kivo/outbound/outbound.pb.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <fmt/format.h>
#include <google/protobuf/any.pb.h>
#include <boost/url/parse.hpp>

#include <array>
#include <cerrno>
#include <cmath>
#include <cstring>

namespace corvane::common {
namespace {

bool IsAsciiLetter(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool IsAsciiDigit(char c) { return c >= '0' && c <= '9'; }

std::vector<std::string_view> Split(std::string_view text, char sep) {
  std::vector<std::string_view> parts;
  size_t start = 0;
  while (true) {
    const size_t at = text.find(sep, start);
    if (at == std::string_view::npos) {
      parts.push_back(text.substr(start));
      return parts;
    }
    parts.push_back(text.substr(start, at - start));
    start = at + 1;
  }
}

// 0 for no address, else 4 or 16 with the bytes in `out`.
int ParseIp(std::string_view text, std::array<uint8_t, 16>& out) {
  if (text.empty() || text.size() > INET6_ADDRSTRLEN) return 0;
  const std::string s(text);  // inet_pton needs a terminated string
  if (::inet_pton(AF_INET, s.c_str(), out.data()) == 1) return 4;
  if (::inet_pton(AF_INET6, s.c_str(), out.data()) == 1) return 16;
  return 0;
}

}  // namespace

std::optional<uint64_t> ParseDecimal(std::string_view text, uint64_t max) {
  if (text.empty() || text.size() > 20) return std::nullopt;
  uint64_t v = 0;
  for (char c : text) {
    if (!IsAsciiDigit(c)) return std::nullopt;
    const uint64_t d = static_cast<uint64_t>(c - '0');
    if (v > (max - d) / 10) return std::nullopt;
    v = v * 10 + d;
  }
  return v;
}

bool isValidIp(std::string_view text) {
  std::array<uint8_t, 16> bytes;
  return ParseIp(text, bytes) != 0;
}

bool isDomain(std::string_view text) {
  // The language of ^(?!-)([a-zA-Z0-9-]{1,63}\.?)+(?!-)([a-zA-Z]{2,})$ without its backtracking:
  // the labels with their optional dots can be cut anywhere, so the 63-character bound never
  // binds, and what remains is the set of characters, the first one, no two dots in a row, and
  // two letters at the end.
  const size_t n = text.size();
  if (n < 3) return false;
  if (!IsAsciiLetter(text[0]) && !IsAsciiDigit(text[0])) return false;
  if (!IsAsciiLetter(text[n - 1]) || !IsAsciiLetter(text[n - 2])) return false;
  char prev = 0;
  for (char c : text) {
    if (!IsAsciiLetter(c) && !IsAsciiDigit(c) && c != '-' && c != '.') return false;
    if (c == '.' && prev == '.') return false;
    prev = c;
  }
  return true;
}

bool isValidCidr(std::string_view text) {
  const auto parts = Split(text, '/');
  if (parts.size() != 2) return false;
  std::array<uint8_t, 16> bytes;
  const int len = ParseIp(parts[0], bytes);
  if (len == 0) return false;
  return ParseDecimal(parts[1], len == 4 ? 32 : 128).has_value();
}

bool isValidPort(std::string_view text) { return ParseDecimal(text, 65535).has_value(); }

bool isValidPorts(std::string_view text) {
  for (std::string_view part : Split(text, ',')) {
    if (!isValidPort(part)) return false;
  }
  return true;
}

bool isValidAddressPort(std::string_view text) {
  const auto hp = splitHostPort(text);
  if (!hp) return false;
  return (isValidIp(hp->first) || isDomain(hp->first)) && isValidPort(hp->second);
}

bool isValidHttpHttpsUrl(std::string_view text) {
  if (!text.starts_with("https://")) return false;
  auto uri = boost::urls::parse_uri(boost::core::string_view(text.data(), text.size()));
  if (!uri) return false;
  if (uri->scheme() != "https") return false;
  // Boost.URL 1.81 ends the authority early on a port that is not digits ("name.tld:port" reads
  // as "name.tld:") and lets the rest go; the authority must reach the path, query or fragment.
  const size_t authority_end = 8 + uri->encoded_authority().size();
  if (authority_end < text.size() && text[authority_end] != '/' && text[authority_end] != '?' &&
      text[authority_end] != '#') {
    return false;
  }
  const auto host = uri->encoded_host();
  return !host.empty() && host.find('.') != boost::core::string_view::npos;
}

std::optional<std::pair<std::string, std::string>> splitHostPort(std::string_view text) {
  if (text.starts_with("[")) {
    const size_t close = text.find(']');
    if (close == std::string_view::npos || close <= 1) return std::nullopt;
    if (close + 1 >= text.size() || text[close + 1] != ':') return std::nullopt;
    std::string_view host = text.substr(1, close - 1);
    std::string_view port = text.substr(close + 2);
    if (host.empty() || port.empty()) return std::nullopt;
    return std::make_pair(std::string(host), std::string(port));
  }
  const size_t first = text.find(':');
  if (first == std::string_view::npos || first != text.rfind(':')) return std::nullopt;
  if (first == 0 || first + 1 == text.size()) return std::nullopt;
  return std::make_pair(std::string(text.substr(0, first)), std::string(text.substr(first + 1)));
}

std::string normalizeIp(std::string_view text) {
  if (text.size() >= 2 && text.front() == '[' && text.back() == ']') {
    return std::string(text.substr(1, text.size() - 2));
  }
  return std::string(text);
}

quarl::Result<kivo::common::geo::CIDR> ipToCidr(std::string_view ip) {
  std::array<uint8_t, 16> bytes;
  const int len = ParseIp(ip, bytes);
  if (len == 0) return quarl::Err(quarl::errors::Wrap("invalid IP address: {}", ip));
  kivo::common::geo::CIDR cidr;
  cidr.set_ip(std::string(reinterpret_cast<const char*>(bytes.data()), len));
  cidr.set_prefix(len == 4 ? 32 : 128);
  return cidr;
}

std::string portRangesToString(const std::vector<kivo::common::net::PortRange>& ranges) {
  std::string out;
  for (const auto& r : ranges) {
    if (!out.empty()) out += ',';
    if (r.from() == r.to()) {
      out += std::to_string(r.from());
    } else {
      out += fmt::format("{}-{}", r.from(), r.to());
    }
  }
  return out;
}

std::string portString(const kivo::outbound::OutboundHandlerConfig& config) {
  if (config.ports_size() > 0) {
    return portRangesToString({config.ports().begin(), config.ports().end()});
  }
  if (config.port() != 0) return std::to_string(config.port());
  return "";
}

std::optional<std::vector<kivo::common::net::PortRange>> tryParsePorts(std::string_view text) {
  if (text.empty()) return std::nullopt;
  std::vector<kivo::common::net::PortRange> out;
  for (std::string_view part : Split(text, ',')) {
    kivo::common::net::PortRange range;
    if (part.find('-') != std::string_view::npos) {
      const auto ends = Split(part, '-');
      if (ends.size() != 2) return std::nullopt;
      const auto from = ParseDecimal(ends[0], UINT32_MAX);
      const auto to = ParseDecimal(ends[1], UINT32_MAX);
      if (!from || !to) return std::nullopt;
      range.set_from(static_cast<uint32_t>(*from));
      range.set_to(static_cast<uint32_t>(*to));
    } else {
      const auto p = ParseDecimal(part, UINT32_MAX);
      if (!p) return std::nullopt;
      range.set_from(static_cast<uint32_t>(*p));
      range.set_to(static_cast<uint32_t>(*p));
    }
    out.push_back(std::move(range));
  }
  return out;
}

quarl::Result<uint16_t> getUnusedPort() {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return quarl::Err(quarl::errors::Wrap("socket: {}", std::strerror(errno)));
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_ANY);
  addr.sin_port = 0;
  socklen_t len = sizeof(addr);
  if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) != 0 || ::listen(fd, 1) != 0 ||
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
    const int e = errno;
    ::close(fd);
    return quarl::Err(quarl::errors::Wrap("cannot find a free port: {}", std::strerror(e)));
  }
  ::close(fd);
  return ntohs(addr.sin_port);
}

namespace {
std::string Readable(int64_t n, std::string_view space) {
  if (n < 1024) return fmt::format("{}{}B", n, space);
  if (n < 1048576) {
    return fmt::format("{}{}KB", std::llround(static_cast<double>(n) / 1024.0), space);
  }
  const double m = static_cast<double>(n) / 1048576.0;
  if (n >= 1073741824) return fmt::format("{:.1f}{}GB", m / 1024.0, space);
  if (m < 10) return fmt::format("{:.1f}{}MB", m, space);
  return fmt::format("{}{}MB", std::llround(m), space);
}
}  // namespace

std::string bytesToReadable(int64_t n) { return Readable(n, " "); }
std::string bytesToReadableCompact(int64_t n) { return Readable(n, ""); }

std::string_view ProxyProtocolLabelText(ProxyProtocolLabel label) {
  switch (label) {
    case ProxyProtocolLabel::vmess:
      return "VMess";
    case ProxyProtocolLabel::trojan:
      return "Trojan";
    case ProxyProtocolLabel::vless:
      return "VLESS";
    case ProxyProtocolLabel::shadowsocks:
      return "Shadowsocks";
    case ProxyProtocolLabel::shadowsocks2022:
      return "Shadowsocks 2022";
    case ProxyProtocolLabel::socks:
      return "Socks";
    case ProxyProtocolLabel::hysteria2:
      return "Hysteria2";
    case ProxyProtocolLabel::anytls:
      return "AnyTLS";
    case ProxyProtocolLabel::dokodemo:
      return "Dokodemo";
    case ProxyProtocolLabel::http:
      return "HTTP";
    case ProxyProtocolLabel::wireguard:
      return "WireGuard";
  }
  return "";
}

std::string_view ProxyProtocolLabelName(ProxyProtocolLabel label) {
  switch (label) {
    case ProxyProtocolLabel::vmess:
      return "vmess";
    case ProxyProtocolLabel::trojan:
      return "trojan";
    case ProxyProtocolLabel::vless:
      return "vless";
    case ProxyProtocolLabel::shadowsocks:
      return "shadowsocks";
    case ProxyProtocolLabel::shadowsocks2022:
      return "shadowsocks2022";
    case ProxyProtocolLabel::socks:
      return "socks";
    case ProxyProtocolLabel::hysteria2:
      return "hysteria2";
    case ProxyProtocolLabel::anytls:
      return "anytls";
    case ProxyProtocolLabel::dokodemo:
      return "dokodemo";
    case ProxyProtocolLabel::http:
      return "http";
    case ProxyProtocolLabel::wireguard:
      return "wireguard";
  }
  return "";
}

quarl::Result<ProxyProtocolLabel> getProtocolTypeFromTypeUrl(std::string_view type_url) {
  struct Entry {
    ProxyProtocolLabel label;
    std::string_view package;
    std::array<std::string_view, 2> messages;
    bool legacy;  // also recognised directly under quarl.proxy, as earlier versions stored it
  };
  using L = ProxyProtocolLabel;
  static constexpr Entry kEntries[] = {
      {L::shadowsocks2022,
       "shadowsocks2022",
       {"Shadowsocks2022ClientConfig", "Shadowsocks2022ServerConfig"},
       true},
      {L::shadowsocks, "shadowsocks", {"ShadowsocksClientConfig", "ShadowsocksServerConfig"}, true},
      {L::vmess, "vmess", {"VmessClientConfig", "VmessServerConfig"}, true},
      {L::trojan, "trojan", {"TrojanClientConfig", "TrojanServerConfig"}, true},
      {L::socks, "socks", {"SocksClientConfig", "SocksServerConfig"}, true},
      {L::vless, "vless", {"VlessClientConfig", "VlessServerConfig"}, true},
      {L::hysteria2, "hysteria", {"Hysteria2ClientConfig", "Hysteria2ServerConfig"}, true},
      {L::anytls, "anytls", {"AnytlsClientConfig", "AnytlsServerConfig"}, true},
      {L::dokodemo, "dokodemo", {"DokodemoConfig", ""}, true},
      {L::http, "http", {"HttpClientConfig", "HttpServerConfig"}, true},
      {L::wireguard, "wireguard", {"DeviceConfig", ""}, false},
  };
  constexpr std::string_view kPrefix = "type.googleapis.com/";
  if (type_url.starts_with(kPrefix)) {
    const std::string_view name = type_url.substr(kPrefix.size());
    for (const Entry& e : kEntries) {
      for (std::string_view m : e.messages) {
        if (m.empty()) continue;
        if (name == fmt::format("kivo.proxy.{}.{}", e.package, m)) return e.label;
        if (e.legacy && name == fmt::format("quarl.proxy.{}", m)) return e.label;
      }
    }
  }
  return quarl::Err(quarl::errors::New(fmt::format("unknown protocol: {}", type_url)));
}

quarl::Result<ProxyProtocolLabel> getProtocolTypeFromAny(const google::protobuf::Any& any) {
  return getProtocolTypeFromTypeUrl(any.type_url());
}

}  // namespace corvane::common
