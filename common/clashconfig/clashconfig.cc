/*
 * Turns the text of a rule file into domain, prefix or application rules. An extractor reads the
 * stream into one string and gives it to the YAML reader of its kind; when that reports an error
 * or finds no rules, the same string goes through the line reader, whose error is the one the
 * caller sees. Both readers of a kind share one rule parser, so a rule means the same in either
 * form. A line that is not of the wanted kind is skipped, while a malformed prefix ends the
 * reading.
 */
#include "common/clashconfig/clashconfig.h"

#include <arpa/inet.h>
#include <yaml-cpp/yaml.h>

#include <iterator>
#include <optional>

#include "common/strings/strings.h"

namespace quarl::clashconfig {

using kivo::common::geo::CIDR;
using kivo::common::geo::Domain;
using kivo::router::AppId;

// The local static is built once, on first use and thread-safely, so callers can test an error
// against this one object.
const Error& ErrLineTooLong() {
  static const Error err = errors::New("token too long");
  return err;
}

namespace detail {
namespace {

// Length of the UTF-8 white-space character at the front of s, or 0. The set is Unicode's
// White_Space property.
size_t LeadingSpace(std::string_view s) {
  if (s.empty()) return 0;
  // Where char is signed, a byte such as 0xC2 would be negative and never equal the constants
  // below, hence the unsigned copies.
  unsigned char c = s[0];
  if (c == ' ' || (c >= '\t' && c <= '\r')) return 1;
  if (c == 0xC2 && s.size() >= 2) {
    unsigned char d = s[1];
    if (d == 0x85 || d == 0xA0) return 2;  // U+0085, U+00A0
    return 0;
  }
  // The remaining white-space characters take three bytes, and this check is what makes s[2]
  // readable.
  if (s.size() < 3) return 0;
  unsigned char d = s[1], e = s[2];
  if (c == 0xE1 && d == 0x9A && e == 0x80) return 3;  // U+1680
  if (c == 0xE2 && d == 0x80) {
    if (e <= 0x8A) return 3;                            // U+2000..U+200A
    if (e == 0xA8 || e == 0xA9 || e == 0xAF) return 3;  // U+2028, U+2029, U+202F
    return 0;
  }
  if (c == 0xE2 && d == 0x81 && e == 0x9F) return 3;  // U+205F
  if (c == 0xE3 && d == 0x80 && e == 0x80) return 3;  // U+3000
  return 0;
}

// Length of the UTF-8 white-space character at the end of s, or 0.
size_t TrailingSpace(std::string_view s) {
  if (s.empty()) return 0;
  unsigned char c = s.back();
  if (c == ' ' || (c >= '\t' && c <= '\r')) return 1;
  // Tries the last two bytes, then the last three, as one character. The match must fill the
  // slice: for " ab" the three-byte slice starts with a space, but 1 is not 3, so nothing is
  // trimmed.
  for (size_t n : {size_t{2}, size_t{3}}) {
    if (s.size() >= n && LeadingSpace(s.substr(s.size() - n)) == n) return n;
  }
  return 0;
}

// substr clamps the count to the length of s, so a text shorter than the prefix simply compares
// unequal.
bool HasPrefix(std::string_view s, std::string_view p) { return s.substr(0, p.size()) == p; }

// Empty fields are kept: "a,,b" gives three fields and "a," gives "a" and "". The views point into
// the text behind s and must not outlive it.
std::vector<std::string_view> Split(std::string_view s, char sep) {
  std::vector<std::string_view> out;
  size_t start = 0;
  while (true) {
    size_t i = s.find(sep, start);
    if (i == std::string_view::npos) {
      out.push_back(s.substr(start));
      return out;
    }
    out.push_back(s.substr(start, i - start));
    start = i + 1;
  }
}

Domain MakeDomain(Domain::Type type, std::string_view value) {
  Domain d;
  d.set_type(type);
  d.set_value(std::string(value));
  return d;
}

std::optional<Domain> parseDomainRule(std::string_view raw) {
  std::string_view s = TrimSpace(raw);
  if (s.empty() || s[0] == '#') return std::nullopt;
  static constexpr std::string_view kFull = "DOMAIN,";
  static constexpr std::string_view kSuffix = "DOMAIN-SUFFIX,";
  static constexpr std::string_view kKeyword = "DOMAIN-KEYWORD,";
  // The comma belongs to each keyword, so "DOMAIN-SUFFIX,x" cannot match "DOMAIN,". Whatever
  // follows the keyword is the value, with further commas and inner spaces left in.
  if (HasPrefix(s, kFull)) return MakeDomain(Domain::Full, s.substr(kFull.size()));
  if (HasPrefix(s, kSuffix)) return MakeDomain(Domain::RootDomain, s.substr(kSuffix.size()));
  if (HasPrefix(s, kKeyword)) return MakeDomain(Domain::Plain, s.substr(kKeyword.size()));
  // Tested before the star, so ".a.*" stays a Plain value and never becomes a regex.
  if (s[0] == '.') return MakeDomain(Domain::Plain, s);
  if (s[0] == '+') {
    if (s.size() > 1 && s[1] == '.') return MakeDomain(Domain::RootDomain, s.substr(2));
    return MakeDomain(Domain::RootDomain, s);
  }
  // A star stands for one or more characters other than a dot, and the anchors demand the whole
  // name: "*.b.c" becomes "^[^.]+\.b\.c$", which fits "a.b.c" but not "x.a.b.c".
  if (s.find('*') != std::string_view::npos) {
    std::string re = "^";
    for (char c : s) {
      if (c == '.') {
        re += "\\.";
      } else if (c == '*') {
        re += "[^.]+";
      } else {
        re += c;
      }
    }
    re += "$";
    return MakeDomain(Domain::Regex, re);
  }
  if (s.find_first_of(",/") != std::string_view::npos) return std::nullopt;
  return MakeDomain(Domain::Plain, s);
}

// A recognised prefix rule, a skipped line (nullopt), or a parse error.
Result<std::optional<CIDR>> parseCidrRule(std::string_view raw) {
  std::string_view s = TrimSpace(raw);
  // Without a slash there is no prefix to read, so a bare address is skipped and not reported as
  // an error.
  if (s.empty() || s[0] == '#' || s.find('/') == std::string_view::npos) {
    return std::optional<CIDR>();
  }
  // A text with a slash and no comma has to be a prefix: "host/8" is an error, whereas
  // "DOMAIN,a/b" goes on to the keyword test and is skipped.
  if (s.find(',') == std::string_view::npos) {
    QUARL_ASSIGN_OR_RETURN(auto cidr, ParsePrefix(s));
    return std::optional<CIDR>(std::move(cidr));
  }
  auto fields = Split(s, ',');
  if (fields.size() < 2) return std::optional<CIDR>();
  // Either keyword takes either address family, since ParsePrefix decides that from the address.
  // Fields after the second, such as "no-resolve", are ignored.
  if (fields[0] != "IP-CIDR" && fields[0] != "IP-CIDR6") return std::optional<CIDR>();
  QUARL_ASSIGN_OR_RETURN(auto cidr, ParsePrefix(fields[1]));
  return std::optional<CIDR>(std::move(cidr));
}

std::optional<AppId> parseAppRule(std::string_view raw) {
  std::string_view s = TrimSpace(raw);
  if (s.empty() || s[0] == '#') return std::nullopt;
  auto fields = Split(s, ',');
  // Exactly two fields are required, so a trailing policy drops the rule here, while a domain rule
  // would keep it in the value.
  if (fields.size() != 2) return std::nullopt;
  AppId app;
  if (fields[0] == "PROCESS-NAME") {
    app.set_type(AppId::Keyword);
  } else if (fields[0] == "PROCESS-PATH") {
    app.set_type(AppId::Prefix);
  } else {
    return std::nullopt;
  }
  app.set_value(std::string(fields[1]));
  return app;
}

// Calls fn for each line of the plain form; stops with ErrLineTooLong at a line longer than the
// limit (a CR before the LF counts, the LF does not). fn returns an error to stop early.
template <class Fn>
Error ForEachLine(std::string_view text, Fn&& fn) {
  size_t start = 0;
  // A final LF adds no empty line: after "a\n" start is 2, the size of the text. Blank lines in
  // between do reach fn.
  while (start < text.size()) {
    size_t nl = text.find('\n', start);
    size_t end = nl == std::string_view::npos ? text.size() : nl;
    std::string_view line = text.substr(start, end - start);
    if (line.size() > kMaxLineLength) return ErrLineTooLong();
    // A CR is removed only in front of an LF. One at the very end of the text is passed on, and
    // the rule parsers trim it as white space.
    if (nl != std::string_view::npos && !line.empty() && line.back() == '\r') {
      line.remove_suffix(1);
    }
    if (Error err = fn(line)) return err;
    if (nl == std::string_view::npos) break;
    start = nl + 1;
  }
  return Error();
}

}  // namespace

// Each pass removes one whole character, so a multi-byte character is not cut. The result is a
// view of the caller's text and lives no longer than it.
std::string_view TrimSpace(std::string_view s) {
  while (size_t n = LeadingSpace(s)) s.remove_prefix(n);
  while (size_t n = TrailingSpace(s)) s.remove_suffix(n);
  return s;
}

Result<CIDR> ParsePrefix(std::string_view text) {
  auto bad = [&] {
    return Err(errors::New(fmt::format("invalid CIDR address: {}", strings::Excerpt(text))));
  };
  size_t slash = text.find('/');
  if (slash == std::string_view::npos) return bad();
  // inet_pton needs a terminated string, which a view does not promise, hence the copy.
  std::string addr(text.substr(0, slash));
  std::string_view bits = text.substr(slash + 1);
  // At most three digits keep len at 999 or less, so the sum below cannot overflow. "0" passes,
  // "08" does not.
  if (bits.empty() || bits.size() > 3 || (bits.size() > 1 && bits[0] == '0')) return bad();
  unsigned len = 0;
  for (char c : bits) {
    if (c < '0' || c > '9') return bad();
    len = len * 10 + unsigned(c - '0');
  }
  unsigned char buf[16];
  CIDR cidr;
  if (addr.find(':') == std::string::npos) {
    if (inet_pton(AF_INET, addr.c_str(), buf) != 1 || len > 32) return bad();
    cidr.set_ip(std::string(reinterpret_cast<char*>(buf), 4));
  } else {
    if (inet_pton(AF_INET6, addr.c_str(), buf) != 1 || len > 128) return bad();
    cidr.set_ip(std::string(reinterpret_cast<char*>(buf), 16));
  }
  cidr.set_prefix(len);
  return cidr;
}

Result<PayloadConfig> DecodePayload(std::string_view text) {
  // yaml-cpp reports malformed documents by exceptions; they stay inside this function.
  try {
    YAML::Node root = YAML::Load(std::string(text));
    PayloadConfig cfg;
    // An empty document, like a mapping without payload, is a success with no items; Extract then
    // tries the plain form.
    if (!root.IsDefined() || root.IsNull()) return cfg;
    if (!root.IsMap()) return Err(errors::New("yaml: document is not a mapping"));
    YAML::Node payload = root["payload"];
    if (!payload.IsDefined() || payload.IsNull()) return cfg;
    if (!payload.IsSequence()) return Err(errors::New("yaml: payload is not a list"));
    cfg.Payload.reserve(payload.size());
    for (const auto& item : payload) {
      // A bare dash is a null item. It keeps its place as an empty string, which the rule parsers
      // skip.
      if (item.IsNull()) {
        cfg.Payload.emplace_back();
      } else if (item.IsScalar()) {
        cfg.Payload.push_back(item.Scalar());
      } else {
        return Err(errors::New("yaml: payload item is not a string"));
      }
    }
    return cfg;
  } catch (const std::exception& e) {
    // The parser's text may quote the document.
    return Err(errors::New(
        fmt::format("yaml: {}", strings::Excerpt(e.what(), 4 * strings::kExcerptBytes))));
  }
}

Parsed<Domain> parseYAMLDomainFormat(std::string_view text) {
  auto cfg = DecodePayload(text);
  if (!cfg) return {{}, cfg.error()};
  Parsed<Domain> out;
  for (const auto& item : cfg->Payload) {
    if (auto d = parseDomainRule(item)) out.rules.push_back(std::move(*d));
  }
  return out;
}

Parsed<Domain> parsePlainTextDomainFormat(std::string_view text) {
  Parsed<Domain> out;
  out.err = ForEachLine(text, [&](std::string_view line) {
    if (auto d = parseDomainRule(line)) out.rules.push_back(std::move(*d));
    return Error();
  });
  return out;
}

Parsed<CIDR> parseYAMLCidrFormat(std::string_view text) {
  auto cfg = DecodePayload(text);
  if (!cfg) return {{}, cfg.error()};
  Parsed<CIDR> out;
  for (const auto& item : cfg->Payload) {
    auto c = parseCidrRule(item);
    // One bad prefix discards the rules already collected. In Extract this error only leads to the
    // plain reading.
    if (!c) return {{}, c.error()};
    if (*c) out.rules.push_back(std::move(**c));
  }
  return out;
}

Parsed<CIDR> parsePlainTextCidrFormat(std::string_view text) {
  Parsed<CIDR> out;
  // Kept apart from out.err, which may also hold the over-long line error: that one leaves the
  // earlier rules in place, while a bad prefix clears them.
  Error parse_err;
  out.err = ForEachLine(text, [&](std::string_view line) {
    auto c = parseCidrRule(line);
    if (!c) {
      parse_err = c.error();
      return parse_err;
    }
    if (*c) out.rules.push_back(std::move(**c));
    return Error();
  });
  if (parse_err) out.rules.clear();
  return out;
}

Parsed<AppId> parseYAMLAppFormat(std::string_view text) {
  auto cfg = DecodePayload(text);
  if (!cfg) return {{}, cfg.error()};
  Parsed<AppId> out;
  for (const auto& item : cfg->Payload) {
    if (auto a = parseAppRule(item)) out.rules.push_back(std::move(*a));
  }
  return out;
}

Parsed<AppId> parsePlainTextAppFormat(std::string_view text) {
  Parsed<AppId> out;
  out.err = ForEachLine(text, [&](std::string_view line) {
    if (auto a = parseAppRule(line)) out.rules.push_back(std::move(*a));
    return Error();
  });
  return out;
}

}  // namespace detail

namespace {

Result<std::string> ReadAll(std::istream& in) {
  std::string text;
  char buf[16384];
  while (in) {
    in.read(buf, sizeof(buf));
    // The last block is usually short and sets the fail state, yet its bytes count, so they are
    // appended before the loop tests the stream again.
    text.append(buf, static_cast<size_t>(in.gcount()));
  }
  // Reaching the end sets eofbit and failbit, so only badbit is taken as a read failure.
  if (in.bad()) return Err(errors::New("failed to read clash rule file"));
  return text;
}

template <class T>
Result<std::vector<T>> Extract(std::istream& in, detail::Parsed<T> (*yaml)(std::string_view),
                               detail::Parsed<T> (*plain)(std::string_view)) {
  QUARL_ASSIGN_OR_RETURN(std::string text, ReadAll(in));
  auto y = yaml(text);
  // Success without rules also falls through. The YAML error is dropped, because a plain file is
  // often not valid YAML.
  if (!y.err && !y.rules.empty()) return std::move(y.rules);
  auto p = plain(text);
  // Rules read before an over-long line are given up here; callers get a full list or an error.
  if (p.err) return Err(p.err);
  return std::move(p.rules);
}

}  // namespace

Result<std::vector<Domain>> ExtractDomainsFromClashRules(std::istream& in) {
  return Extract<Domain>(in, detail::parseYAMLDomainFormat, detail::parsePlainTextDomainFormat);
}

Result<std::vector<CIDR>> ExtractCidrFromClashRules(std::istream& in) {
  return Extract<CIDR>(in, detail::parseYAMLCidrFormat, detail::parsePlainTextCidrFormat);
}

Result<std::vector<AppId>> ExtractAppsFromClashRules(std::istream& in) {
  return Extract<AppId>(in, detail::parseYAMLAppFormat, detail::parsePlainTextAppFormat);
}

}  // namespace quarl::clashconfig
