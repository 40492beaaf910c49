#include "app/util/sub/url.h"

#include <algorithm>
#include <cctype>

namespace quarl::sub::url {

namespace {

bool IsAlnum(unsigned char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
}

int HexValue(unsigned char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

bool ShouldEscape(unsigned char c, Encoding mode) {
  if (IsAlnum(c)) return false;
  if (mode == Encoding::kHost) {
    switch (c) {
      case '!':
      case '$':
      case '&':
      case '\'':
      case '(':
      case ')':
      case '*':
      case '+':
      case ',':
      case ';':
      case '=':
      case ':':
      case '[':
      case ']':
      case '<':
      case '>':
      case '"':
        return false;
      default:
        break;
    }
  }
  switch (c) {
    case '-':
    case '_':
    case '.':
    case '~':
      return false;
    case '$':
    case '&':
    case '+':
    case ',':
    case '/':
    case ':':
    case ';':
    case '=':
    case '?':
    case '@':
      switch (mode) {
        case Encoding::kPath:
          return c == '?';
        case Encoding::kPathSegment:
          return c == '/' || c == ';' || c == ',' || c == '?';
        case Encoding::kUserPassword:
          return c == '@' || c == '/' || c == '?' || c == ':';
        case Encoding::kQueryComponent:
          return true;
        case Encoding::kFragment:
          return false;
        case Encoding::kHost:
          return true;
      }
      return true;
    default:
      break;
  }
  if (mode == Encoding::kFragment) {
    switch (c) {
      case '!':
      case '(':
      case ')':
      case '*':
        return false;
      default:
        break;
    }
  }
  return true;
}

}  // namespace

std::string Escape(std::string_view s, Encoding mode) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(s.size());
  for (unsigned char c : s) {
    if (c == ' ' && mode == Encoding::kQueryComponent) {
      out.push_back('+');
    } else if (ShouldEscape(c, mode)) {
      out.push_back('%');
      out.push_back(kHex[c >> 4]);
      out.push_back(kHex[c & 15]);
    } else {
      out.push_back(static_cast<char>(c));
    }
  }
  return out;
}

Result<std::string> Unescape(std::string_view s, Encoding mode) {
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size(); ++i) {
    unsigned char c = s[i];
    if (c == '%') {
      int hi = i + 1 < s.size() ? HexValue(s[i + 1]) : -1;
      int lo = i + 2 < s.size() ? HexValue(s[i + 2]) : -1;
      if (hi < 0 || lo < 0) return Err(errors::New("invalid URL escape"));
      out.push_back(static_cast<char>(hi * 16 + lo));
      i += 2;
    } else if (c == '+' && mode == Encoding::kQueryComponent) {
      out.push_back(' ');
    } else {
      out.push_back(static_cast<char>(c));
    }
  }
  return out;
}

std::string Values::Get(std::string_view key) const {
  for (const auto& [k, v] : pairs_) {
    if (k == key) return v;
  }
  return {};
}

std::vector<std::string> Values::GetAll(std::string_view key) const {
  std::vector<std::string> out;
  for (const auto& [k, v] : pairs_) {
    if (k == key) out.push_back(v);
  }
  return out;
}

bool Values::Has(std::string_view key) const {
  return std::any_of(pairs_.begin(), pairs_.end(), [&](const auto& p) { return p.first == key; });
}

void Values::Set(std::string_view key, std::string value) {
  Del(key);
  pairs_.emplace_back(std::string(key), std::move(value));
}

void Values::Add(std::string_view key, std::string value) {
  pairs_.emplace_back(std::string(key), std::move(value));
}

void Values::Del(std::string_view key) {
  std::erase_if(pairs_, [&](const auto& p) { return p.first == key; });
}

std::string Values::Encode() const {
  std::vector<const std::pair<std::string, std::string>*> sorted;
  sorted.reserve(pairs_.size());
  for (const auto& p : pairs_) sorted.push_back(&p);
  std::stable_sort(sorted.begin(), sorted.end(),
                   [](const auto* a, const auto* b) { return a->first < b->first; });
  std::string out;
  for (const auto* p : sorted) {
    if (!out.empty()) out.push_back('&');
    out += QueryEscape(p->first);
    out.push_back('=');
    out += QueryEscape(p->second);
  }
  return out;
}

ParsedQuery ParseQuery(std::string_view raw) {
  ParsedQuery out;
  while (!raw.empty()) {
    size_t amp = raw.find('&');
    std::string_view pair = raw.substr(0, amp);
    raw = amp == std::string_view::npos ? std::string_view() : raw.substr(amp + 1);
    if (pair.empty()) continue;
    if (pair.find(';') != std::string_view::npos) {
      if (!out.err) out.err = errors::New("invalid semicolon separator in query");
      continue;
    }
    size_t eq = pair.find('=');
    std::string_view k = pair.substr(0, eq);
    std::string_view v = eq == std::string_view::npos ? std::string_view() : pair.substr(eq + 1);
    auto key = Unescape(k, Encoding::kQueryComponent);
    auto value = Unescape(v, Encoding::kQueryComponent);
    if (!key || !value) {
      if (!out.err) out.err = errors::New("invalid URL escape in query");
      continue;
    }
    out.values.Add(*key, std::move(*value));
  }
  return out;
}

