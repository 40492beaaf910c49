/*
 * Mends old type URLs in configuration text by plain substring search, without parsing the JSON.
 * The first call joins the constant name pairs with the URL prefix into a map, which later calls
 * share; each replacement then walks that map over its own copy of the text.
 */
#include "common/serial/legacy_type_urls.h"

#include <utility>

namespace quarl::serial {
namespace {

// Joined to both names of a pair, so a bare old name, such as one used as a tag, does not match.
constexpr std::string_view kPrefix = "type.googleapis.com/";

constexpr std::pair<std::string_view, std::string_view> kNames[] = {
    {"quarl.proxy.Shadowsocks2022ClientConfig",
     "kivo.proxy.shadowsocks2022.Shadowsocks2022ClientConfig"},
    {"quarl.proxy.Shadowsocks2022ServerConfig",
     "kivo.proxy.shadowsocks2022.Shadowsocks2022ServerConfig"},
    {"quarl.proxy.ShadowsocksClientConfig", "kivo.proxy.shadowsocks.ShadowsocksClientConfig"},
    {"quarl.proxy.ShadowsocksServerConfig", "kivo.proxy.shadowsocks.ShadowsocksServerConfig"},
    {"quarl.proxy.VmessClientConfig", "kivo.proxy.vmess.VmessClientConfig"},
    {"quarl.proxy.VmessServerConfig", "kivo.proxy.vmess.VmessServerConfig"},
    {"quarl.proxy.TrojanClientConfig", "kivo.proxy.trojan.TrojanClientConfig"},
    {"quarl.proxy.TrojanServerConfig", "kivo.proxy.trojan.TrojanServerConfig"},
    {"quarl.proxy.SocksClientConfig", "kivo.proxy.socks.SocksClientConfig"},
    {"quarl.proxy.SocksServerConfig", "kivo.proxy.socks.SocksServerConfig"},
    {"quarl.proxy.VlessClientConfig", "kivo.proxy.vless.VlessClientConfig"},
    {"quarl.proxy.VlessServerConfig", "kivo.proxy.vless.VlessServerConfig"},
    {"quarl.proxy.Hysteria2ClientConfig", "kivo.proxy.hysteria.Hysteria2ClientConfig"},
    {"quarl.proxy.Hysteria2ServerConfig", "kivo.proxy.hysteria.Hysteria2ServerConfig"},
    {"quarl.proxy.AnytlsClientConfig", "kivo.proxy.anytls.AnytlsClientConfig"},
    {"quarl.proxy.AnytlsServerConfig", "kivo.proxy.anytls.AnytlsServerConfig"},
    {"quarl.proxy.DokodemoConfig", "kivo.proxy.dokodemo.DokodemoConfig"},
    {"quarl.proxy.HttpClientConfig", "kivo.proxy.http.HttpClientConfig"},
    {"quarl.proxy.HttpServerConfig", "kivo.proxy.http.HttpServerConfig"},
};

}  // namespace

const std::map<std::string, std::string>& LegacyTypeUrls() {
  // Built on first use and never changed, so readers need no lock.
  static const std::map<std::string, std::string> table = [] {
    std::map<std::string, std::string> m;
    // A second pair with the same old name would have no effect, because emplace keeps the entry
    // already there.
    for (const auto& [from, to] : kNames) {
      m.emplace(std::string(kPrefix) + std::string(from), std::string(kPrefix) + std::string(to));
    }
    return m;
  }();
  return table;
}

std::string ReplaceLegacyTypeUrls(std::string_view json) {
  std::string out(json);
  for (const auto& [from, to] : LegacyTypeUrls()) {
    // The search resumes just past the inserted text, so that text is not scanned again for the
    // same key. The old VmessClientConfig URL found at offset 10 gives 49 characters way to 54,
    // and the search goes on at 64.
    for (size_t at = out.find(from); at != std::string::npos; at = out.find(from, at + to.size())) {
      out.replace(at, from.size(), to);
    }
  }
  return out;
}

}  // namespace quarl::serial
