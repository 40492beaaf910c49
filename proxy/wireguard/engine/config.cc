#include "proxy/wireguard/engine/config.h"

#include <arpa/inet.h>

#include <charconv>
#include <cstring>

namespace quarl::wireguard::engine {
namespace {

int Nibble(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

}  // namespace

std::optional<Key> KeyFromHex(std::string_view hex) {
  if (hex.size() != 64) return std::nullopt;
  Key k{};
  for (size_t i = 0; i < k.size(); ++i) {
    int hi = Nibble(hex[2 * i]), lo = Nibble(hex[2 * i + 1]);
    if (hi < 0 || lo < 0) return std::nullopt;
    k[i] = static_cast<uint8_t>(hi << 4 | lo);
  }
  return k;
}

std::optional<Prefix> Prefix::Parse(std::string_view text) {
  std::string_view addr = text, len;
  if (auto slash = text.find('/'); slash != std::string_view::npos) {
    addr = text.substr(0, slash);
    len = text.substr(slash + 1);
    if (len.empty()) return std::nullopt;
  }
  Prefix p;
  std::string a(addr);
  if (inet_pton(AF_INET, a.c_str(), p.address.data()) == 1) {
    p.bits = 32;
  } else if (inet_pton(AF_INET6, a.c_str(), p.address.data()) == 1) {
    p.v6 = true;
    p.bits = 128;
  } else {
    return std::nullopt;
  }
  if (!len.empty()) {
    unsigned bits = 0;
    auto [end, ec] = std::from_chars(len.data(), len.data() + len.size(), bits);
    if (ec != std::errc() || end != len.data() + len.size() || bits > p.bits) return std::nullopt;
    p.bits = static_cast<uint8_t>(bits);
  }
  for (size_t i = 0; i < p.address.size(); ++i) {
    int keep = static_cast<int>(p.bits) - static_cast<int>(8 * i);
    if (keep <= 0) {
      p.address[i] = 0;
    } else if (keep < 8) {
      p.address[i] &= static_cast<uint8_t>(0xff << (8 - keep));
    }
  }
  return p;
}

std::string Prefix::String() const {
  char buf[INET6_ADDRSTRLEN] = {};
  inet_ntop(v6 ? AF_INET6 : AF_INET, address.data(), buf, sizeof(buf));
  return std::string(buf) + "/" + std::to_string(bits);
}

bool Prefix::Contains(const uint8_t* ip, bool is_v6) const {
  if (is_v6 != v6) return false;
  size_t full = bits / 8;
  if (std::memcmp(ip, address.data(), full) != 0) return false;
  if (unsigned rest = bits % 8) {
    uint8_t mask = static_cast<uint8_t>(0xff << (8 - rest));
    if ((ip[full] & mask) != address[full]) return false;
  }
  return true;
}

Result<DeviceConfig> ParseConfig(std::string_view text) {
  DeviceConfig cfg;
  size_t line_no = 0;
  auto fail = [&](std::string_view line, std::string_view why) {
    // Secret keys never reach an error text.
    std::string shown(line);
    if (line.starts_with("private_key=") || line.starts_with("preshared_key=")) {
      shown = std::string(line.substr(0, line.find('=') + 1)) + "***";
    }
    return Err(errors::New(
        fmt::format("wireguard configuration line {} \"{}\": {}", line_no, shown, why)));
  };
  while (!text.empty()) {
    size_t nl = text.find('\n');
    std::string_view line = text.substr(0, nl);
    text = nl == std::string_view::npos ? std::string_view() : text.substr(nl + 1);
    ++line_no;
    if (line.empty()) continue;
    size_t eq = line.find('=');
    if (eq == std::string_view::npos) return fail(line, "not a key=value line");
    std::string_view key = line.substr(0, eq), value = line.substr(eq + 1);
    if (key == "private_key") {
      auto k = KeyFromHex(value);
      if (!k) return fail(line, "a key is 64 hexadecimal digits");
      cfg.private_key = *k;
      continue;
    }
    if (key == "public_key") {
      auto k = KeyFromHex(value);
      if (!k) return fail(line, "a key is 64 hexadecimal digits");
      cfg.peers.emplace_back().public_key = *k;
      continue;
    }
    if (key != "preshared_key" && key != "endpoint" && key != "allowed_ip" &&
        key != "persistent_keepalive_interval") {
      return fail(line, "unknown key");
    }
    if (cfg.peers.empty()) return fail(line, "a peer's key before any public_key");
    PeerConfig& peer = cfg.peers.back();
    if (key == "preshared_key") {
      auto k = KeyFromHex(value);
      if (!k) return fail(line, "a key is 64 hexadecimal digits");
      peer.preshared_key = *k;
    } else if (key == "endpoint") {
      // host:port with a port of 1 to 65535; the host is resolved by the bind.
      size_t colon = value.rfind(':');
      unsigned port = 0;
      if (colon == std::string_view::npos || colon == 0) return fail(line, "endpoint is host:port");
      std::string_view p = value.substr(colon + 1);
      auto [end, ec] = std::from_chars(p.data(), p.data() + p.size(), port);
      if (p.empty() || ec != std::errc() || end != p.data() + p.size() || port == 0 ||
          port > 65535) {
        return fail(line, "endpoint is host:port");
      }
      peer.endpoint = std::string(value);
    } else if (key == "allowed_ip") {
      auto prefix = Prefix::Parse(value);
      if (!prefix) return fail(line, "not an IP prefix");
      peer.allowed_ips.push_back(*prefix);
    } else {
      unsigned secs = 0;
      auto [end, ec] = std::from_chars(value.data(), value.data() + value.size(), secs);
      if (value.empty() || ec != std::errc() || end != value.data() + value.size() ||
          secs > 65535) {
        return fail(line, "persistent_keepalive_interval is 0 to 65535 seconds");
      }
      peer.persistent_keepalive = secs;
    }
  }
  return cfg;
}

}  // namespace quarl::wireguard::engine