namespace {

Error ParseHost(std::string_view hostport, Url& u) {
  std::string_view host;
  std::string_view port;
  if (!hostport.empty() && hostport[0] == '[') {
    size_t close = hostport.find(']');
    if (close == std::string_view::npos) return errors::New("missing ']' in host");
    host = hostport.substr(1, close - 1);
    std::string_view after = hostport.substr(close + 1);
    if (!after.empty()) {
      if (after[0] != ':') return errors::New("invalid character after host");
      port = after.substr(1);
    }
  } else {
    size_t colon = hostport.rfind(':');
    if (colon == std::string_view::npos) {
      host = hostport;
    } else {
      host = hostport.substr(0, colon);
      port = hostport.substr(colon + 1);
    }
  }
  for (char c : port) {
    if (c < '0' || c > '9') return errors::New("invalid port");
  }
  auto decoded = Unescape(host, Encoding::kHost);
  if (!decoded) return errors::New("invalid URL escape in host");
  for (unsigned char c : *decoded) {
    if (c <= ' ' || c == 0x7f || c == '[' || c == ']' || c == '/' || c == '\\' || c == '@') {
      return errors::New("invalid character in host name");
    }
  }
  u.host = std::move(*decoded);
  u.port = std::string(port);
  return {};
}

Error ParseAuthority(std::string_view authority, Url& u) {
  u.has_authority = true;
  size_t at = authority.rfind('@');
  std::string_view hostport = authority;
  if (at != std::string_view::npos) {
    std::string_view info = authority.substr(0, at);
    hostport = authority.substr(at + 1);
    u.has_user = true;
    size_t colon = info.find(':');
    auto name = Unescape(info.substr(0, colon), Encoding::kUserPassword);
    if (!name) return errors::New("invalid URL escape in user information");
    u.username = std::move(*name);
    if (colon != std::string_view::npos) {
      auto pass = Unescape(info.substr(colon + 1), Encoding::kUserPassword);
      if (!pass) return errors::New("invalid URL escape in user information");
      u.has_password = true;
      u.password = std::move(*pass);
    }
  }
  return ParseHost(hostport, u);
}

}  // namespace

Result<Url> Parse(std::string_view text) {
  for (unsigned char c : text) {
    if (c < 0x20 || c == 0x7f) return Err(errors::New("invalid control character in URL"));
  }
  Url u;
  std::string_view rest = text;
  if (size_t hash = rest.find('#'); hash != std::string_view::npos) {
    auto frag = Unescape(rest.substr(hash + 1), Encoding::kFragment);
    if (!frag) return Err(errors::New("invalid URL escape in fragment"));
    u.fragment = std::move(*frag);
    rest = rest.substr(0, hash);
  }
  for (size_t i = 0; i < rest.size(); ++i) {
    unsigned char c = rest[i];
    if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z')) continue;
    if ((c >= '0' && c <= '9') || c == '+' || c == '-' || c == '.') {
      if (i == 0) break;
      continue;
    }
    if (c == ':') {
      if (i == 0) return Err(errors::New("missing protocol scheme"));
      u.scheme = std::string(rest.substr(0, i));
      std::transform(u.scheme.begin(), u.scheme.end(), u.scheme.begin(),
                     [](unsigned char ch) { return static_cast<char>(std::tolower(ch)); });
      rest = rest.substr(i + 1);
    }
    break;
  }
  if (size_t q = rest.find('?'); q != std::string_view::npos) {
    u.raw_query = std::string(rest.substr(q + 1));
    u.force_query = u.raw_query.empty();
    rest = rest.substr(0, q);
  }
  if (!u.scheme.empty() && !rest.starts_with("/")) {
    u.opaque = std::string(rest);
    return u;
  }
  if (rest.starts_with("//")) {
    rest = rest.substr(2);
    size_t slash = rest.find('/');
    if (Error err = ParseAuthority(rest.substr(0, slash), u)) return Err(err);
    rest = slash == std::string_view::npos ? std::string_view() : rest.substr(slash);
  }
  auto path = Unescape(rest, Encoding::kPath);
  if (!path) return Err(errors::New("invalid URL escape in path"));
  u.path = std::move(*path);
  if (Escape(u.path, Encoding::kPath) != rest) u.raw_path = std::string(rest);
  return u;
}

std::string Url::HostPort() const {
  std::string out;
  std::string h = Escape(host, Encoding::kHost);
  if (host.find(':') != std::string::npos) {
    out = "[" + h + "]";
  } else {
    out = std::move(h);
  }
  if (!port.empty()) out += ":" + port;
  return out;
}

std::string Url::EscapedPath() const {
  if (!raw_path.empty()) {
    auto decoded = Unescape(raw_path, Encoding::kPath);
    if (decoded && *decoded == path) return raw_path;
  }
  return Escape(path, Encoding::kPath);
}

std::string Url::String() const {
  std::string out;
  if (!scheme.empty()) out += scheme + ":";
  if (!opaque.empty()) {
    out += opaque;
  } else {
    if (has_authority || !host.empty() || has_user) {
      out += "//";
      if (has_user) {
        out += Escape(username, Encoding::kUserPassword);
        if (has_password) out += ":" + Escape(password, Encoding::kUserPassword);
        out += "@";
      }
      out += HostPort();
    }
    std::string ep = EscapedPath();
    if (!ep.empty() && ep[0] != '/' && !host.empty()) out += "/";
    out += ep;
  }
  if (force_query || !raw_query.empty()) out += "?" + raw_query;
  if (!fragment.empty()) out += "#" + Escape(fragment, Encoding::kFragment);
  return out;
}

}  // namespace quarl::sub::url
