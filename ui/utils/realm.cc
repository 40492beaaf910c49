#include "ui/utils/realm.h"

#include <openssl/rand.h>

#include <boost/url/parse.hpp>
#include <boost/url/url_view.hpp>

#include <algorithm>
#include <array>
#include <cctype>
#include <charconv>
#include <cstdlib>
#include <fstream>

namespace corvane::utils {
namespace {

std::string Lower(std::string_view s) {
  std::string out(s);
  std::transform(out.begin(), out.end(), out.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return out;
}

bool IsUnreservedComponent(unsigned char c) {
  if (std::isalnum(c)) return true;
  switch (c) {
    case '-':
    case '_':
    case '.':
    case '!':
    case '~':
    case '*':
    case '\'':
    case '(':
    case ')':
      return true;
    default:
      return false;
  }
}

// 32 lower-case hex digits of a fresh version-4 UUID.
std::string RandomUuidHex() {
  std::array<uint8_t, 16> b{};
  if (RAND_bytes(b.data(), b.size()) != 1) throw std::runtime_error("random source failed");
  b[6] = static_cast<uint8_t>((b[6] & 0x0f) | 0x40);
  b[8] = static_cast<uint8_t>((b[8] & 0x3f) | 0x80);
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  for (uint8_t v : b) {
    out += kHex[v >> 4];
    out += kHex[v & 0x0f];
  }
  return out;
}

std::optional<std::string> PrettyName(const std::string& path) {
  std::ifstream in(path);
  if (!in) return std::nullopt;
  std::string line;
  while (std::getline(in, line)) {
    constexpr std::string_view kKey = "PRETTY_NAME=";
    if (!std::string_view(line).starts_with(kKey)) continue;
    std::string v = line.substr(kKey.size());
    while (!v.empty() && (v.back() == '\r' || v.back() == ' ')) v.pop_back();
    if (v.size() >= 2 && (v.front() == '"' || v.front() == '\'') && v.back() == v.front()) {
      v = v.substr(1, v.size() - 2);
    }
    // os-release(5) escapes quotes, backslashes and dollars inside double quotes.
    std::string out;
    for (size_t i = 0; i < v.size(); ++i) {
      if (v[i] == '\\' && i + 1 < v.size()) ++i;
      out += v[i];
    }
    if (out.empty()) return std::nullopt;
    return out;
  }
  return std::nullopt;
}

// The bytes of a percent-encoded component; an incomplete escape stays as it is.
std::string PercentDecode(std::string_view s) {
  auto hex = [](char c) -> int {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
  };
  std::string out;
  for (size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '%' && i + 2 < s.size() && hex(s[i + 1]) >= 0 && hex(s[i + 2]) >= 0) {
      out += static_cast<char>(hex(s[i + 1]) * 16 + hex(s[i + 2]));
      i += 2;
    } else {
      out += s[i];
    }
  }
  return out;
}

std::string RealmSetting(const char* name, std::string fallback) {
  const char* v = std::getenv(name);
  return v && *v ? std::string(v) : std::move(fallback);
}

}  // namespace

RealmRendezvous RealmRendezvousFromEnvironment() {
  RealmRendezvous d;
  return RealmRendezvous{RealmSetting("KIVO_REALM_PUBLIC_HOST", d.publicRealmHost),
                         RealmSetting("KIVO_REALM_PUBLIC_TOKEN", d.publicRealmToken),
                         RealmSetting("KIVO_REALM_MAKER_HOST", d.makerRealmHost)};
}

std::string EncodeUriComponent(std::string_view text) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(text.size());
  for (unsigned char c : text) {
    if (IsUnreservedComponent(c)) {
      out += static_cast<char>(c);
    } else {
      out += '%';
      out += kHex[c >> 4];
      out += kHex[c & 0x0f];
    }
  }
  return out;
}

std::string buildRealmAddr(std::string_view token, std::string_view realm_id, std::string_view host,
                           bool insecure, std::optional<int> port) {
  std::string out = insecure ? "realm+http://" : "realm://";
  out += EncodeUriComponent(token);
  out += '@';
  // An IPv6 literal goes in brackets, or its colons would read as a port and the address would
  // not parse back.
  if (host.find(':') != std::string_view::npos && !host.starts_with('[')) {
    out += '[';
    out += host;
    out += ']';
  } else {
    out += host;
  }
  if (port) {
    out += ':';
    out += std::to_string(*port);
  }
  out += '/';
  out += EncodeUriComponent(realm_id);
  return out;
}

