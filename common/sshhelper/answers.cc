#include "common/sshhelper/answers.h"

#include "common/sshhelper/commands.h"

#include <nlohmann/json.hpp>

#include <cctype>
#include <charconv>
#include <limits>

namespace quarl::sshhelper {
namespace {

bool Space(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f';
}

bool Separator(char c) {
  return Space(c) || c == ',' || c == '[' || c == ']' || c == '(' || c == ')';
}

}  // namespace

std::string_view TrimSpace(std::string_view s) {
  while (!s.empty() && Space(s.front())) s.remove_prefix(1);
  while (!s.empty() && Space(s.back())) s.remove_suffix(1);
  return s;
}

bool RootAnswer(std::string_view output) { return TrimSpace(output) == "0"; }
bool YesAnswer(std::string_view output) { return output == "yes\n"; }
bool FoundAnswer(std::string_view output) { return output == "found\n"; }
bool TypeFoundAnswer(bool ok, std::string_view output) {
  return ok && output.find("not found") == std::string_view::npos;
}
bool BbrAnswer(std::string_view output) {
  return output == "net.ipv4.tcp_congestion_control = bbr\n";
}

bool NftRulesetLooksManagedByIptablesNft(std::string_view ruleset) {
  std::string lower(ruleset);
  for (char& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return lower.find("managed by iptables-nft") != std::string::npos ||
         lower.find("table ip filter") != std::string::npos;
}

bool ListingHasPort(std::string_view listing, uint32_t port, std::string_view proto) {
  const std::string want = PortToken(port, proto);
  size_t i = 0;
  while (i < listing.size()) {
    while (i < listing.size() && Separator(listing[i])) ++i;
    size_t j = i;
    while (j < listing.size() && !Separator(listing[j])) ++j;
    if (j > i && listing.substr(i, j - i) == want) return true;
    i = j;
  }
  return false;
}

std::optional<std::string> NftInputChain(std::string_view json) {
  const nlohmann::json doc = nlohmann::json::parse(json, nullptr, /*allow_exceptions=*/false);
  if (!doc.is_object()) return std::nullopt;
  const auto items = doc.find("nftables");
  if (items == doc.end() || !items->is_array()) return std::nullopt;
  for (const auto& item : *items) {
    if (!item.is_object()) continue;
    const auto chain = item.find("chain");
    if (chain == item.end() || !chain->is_object()) continue;
    auto text = [&](const char* key) -> std::string {
      const auto v = chain->find(key);
      return v != chain->end() && v->is_string() ? v->get<std::string>() : std::string();
    };
    if (text("family") == "inet" && text("table") == "filter" && text("hook") == "input") {
      std::string name = text("name");
      if (!name.empty()) return name;
    }
  }
  return std::nullopt;
}

float MemoryMiB(std::string_view output) {
  const std::string_view t = TrimSpace(output);
  if (t.empty() || t == "[not set]") return 0;
  uint64_t bytes = 0;
  const auto [end, ec] = std::from_chars(t.data(), t.data() + t.size(), bytes);
  if (ec != std::errc() || end != t.data() + t.size()) return 0;
  return static_cast<float>(bytes) / 1024.0f / 1024.0f;
}

std::string RemoveLastPathSegment(std::string_view path) {
  while (!path.empty() && path.back() == '/') path.remove_suffix(1);
  const size_t slash = path.rfind('/');
  if (slash == std::string_view::npos) return {};
  return std::string(path.substr(0, slash));
}

std::optional<HostPort> SplitHostPort(std::string_view addr) {
  std::string_view host;
  std::string_view port;
  if (!addr.empty() && addr.front() == '[') {
    const size_t close = addr.find(']');
    if (close == std::string_view::npos || close + 1 >= addr.size() || addr[close + 1] != ':') {
      return std::nullopt;
    }
    host = addr.substr(1, close - 1);
    port = addr.substr(close + 2);
  } else {
    const size_t colon = addr.rfind(':');
    if (colon == std::string_view::npos) return std::nullopt;
    host = addr.substr(0, colon);
    if (host.find(':') != std::string_view::npos) return std::nullopt;
    port = addr.substr(colon + 1);
  }
  if (host.empty() || port.empty()) return std::nullopt;
  unsigned value = 0;
  const auto [end, ec] = std::from_chars(port.data(), port.data() + port.size(), value);
  if (ec != std::errc() || end != port.data() + port.size() || value == 0 || value > 65535) {
    return std::nullopt;
  }
  return HostPort{std::string(host), static_cast<uint16_t>(value)};
}

}  // namespace quarl::sshhelper
