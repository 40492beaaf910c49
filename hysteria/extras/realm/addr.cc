#include "hysteria/extras/realm/addr.h"

#include <fmt/format.h>

#include <charconv>

#include "hysteria/extras/realm/errors.h"

namespace quarl::realm {
namespace {

int HexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

bool IsUnreserved(unsigned char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' ||
         c == '.' || c == '_' || c == '~';
}

// A decimal port of 1 to 65535 (digits only), or 0.
int ParsePort(std::string_view s) {
  if (s.empty() || s.size() > 5) return 0;
  int v = 0;
  for (char c : s) {
    if (c < '0' || c > '9') return 0;
    v = v * 10 + (c - '0');
  }
  return v >= 1 && v <= 65535 ? v : 0;
}

Error AddrErr(std::string detail) { return KindError(AddrError, std::move(detail)); }

// The escapes of the whole address must be well formed before any part is read, as a URL parser
// refuses them; the text names the fault, never the address.
Error CheckEscapes(std::string_view s) {
  for (size_t i = 0; i < s.size(); ++i) {
    unsigned char c = static_cast<unsigned char>(s[i]);
    if (c < 0x20 || c == 0x7f) return AddrErr("invalid control character in URL");
    if (c == ' ') return AddrErr("invalid character \" \" in URL");
    if (c == '%') {
      if (i + 2 >= s.size() || HexValue(s[i + 1]) < 0 || HexValue(s[i + 2]) < 0) {
        return AddrErr("invalid URL escape");
      }
      i += 2;
    }
  }
  return {};
}

}  // namespace

Result<std::string> PercentDecode(std::string_view s, bool plus_is_space) {
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size(); ++i) {
    char c = s[i];
    if (c == '%') {
      if (i + 2 >= s.size() || HexValue(s[i + 1]) < 0 || HexValue(s[i + 2]) < 0) {
        return Err(errors::New("invalid URL escape"));
      }
      out.push_back(static_cast<char>(HexValue(s[i + 1]) << 4 | HexValue(s[i + 2])));
      i += 2;
    } else if (c == '+' && plus_is_space) {
      out.push_back(' ');
    } else {
      out.push_back(c);
    }
  }
  return out;
}

std::string EscapePathSegment(std::string_view s) {
  std::string out;
  for (unsigned char c : s) {
    if (IsUnreserved(c)) {
      out.push_back(static_cast<char>(c));
    } else {
      out += fmt::format("%{:02X}", c);
    }
  }
  return out;
}