std::optional<ParsedRealmAddr> parseRealmAddr(std::string_view text) {
  if (text.empty()) return std::nullopt;
  auto uri = boost::urls::parse_uri(boost::core::string_view(text.data(), text.size()));
  if (!uri || !uri->has_authority()) return std::nullopt;
  // Boost.URL ends the authority early at a port that is not all digits ("h:8a/x" reads as "h:"
  // and the rest as path); the authority must run up to the path, query or fragment.
  const std::string_view scheme_text(uri->scheme().data(), uri->scheme().size());
  const size_t authority_end = scheme_text.size() + 3 + uri->encoded_authority().size();
  if (authority_end < text.size() && text[authority_end] != '/' && text[authority_end] != '?' &&
      text[authority_end] != '#') {
    return std::nullopt;
  }
  const std::string scheme = Lower(scheme_text);
  ParsedRealmAddr out;
  if (scheme == "realm" || scheme == "hysteria2+realm") {
    out.plainHttp = false;
  } else if (scheme == "realm+http" || scheme == "hysteria2+realm+http") {
    out.plainHttp = true;
  } else {
    return std::nullopt;
  }
  auto host = uri->encoded_host_address();
  if (host.empty()) return std::nullopt;
  out.host = Lower(std::string_view(host.data(), host.size()));
  if (!uri->has_userinfo() || uri->encoded_userinfo().empty()) return std::nullopt;
  out.token = std::string(uri->encoded_userinfo());
  auto path = std::string_view(uri->encoded_path().data(), uri->encoded_path().size());
  if (!path.starts_with('/')) return std::nullopt;
  path.remove_prefix(1);
  if (path.empty() || path.find('/') != std::string_view::npos) return std::nullopt;
  out.realmId = std::string(path);
  if (uri->has_port() && !uri->port().empty()) {
    const std::string_view p(uri->port().data(), uri->port().size());
    unsigned value = 0;
    const auto [end, ec] = std::from_chars(p.data(), p.data() + p.size(), value);
    if (ec != std::errc() || end != p.data() + p.size() || value > 65535) return std::nullopt;
    out.port = std::string(p);
  }
  return out;
}

std::string realmSlugFromDeviceId(std::string_view device_id) {
  std::string out;
  for (char c : device_id) {
    if (c != '-') out += c;
  }
  return out;
}

quarl::Result<std::string> generateRealmUrl(const RealmRendezvous& servers,
                                            std::string_view device_id, std::string_view current,
                                            std::string_view host, bool insecure,
                                            std::optional<std::string> rendezvous_password) {
  auto trimmed = current;
  while (!trimmed.empty() && std::isspace(static_cast<unsigned char>(trimmed.front()))) {
    trimmed.remove_prefix(1);
  }
  while (!trimmed.empty() && std::isspace(static_cast<unsigned char>(trimmed.back()))) {
    trimmed.remove_suffix(1);
  }
  const auto parsed = parseRealmAddr(trimmed);
  std::string token;
  if (host == servers.publicRealmHost) {
    token = servers.publicRealmToken;
  } else if (host == servers.makerRealmHost) {
    if (!rendezvous_password) {
      return quarl::Err(
          quarl::errors::New("rendezvousPassword is required for " + servers.makerRealmHost));
    }
    token = *rendezvous_password;
  } else {
    token = RandomUuidHex();
  }
  // The parsed id is as written; decoded here, so that the rebuilt address encodes it once.
  const std::string realm_id = parsed && !parsed->realmId.empty()
                                   ? PercentDecode(parsed->realmId)
                                   : realmSlugFromDeviceId(device_id);
  std::optional<int> port;
  if (parsed && parsed->port) port = std::stoi(*parsed->port);
  return buildRealmAddr(token, realm_id, host, insecure, port);
}

std::string defaultRealmDeviceName(std::string_view root) {
  for (const char* file : {"/etc/os-release", "/usr/lib/os-release"}) {
    if (auto name = PrettyName(std::string(root) + file)) return *name;
  }
  return "Kivo device";
}

}  // namespace corvane::utils
