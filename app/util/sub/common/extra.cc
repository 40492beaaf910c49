#include "app/util/sub/common/common.h"

namespace quarl::sub::common {

std::string ApplyShareLinkQueryExtra(std::string_view link, const ExtraQuery& extra) {
  // VMess links keep their settings in JSON and take no query.
  if (extra.empty() || link.empty() || link.starts_with("vmess://")) return std::string(link);
  auto u = url::Parse(link);
  if (!u) return std::string(link);
  static constexpr std::string_view kSchemes[] = {"ss",     "hy2",    "socks",  "vless",
                                                  "anytls", "socks5", "trojan", "hysteria2"};
  bool known = false;
  for (auto s : kSchemes) known = known || u->scheme == s;
  if (!known || u->host.empty()) return std::string(link);
  url::Values q = u->Query();
  for (const auto& [k, v] : extra) q.Set(k, v);
  u->raw_query = q.Encode();
  u->force_query = false;
  return u->String();
}

}  // namespace quarl::sub::common
