/*
 * Splits a link into scheme, host, path and query, then calls the port method that its host
 * selects. ParseLink works on views of the input and copies out just the parts it stores.
 * HandleAppLink and LoggableLink both start from it, so text it rejects is ignored by the first
 * and logged as "(no link)" by the second. Handling is synchronous and makes at most one port call
 * per link.
 */
#include "ui/app/deep_link/deep_link.h"

#include "ui/app/router/router.h"
#include "ui/common/utils.h"
#include "ui/utils/log.h"

#include <algorithm>
#include <cctype>

namespace corvane::deep_link {
namespace {

std::string Lower(std::string_view s) {
  std::string out(s);
  // The unsigned char parameter matters: tolower is undefined for the negative values that bytes
  // above 127 can have as plain char.
  std::transform(out.begin(), out.end(), out.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return out;
}

bool IsSchemeChar(char c) {
  return std::isalnum(static_cast<unsigned char>(c)) || c == '+' || c == '-' || c == '.';
}

}  // namespace

std::optional<ParsedLink> ParseLink(std::string_view link) {
  const size_t colon = link.find(':');
  // Testing for colon 0 first guarantees that link[0] exists and the scheme is not empty.
  if (colon == std::string_view::npos || colon == 0 ||
      !std::isalpha(static_cast<unsigned char>(link[0])) ||
      !std::all_of(link.begin(), link.begin() + colon, IsSchemeChar)) {
    return std::nullopt;
  }
  ParsedLink out;
  out.scheme = Lower(link.substr(0, colon));
  std::string_view rest = link.substr(colon + 1);
  const size_t end_of_path = rest.find_first_of("?#");
  std::string_view before_query = rest.substr(0, end_of_path);
  if (before_query.substr(0, 2) == "//") {
    std::string_view authority = before_query.substr(2);
    const size_t slash = authority.find('/');
    std::string_view path = slash == std::string_view::npos ? "" : authority.substr(slash);
    authority = authority.substr(0, slash);
    // User information goes before the port is cut because it may hold a colon itself:
    // "u:p@host:99" becomes "host:99" and then "host", whereas cutting at the first colon would
    // leave "u".
    if (size_t at = authority.rfind('@'); at != std::string_view::npos) {
      authority = authority.substr(at + 1);
    }
    if (!authority.empty() && authority[0] == '[') {
      // A bracketed IPv6 host keeps its brackets: "[::1]:80" gives "[::1]". Without a closing
      // bracket, npos + 1 wraps to 0 and the host is empty.
      authority = authority.substr(0, authority.find(']') + 1);
    } else {
      authority = authority.substr(0, authority.find(':'));
    }
    out.host = Lower(authority);
    out.path = std::string(path);
  } else {
    out.path = std::string(before_query);
  }
  out.without_query = std::string(link.substr(0, colon + 1 + before_query.size()));
  // If "#" comes first there is no query: in "a:b#x?y=1" the "?" belongs to the fragment.
  if (end_of_path != std::string_view::npos && rest[end_of_path] == '?') {
    // The query reader wants a location; only what follows the "?" matters to it.
    out.query = router::QueryOf(std::string(rest.substr(end_of_path)));
  }
  return out;
}

std::string LoggableLink(std::string_view link) {
  std::optional<ParsedLink> p = ParseLink(link);
  if (!p) return "(no link)";
  std::string host = p->host.substr(0, 64);
  // With the scheme cut at 32, the result is at most 32 + 3 + 64 = 99 characters.
  return p->scheme.substr(0, 32) + "://" + host;
}

quarl::Result<Handled> HandleAppLink(std::string_view link, DeepLinkPort& port) {
  std::optional<ParsedLink> p = ParseLink(link);
  if (!p) return Handled::kIgnored;
  utils::Logger().D("app link: " + LoggableLink(link));
  // A missing key and an empty value both read as "", so a caller that must tell them apart checks
  // the map itself.
  auto value = [&](const char* key) {
    auto it = p->query.find(key);
    return it == p->query.end() ? std::string() : it->second;
  };
  if (p->host == "add") {
    constexpr std::string_view kPrefix = "/sub://";
    if (p->path.substr(0, kPrefix.size()) != kPrefix) return Handled::kIgnored;
    auto url = common::decodeBase64(std::string_view(p->path).substr(kPrefix.size()));
    if (!url) return quarl::Err(url.error());
    port.AddSubscription(value("remarks"), std::move(*url));
    return Handled::kSubscription;
  }
  if (p->host == "install-config") {
    if (p->query.count("url") == 0) return Handled::kIgnored;
    port.AddSubscription(value("name"), value("url"));
    return Handled::kSubscription;
  }
  if (p->host == "login-callback") {
    utils::Logger().D("Auth callback received: " + LoggableLink(link));
    port.LoginCallback(std::string(link));
    return Handled::kLogin;
  }
  if (p->host == "nodes") {
    const bool replace = value("replace") == "true";
    utils::Logger().D(std::string("replaceAll: ") + (replace ? "true" : "false"));
    port.AddNodes(value("name"), value("content"), replace);
    return Handled::kNodes;
  }
  return Handled::kIgnored;
}

}  // namespace corvane::deep_link