Result<Addr> ParseAddr(std::string_view text) {
  // 1. Generic URI syntax: scheme ":" ["//" authority] path ["?" query] ["#" fragment].
  size_t colon = text.find(':');
  if (colon == std::string_view::npos || colon == 0) return Err(AddrErr("missing protocol scheme"));
  std::string scheme;
  for (size_t i = 0; i < colon; ++i) {
    char c = text[i];
    bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') ||
              (i > 0 && ((c >= '0' && c <= '9') || c == '+' || c == '-' || c == '.'));
    if (!ok) return Err(AddrErr("first path segment in URL cannot contain colon"));
    scheme.push_back(c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c);
  }
  if (Error e = CheckEscapes(text)) return Err(e);

  std::string_view rest = text.substr(colon + 1);
  bool has_fragment = false;
  if (size_t hash = rest.find('#'); hash != std::string_view::npos) {
    has_fragment = true;
    rest = rest.substr(0, hash);
  }
  bool has_query = false;
  std::string_view query;
  if (size_t q = rest.find('?'); q != std::string_view::npos) {
    has_query = true;
    query = rest.substr(q + 1);
    rest = rest.substr(0, q);
  }
  bool has_authority = rest.substr(0, 2) == "//";
  std::string_view authority, path;
  if (has_authority) {
    rest.remove_prefix(2);
    size_t slash = rest.find('/');
    authority = rest.substr(0, slash);
    path = slash == std::string_view::npos ? std::string_view() : rest.substr(slash);
  } else {
    path = rest;
  }
  bool has_user = false;
  std::string_view userinfo, hostport = authority;
  if (size_t at = authority.rfind('@'); at != std::string_view::npos) {
    has_user = true;
    userinfo = authority.substr(0, at);
    hostport = authority.substr(at + 1);
  }
  // Host and port as a URL parser splits them: brackets for an IPv6 literal, else the text after
  // the one colon is the port and must be digits.
  std::string_view raw_host, raw_port;
  bool has_port = false;
  if (!hostport.empty() && hostport[0] == '[') {
    size_t close = hostport.find(']');
    if (close == std::string_view::npos) return Err(AddrErr("missing ']' in host"));
    raw_host = hostport.substr(1, close - 1);
    std::string_view after = hostport.substr(close + 1);
    if (!after.empty()) {
      if (after[0] != ':') return Err(AddrErr("invalid port after host"));
      has_port = true;
      raw_port = after.substr(1);
    }
  } else {
    size_t c = hostport.find(':');
    raw_host = hostport.substr(0, c);
    if (c != std::string_view::npos) {
      has_port = true;
      raw_port = hostport.substr(c + 1);
      if (raw_port.find(':') != std::string_view::npos) {
        return Err(AddrErr("invalid port after host"));
      }
    }
    if (raw_host.find_first_of("[]") != std::string_view::npos) {
      return Err(AddrErr("invalid character in host name"));
    }
  }
  for (char c : raw_port) {
    if (c < '0' || c > '9') return Err(AddrErr("invalid port after host"));
  }

  // 2. Scheme.
  Addr a;
  if (scheme == "realm") {
    a.rendezvous_scheme = "https";
    a.port = "443";
  } else if (scheme == "realm+http") {
    a.rendezvous_scheme = "http";
    a.port = "80";
  } else {
    return Err(KindError(AddrSchemeError));
  }
  a.scheme = scheme;

  // 3. Authority with a host.
  if (!has_authority || hostport.empty()) return Err(AddrErr("rendezvous host is required"));

  // 4. Token.
  if (!has_user) return Err(AddrErr("realm token is required"));
  auto token = PercentDecode(userinfo);
  if (!token || token->empty()) return Err(AddrErr("realm token is required"));
  a.token = std::move(*token);

  // 5, 6. Query marker without a query, fragment.
  if (has_query && query.empty()) return Err(AddrErr("empty query marker is not supported"));
  if (has_fragment) return Err(AddrErr("fragment is not supported"));

  // 7. Realm id: exactly one segment, before and after decoding (an encoded "/" is refused too).
  if (path.empty() || path == "/") return Err(AddrErr("realm id is required"));
  std::string_view seg = path.substr(1);
  if (seg.empty() || seg.find('/') != std::string_view::npos) {
    return Err(AddrErr("realm id must be a single path segment"));
  }
  auto id = PercentDecode(seg);
  if (!id || id->empty() || id->find('/') != std::string::npos) {
    return Err(AddrErr("realm id must be a single path segment"));
  }
  a.realm_id = std::move(*id);

  // 8. Host and port.
  auto host = PercentDecode(raw_host);
  if (!host || host->empty()) return Err(AddrErr("rendezvous host is required"));
  a.host = std::move(*host);
  if (has_port) a.port = std::string(raw_port);
  if (ParsePort(a.port) == 0) return Err(AddrErr("invalid rendezvous port"));
  bool bracket = a.host.find(':') != std::string::npos;
  // The joined pair must split back into the same host: no brackets, separators or blanks inside.
  for (unsigned char c : a.host) {
    if (c <= ' ' || c == '[' || c == ']' || c == '/' || c == '@' || c == '?' || c == '#' ||
        c == 0x7f) {
      return Err(AddrErr("invalid rendezvous host or port"));
    }
  }
  a.host_port =
      bracket ? fmt::format("[{}]:{}", a.host, a.port) : fmt::format("{}:{}", a.host, a.port);

  // 9. Query parameters; pairs that do not decode are left out, as a URL's query reader does.
  size_t pos = 0;
  while (has_query && pos <= query.size()) {
    size_t amp = query.find('&', pos);
    std::string_view pair =
        query.substr(pos, amp == std::string_view::npos ? std::string_view::npos : amp - pos);
    pos = amp == std::string_view::npos ? query.size() + 1 : amp + 1;
    if (pair.empty() || pair.find(';') != std::string_view::npos) continue;
    size_t eq = pair.find('=');
    auto key = PercentDecode(pair.substr(0, eq), true);
    auto value = PercentDecode(
        eq == std::string_view::npos ? std::string_view() : pair.substr(eq + 1), true);
    if (!key || !value) continue;
    a.params[*key].push_back(std::move(*value));
  }
  if (auto it = a.params.find("lport"); it != a.params.end()) {
    if (it->second.size() > 1) return Err(AddrErr("lport must be specified at most once"));
    a.local_port = ParsePort(it->second[0]);
    if (a.local_port == 0) return Err(AddrErr("lport must be an integer in 1-65535"));
  }
  return a;
}

}  // namespace quarl::realm
