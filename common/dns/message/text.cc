// Text forms: record and message text for logs, and the zone-file record parser.

#include <arpa/inet.h>

#include <algorithm>
#include <cctype>
#include <charconv>
#include <cstring>
#include <limits>

#include "common/dns/message/text.h"
#include "common/strings/strings.h"

namespace quarl::dnsmsg {

namespace {

// One row of a number-to-name table. LookUp and NameOf scan the rows from the top and take the
// first match, so a number or name listed twice would resolve to its earlier row.
struct Named {
  uint16_t value;
  const char* name;
};

// Types given as bare numbers are known by name only. ParseRR accepts the name, but ParseData has
// no case for them, so their data must come in the generic "\#" form.
constexpr Named kTypes[] = {
    {kTypeA, "A"},       {kTypeNS, "NS"},   {kTypeCNAME, "CNAME"}, {kTypeSOA, "SOA"},
    {kTypePTR, "PTR"},   {13, "HINFO"},     {kTypeMX, "MX"},       {kTypeTXT, "TXT"},
    {kTypeAAAA, "AAAA"}, {kTypeSRV, "SRV"}, {35, "NAPTR"},         {39, "DNAME"},
    {kTypeOPT, "OPT"},   {43, "DS"},        {46, "RRSIG"},         {47, "NSEC"},
    {48, "DNSKEY"},      {50, "NSEC3"},     {kTypeSVCB, "SVCB"},   {kTypeHTTPS, "HTTPS"},
    {252, "AXFR"},       {kTypeANY, "ANY"}, {257, "CAA"},
};

// ParseRR tries this table before kTypes while no class has been read. ANY is in both, so the
// first ANY after the owner name is taken as the class and a second one as the type.
constexpr Named kClasses[] = {
    {kClassINET, "IN"}, {kClassCHAOS, "CH"}, {4, "HS"}, {254, "NONE"}, {kClassANY, "ANY"}};

// The index is the response code itself, so entries cannot be reordered or dropped. Codes from 11
// up print as RCODE and the number.
constexpr const char* kRcodes[] = {"NOERROR", "FORMERR", "SERVFAIL", "NXDOMAIN",
                                   "NOTIMP",  "REFUSED", "YXDOMAIN", "YXRRSET",
                                   "NXRRSET", "NOTAUTH", "NOTZONE"};

// Indexed by opcode. OPCODE3 holds slot 3 so that NOTIFY and UPDATE land on 4 and 5.
constexpr const char* kOpcodes[] = {"QUERY", "IQUERY", "STATUS", "OPCODE3", "NOTIFY", "UPDATE"};

// Used in both directions, by SvcParamText for printing and by ParseSVCB for reading. A key not
// listed here is still written and read as "keyN".
constexpr Named kSvcKeys[] = {{kSvcMandatory, "mandatory"},
                              {kSvcAlpn, "alpn"},
                              {kSvcNoDefaultAlpn, "no-default-alpn"},
                              {kSvcPort, "port"},
                              {kSvcIPv4Hint, "ipv4hint"},
                              {kSvcECH, "ech"},
                              {kSvcIPv6Hint, "ipv6hint"}};

// The one source of this file's error values, which gives them all the same "dns: " prefix.
Error Bad(std::string_view what) { return errors::New(fmt::format("dns: {}", what)); }

// ASCII-style case folding for mnemonics. The sizes are compared first because std::equal is given
// only the start of b and would otherwise read past its end. The casts matter because std::tolower
// is undefined for negative char values.
bool EqualNoCase(std::string_view a, std::string_view b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           return std::tolower(static_cast<unsigned char>(x)) ==
                  std::tolower(static_cast<unsigned char>(y));
         });
}

// Strict decimal parsing where the whole string must be used. For uint16_t, "65535" gives 65535,
// while "65536" overflows, "12x" leaves a character over and "+5" starts with a sign, so these
// three give nullopt.
template <class T>
std::optional<T> ParseNumber(std::string_view s) {
  T v{};
  if (s.empty()) return std::nullopt;
  auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  if (ec != std::errc() || p != s.data() + s.size()) return std::nullopt;
  return v;
}

// A mnemonic or the generic "<prefix><n>" form.
std::optional<uint16_t> LookUp(std::string_view s, std::span<const Named> table,
                               std::string_view prefix) {
  // Table names win over the generic form, so the prefix is tried only after every row has failed.
  for (const auto& n : table) {
    if (EqualNoCase(s, n.name)) return n.value;
  }
  // The size test is strict, so a bare prefix such as "TYPE" is no match. "type65" passes and
  // gives 65, and "TYPE65536" gives nullopt because the number must fit 16 bits.
  if (s.size() > prefix.size() && EqualNoCase(s.substr(0, prefix.size()), prefix)) {
    return ParseNumber<uint16_t>(s.substr(prefix.size()));
  }
  return std::nullopt;
}

// The inverse of LookUp. A number without a row becomes prefix plus number, such as "TYPE65280",
// which LookUp turns back into the same value.
std::string NameOf(uint16_t v, std::span<const Named> table, std::string_view prefix) {
  for (const auto& n : table) {
    if (n.value == v) return n.name;
  }
  return fmt::format("{}{}", prefix, v);
}

// The length alone picks the address family: 4 bytes for IPv4, 16 for IPv6. Other lengths give "?"
// and never reach inet_ntop, which reads a fixed number of bytes for its family.
std::string IPText(std::span<const uint8_t> ip) {
  char buf[INET6_ADDRSTRLEN] = {};
  if (ip.size() == 4) {
    inet_ntop(AF_INET, ip.data(), buf, sizeof(buf));
  } else if (ip.size() == 16) {
    inet_ntop(AF_INET6, ip.data(), buf, sizeof(buf));
  } else {
    return "?";
  }
  return buf;
}

// Shared by both directions: Base64 indexes it by six-bit value, and UnBase64 takes a character's
// offset in it as the value.
constexpr char kB64[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

std::string Base64(std::span<const uint8_t> in) {
  std::string out;
  size_t i = 0;
  // Full groups of three bytes become four characters. The bound is written i + 2 < size, not i <
  // size - 2, since size_t would wrap for inputs shorter than two bytes.
  for (; i + 2 < in.size(); i += 3) {
    uint32_t v = (in[i] << 16) | (in[i + 1] << 8) | in[i + 2];
    out += kB64[v >> 18];
    out += kB64[(v >> 12) & 63];
    out += kB64[(v >> 6) & 63];
    out += kB64[v & 63];
  }
  // One byte is left over. For 0x4D, v is 0x4D0000, the top two six-bit groups are 19 and 16, and
  // the text is "TQ==".
  if (i + 1 == in.size()) {
    uint32_t v = in[i] << 16;
    out += kB64[v >> 18];
    out += kB64[(v >> 12) & 63];
    // Two bytes are left over, giving three characters and one "=". The bytes 0x4D 0x61 become
    // "TWE=".
    out += "==";
  } else if (i + 2 == in.size()) {
    uint32_t v = (in[i] << 16) | (in[i + 1] << 8);
    out += kB64[v >> 18];
    out += kB64[(v >> 12) & 63];
    out += kB64[(v >> 6) & 63];
    out += '=';
  }
  return out;
}

// Strict decoding: the length must be a multiple of four, and whitespace or other characters
// outside kB64 are refused. Empty text decodes to an empty vector, not to nullopt.
std::optional<std::vector<uint8_t>> UnBase64(std::string_view s) {
  if (s.size() % 4 != 0) return std::nullopt;
  std::vector<uint8_t> out;
  for (size_t i = 0; i < s.size(); i += 4) {
    uint32_t v = 0;
    int pad = 0;
    for (size_t j = 0; j < 4; ++j) {
      char c = s[i + j];
      int d;
      // Padding counts only as the third or fourth character of the last group. Anywhere else "="
      // falls through to the alphabet lookup and fails there.
      if (c == '=' && i + 4 == s.size() && j >= 2) {
        d = 0;
        ++pad;
      } else {
        // Once padding has begun nothing but padding may follow, so "TQ=A" is refused.
        if (pad) return std::nullopt;
        const char* f = std::strchr(kB64, c);
        // std::strchr also finds the terminating NUL of kB64, so a zero character would pass as
        // index 64 without its own test.
        if (c == 0 || f == nullptr) return std::nullopt;
        d = static_cast<int>(f - kB64);
      }
      v = (v << 6) | static_cast<uint32_t>(d);
    }
    // The first byte is there in every group, and each "=" takes one byte off the end. "TQ==" has
    // pad 2 and gives the single byte 0x4D.
    out.push_back(static_cast<uint8_t>(v >> 16));
    if (pad < 2) out.push_back(static_cast<uint8_t>(v >> 8));
    if (pad < 1) out.push_back(static_cast<uint8_t>(v));
  }
  return out;
}

// A character-string in quotes with the bytes that text cannot hold escaped.
std::string Quoted(std::string_view s, bool escape_comma = false) {
  std::string out = "\"";
  for (unsigned char c : s) {
    if (c == '"' || c == '\\' || (escape_comma && c == ',')) {
      out += '\\';
      out += static_cast<char>(c);
    } else if (c < 0x20 || c >= 0x7f) {
      // Always three digits, as Unescape demands: byte 9 becomes "\009". Without the zero padding
      // a digit that follows would be read as part of the escape.
      out += fmt::format("\\{:03d}", c);
    } else {
      out += static_cast<char>(c);
    }
  }
  out += '"';
  return out;
}

// Two digits per byte, zero padded, so the text is exactly twice the byte count. ParseGeneric
// checks that relation when it reads the form back.
std::string Hex(std::span<const uint8_t> b) {
  std::string out;
  for (uint8_t c : b) out += fmt::format("{:02x}", c);
  return out;
}

// Reads big-endian, as DNS numbers are on the wire. Callers here dereference the result directly
// because they have checked the value's length beforehand.
std::optional<uint16_t> U16Of(const std::vector<uint8_t>& v, size_t at) {
  if (at + 2 > v.size()) return std::nullopt;
  return static_cast<uint16_t>((v[at] << 8) | v[at + 1]);
}

// The presentation form of one SvcParam; malformed values of known keys fall back to the generic
// form so that a log line never hides what came.
std::string SvcParamText(const SvcParam& p) {
  const auto& v = p.value;
  switch (p.key) {
    case kSvcMandatory:
      // Key numbers take two bytes each, so an odd length cannot be a key list and goes to the
      // generic form. This test also makes the dereference of U16Of below valid.
      if (!v.empty() && v.size() % 2 == 0) {
        std::string out = "mandatory=";
        for (size_t i = 0; i < v.size(); i += 2) {
          if (i) out += ',';
          out += NameOf(*U16Of(v, i), kSvcKeys, "key");
        }
        return out;
      }
      break;
    case kSvcAlpn: {
      std::string joined;
      size_t i = 0;
      bool ok = !v.empty();
      while (ok && i < v.size()) {
        size_t n = v[i];
        // Each protocol id is a length byte followed by that many bytes. The bytes 02 68 32 print
        // as alpn="h2". With 03 68 32 the id would end at offset 4 in a value of 3 bytes, so the
        // whole value is printed generically.
        if (n == 0 || i + 1 + n > v.size()) {
          ok = false;
          break;
        }
        if (!joined.empty()) joined += ',';
        for (size_t j = i + 1; j < i + 1 + n; ++j) {
          uint8_t c = v[j];
          // A comma inside an id is escaped because a bare comma separates ids. SplitList keeps
          // the escape, so reading the text back gives the same ids.
          if (c == ',' || c == '\\' || c == '"') {
            joined += '\\';
            joined += static_cast<char>(c);
          } else if (c <= 0x20 || c >= 0x7f) {
            joined += fmt::format("\\{:03d}", c);
          } else {
            joined += static_cast<char>(c);
          }
        }
        i += 1 + n;
      }
      if (ok) return "alpn=\"" + joined + "\"";
      break;
    }
    case kSvcNoDefaultAlpn:
      if (v.empty()) return "no-default-alpn";
      break;
    case kSvcPort:
      // The bytes 01 bb give port=443.
      if (v.size() == 2) return fmt::format("port={}", *U16Of(v, 0));
      break;
    case kSvcIPv4Hint:
    case kSvcIPv6Hint: {
      size_t n = p.key == kSvcIPv4Hint ? 4 : 16;
      // The value must be a whole number of addresses. Eight bytes of IPv4 hint print as two
      // addresses, while six bytes go to the generic form.
      if (!v.empty() && v.size() % n == 0) {
        std::string out = p.key == kSvcIPv4Hint ? "ipv4hint=" : "ipv6hint=";
        for (size_t i = 0; i < v.size(); i += n) {
          if (i) out += ',';
          out += IPText(std::span(v).subspan(i, n));
        }
        return out;
      }
      break;
    }
    case kSvcECH:
      if (!v.empty()) return "ech=\"" + Base64(v) + "\"";
      break;
    default:
      break;
  }
  // Reached for keys without a case and for values that failed their case's check. The key is
  // printed as a number even if it has a name, because ParseSVCB takes "keyN" values as plain
  // bytes and so accepts what the named syntax would refuse.
  std::string out = fmt::format("key{}", p.key);
  if (!v.empty())
    out += "=" + Quoted(std::string_view(reinterpret_cast<const char*>(v.data()), v.size()));
  return out;
}

std::string OptionText(const EdnsOption& o) {
  if (o.code == kEdnsClientSubnet) {
    if (auto cs = ClientSubnet::FromOption(o)) {
      // The option may carry fewer address bytes than a full address, so the rest is filled with
      // zeros for IPText. The three bytes 192, 0, 2 of family 1 print as 192.0.2.0.
      std::vector<uint8_t> full(cs->family == 1 ? 4 : 16, 0);
      std::copy(cs->address.begin(), cs->address.end(), full.begin());
      return fmt::format("ECS: {}/{}/{}", IPText(full), cs->source_prefix, cs->scope_prefix);
    }
  }
  // Other options, and a client subnet that does not parse, are shown as code and hex.
  return fmt::format("OPT{}: {}", o.code, Hex(o.data));
}

// The branch follows the alternative held in rr.data, not rr.type, so a record of a well-known
// type that holds Raw data prints in the generic form.
std::string DataText(const RR& rr) {
  return std::visit(
      [&rr](const auto& d) -> std::string {
        using T = std::decay_t<decltype(d)>;
        if constexpr (std::is_same_v<T, Raw>) {
          // Written without a hex field, so there is no trailing space. ParseGeneric reads it back
          // as zero bytes.
          if (d.data.empty()) return "\\# 0";
          return fmt::format("\\# {} {}", d.data.size(), Hex(d.data));
        } else if constexpr (std::is_same_v<T, A> || std::is_same_v<T, AAAA>) {
          return IPText(d.ip);
        } else if constexpr (std::is_same_v<T, CNAME>) {
          return d.target;
        } else if constexpr (std::is_same_v<T, NS>) {
          return d.host;
        } else if constexpr (std::is_same_v<T, PTR>) {
          return d.ptr;
        } else if constexpr (std::is_same_v<T, MX>) {
          return fmt::format("{} {}", d.preference, d.exchange);
        } else if constexpr (std::is_same_v<T, TXT>) {
          std::string out;
          for (const auto& s : d.txt) {
            if (!out.empty()) out += ' ';
            out += Quoted(s);
          }
          return out;
        } else if constexpr (std::is_same_v<T, SOA>) {
          return fmt::format("{} {} {} {} {} {} {}", d.ns, d.mbox, d.serial, d.refresh, d.retry,
                             d.expire, d.minttl);
        } else if constexpr (std::is_same_v<T, SRV>) {
          return fmt::format("{} {} {} {}", d.priority, d.weight, d.port, d.target);
        } else if constexpr (std::is_same_v<T, SVCB>) {
          std::string out = fmt::format("{} {}", d.priority, d.target);
          for (const auto& p : d.params) out += " " + SvcParamText(p);
          return out;
        } else if constexpr (std::is_same_v<T, OPT>) {
          // The EDNS version, flags and UDP size come from the record as a whole and not from its
          // data, which is why the lambda captures rr.
          EdnsHeader h = EdnsHeaderOf(rr);
          std::string out = fmt::format("; EDNS: version {}; flags:{}; udp: {}", h.version,
                                        h.dnssec_ok ? " do" : "", h.udp_size);
          for (const auto& o : d.options) out += "; " + OptionText(o);
          return out;
        }
        return "";
      },
      rr.data);
}

// ---- zone-file text ----

struct Token {
  std::string text;  // escapes kept, quotes removed
  bool quoted = false;
};

// Splits the text of a single record into tokens. Escapes are copied untouched, since names, lists
// and strings undo them differently and later. Parentheses and comments leave no token.
Result<std::vector<Token>> Tokenize(std::string_view s) {
  std::vector<Token> out;
  Token cur;
  bool in_token = false;
  bool in_quote = false;
  int parens = 0;
  auto flush = [&] {
    if (in_token) out.push_back(std::move(cur));
    cur = Token{};
    in_token = false;
  };
  for (size_t i = 0; i < s.size(); ++i) {
    char c = s[i];
    // Tested before the quote state, so \" inside quotes does not end them and "\;" starts no
    // comment. Only the next character is taken along; the other digits of "\DDD" follow as
    // ordinary characters.
    if (c == '\\') {
      if (i + 1 >= s.size()) return Err(Bad("zone-file text ends in an escape"));
      cur.text += c;
      cur.text += s[i + 1];
      in_token = true;
      ++i;
      continue;
    }
    // Inside quotes, spaces, semicolons, parentheses and newlines are plain data.
    if (in_quote) {
      if (c == '"') {
        in_quote = false;
      } else {
        cur.text += c;
      }
      continue;
    }
    switch (c) {
      case '"':
        // Marks only tokens that begin with a quote. In alpn="h2" the quote comes midway, so the
        // token stays unquoted with the text alpn=h2. ParseRR uses the mark to tell a quoted
        // string from the "\#" marker.
        if (!in_token) cur.quoted = true;
        in_quote = true;
        // Set even before any character arrives, so "" yields an empty token. TXT needs this for
        // empty strings.
        in_token = true;
        break;
      case ';':
        flush();
        while (i < s.size() && s[i] != '\n') ++i;
        break;
      case '(':
        flush();
        ++parens;
        break;
      case ')':
        flush();
        // Checked at each ")" because the final count alone would accept ")(".
        if (--parens < 0) return Err(Bad("unbalanced parentheses in zone-file text"));
        break;
      case '\n':
        if (parens == 0) {
          // A second line outside parentheses would be a second record.
          flush();
          for (size_t j = i; j < s.size(); ++j) {
            if (s[j] == ';') break;
            if (!std::isspace(static_cast<unsigned char>(s[j]))) {
              return Err(Bad("more than one record in zone-file text"));
            }
          }
        }
        // Inside parentheses a newline just ends the token, which lets a record span several
        // lines.
        flush();
        break;
      case ' ':
      case '\t':
      case '\r':
        flush();
        break;
      default:
        cur.text += c;
        in_token = true;
    }
  }
  if (in_quote) return Err(Bad("unterminated quote in zone-file text"));
  if (parens != 0) return Err(Bad("unbalanced parentheses in zone-file text"));
  flush();
  return out;
}

// The bytes of a character-string token: "\X" is X, "\DDD" the byte DDD.
Result<std::string> Unescape(std::string_view s) {
  std::string out;
  for (size_t i = 0; i < s.size(); ++i) {
    if (s[i] != '\\') {
      out += s[i];
      continue;
    }
    if (i + 1 >= s.size()) return Err(Bad("bad escape"));
    if (std::isdigit(static_cast<unsigned char>(s[i + 1]))) {
      // All three digits must be present, so "\06" is refused, while "\065" gives 6 * 10 + 5 = 65,
      // the letter A.
      if (i + 3 >= s.size() || !std::isdigit(static_cast<unsigned char>(s[i + 2])) ||
          !std::isdigit(static_cast<unsigned char>(s[i + 3]))) {
        return Err(Bad("bad escape"));
      }
      int v = (s[i + 1] - '0') * 100 + (s[i + 2] - '0') * 10 + (s[i + 3] - '0');
      // Three digits can reach 999, but a byte ends at 255.
      if (v > 255) return Err(Bad("bad escape"));
      out += static_cast<char>(v);
      i += 3;
    } else {
      out += s[i + 1];
      ++i;
    }
  }
  return out;
}

// Splits at commas that are not escaped, keeping the escapes.
std::vector<std::string> SplitList(std::string_view s) {
  // Starts with one empty item, so the result is never empty: "" gives one empty item and "a,,b"
  // gives three. The callers refuse empty items themselves.
  std::vector<std::string> out(1);
  for (size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '\\' && i + 1 < s.size()) {
      out.back() += s[i];
      out.back() += s[i + 1];
      ++i;
    } else if (s[i] == ',') {
      out.emplace_back();
    } else {
      out.back() += s[i];
    }
  }
  return out;
}

// Turns a name token into the text form used in records, with a dot after every label. "@" and a
// name without labels both become the root, as no origin is known here.
Result<std::string> ZoneName(std::string_view tok) {
  if (tok == "@") return std::string(".");
  QUARL_ASSIGN_OR_RETURN(auto labels, NameLabels(tok));
  // The same escaping as names read from the wire, so that one name has one text.
  if (labels.empty()) return std::string(".");
  std::string name;
  for (const auto& l : labels) {
    AppendLabelText(name, std::span(reinterpret_cast<const uint8_t*>(l.data()), l.size()));
    name += '.';
  }
  return name;
}

// A cursor over a record's tokens, from the first one after the type. The type is kept only for
// error messages. at_ grows only in Next, after the Empty check, so it never passes the end.
class Fields {
 public:
  Fields(std::vector<Token> toks, size_t at, uint16_t type)
      : toks_(std::move(toks)), at_(at), type_(type) {}

  bool Empty() const { return at_ >= toks_.size(); }
  size_t Left() const { return toks_.size() - at_; }
  Result<Token> Next() {
    if (Empty()) return Err(Bad(fmt::format("{} record misses data", TypeToString(type_))));
    return toks_[at_++];
  }
  template <class T>
  Result<T> Number() {
    QUARL_ASSIGN_OR_RETURN(auto t, Next());
    auto v = ParseNumber<T>(t.text);
    if (!v)
      return Err(Bad(
          fmt::format("bad number {} in {} record", strings::Quote(t.text), TypeToString(type_))));
    return *v;
  }
  Result<std::string> Name() {
    QUARL_ASSIGN_OR_RETURN(auto t, Next());
    return ZoneName(t.text);
  }
  Error Done() const {
    if (!Empty())
      return Bad(fmt::format("extra data {} in {} record", strings::Quote(toks_[at_].text),
                             TypeToString(type_)));
    return {};
  }

 private:
  std::vector<Token> toks_;
  size_t at_;
  uint16_t type_;
};

template <size_t N>
Result<std::array<uint8_t, N>> ParseIP(std::string_view s) {
  std::array<uint8_t, N> ip{};
  // inet_pton needs a NUL-terminated string, which a string_view does not promise.
  std::string z(s);
  if (inet_pton(N == 4 ? AF_INET : AF_INET6, z.c_str(), ip.data()) != 1) {
    return Err(Bad(fmt::format("bad IP{} address {}", N == 4 ? "v4" : "v6", strings::Quote(s))));
  }
  return ip;
}

// Builds the wire bytes of one SvcParam from text whose escapes are still in place. has_value
// tells "key" from "key=", which raw alone cannot since it is empty for both.
Result<std::vector<uint8_t>> SvcValue(uint16_t key, const std::string& raw, bool has_value) {
  std::vector<uint8_t> v;
  auto need_value = [&]() -> Error {
    if (!has_value || raw.empty()) {
      return Bad(fmt::format("SvcParam {} needs a value", NameOf(key, kSvcKeys, "key")));
    }
    return {};
  };
  switch (key) {
    case kSvcMandatory: {
      if (auto err = need_value()) return Err(err);
      for (const auto& item : SplitList(raw)) {
        auto k = LookUp(item, kSvcKeys, "key");
        if (!k) return Err(Bad(fmt::format("bad key {} in mandatory", strings::Quote(item))));
        v.push_back(static_cast<uint8_t>(*k >> 8));
        v.push_back(static_cast<uint8_t>(*k));
      }
      return v;
    }
    case kSvcAlpn: {
      if (auto err = need_value()) return Err(err);
      // The list is split before unescaping, so an escaped comma stays inside its id. The text
      // a\,b,h2 gives the bytes 03 61 2c 62 02 68 32.
      for (const auto& item : SplitList(raw)) {
        QUARL_ASSIGN_OR_RETURN(auto id, Unescape(item));
        // The length goes into a single byte, hence the limit of 255. An empty id would also be
        // one that SvcParamText does not accept.
        if (id.empty() || id.size() > 255) return Err(Bad("bad alpn value"));
        v.push_back(static_cast<uint8_t>(id.size()));
        v.insert(v.end(), id.begin(), id.end());
      }
      return v;
    }
    case kSvcNoDefaultAlpn:
      // Even "no-default-alpn=" with nothing after the sign is refused.
      if (has_value) return Err(Bad("no-default-alpn takes no value"));
      return v;
    case kSvcPort: {
      if (auto err = need_value()) return Err(err);
      auto port = ParseNumber<uint16_t>(raw);
      if (!port) return Err(Bad(fmt::format("bad port {}", strings::Quote(raw))));
      // High byte first: 443 becomes 01 bb.
      v = {static_cast<uint8_t>(*port >> 8), static_cast<uint8_t>(*port)};
      return v;
    }
    case kSvcIPv4Hint:
    case kSvcIPv6Hint: {
      if (auto err = need_value()) return Err(err);
      for (const auto& item : SplitList(raw)) {
        if (key == kSvcIPv4Hint) {
          QUARL_ASSIGN_OR_RETURN(auto ip, ParseIP<4>(item));
          v.insert(v.end(), ip.begin(), ip.end());
        } else {
          QUARL_ASSIGN_OR_RETURN(auto ip, ParseIP<16>(item));
          v.insert(v.end(), ip.begin(), ip.end());
        }
      }
      return v;
    }
    case kSvcECH: {
      if (auto err = need_value()) return Err(err);
      auto b = UnBase64(raw);
      if (!b) return Err(Bad("bad base64 in ech"));
      return *b;
    }
    default: {
      if (!has_value) return v;
      QUARL_ASSIGN_OR_RETURN(auto b, Unescape(raw));
      v.assign(b.begin(), b.end());
      return v;
    }
  }
}

Result<RData> ParseSVCB(Fields& f) {
  SVCB d;
  QUARL_ASSIGN_OR_RETURN(d.priority, f.Number<uint16_t>());
  QUARL_ASSIGN_OR_RETURN(d.target, f.Name());
  while (!f.Empty()) {
    QUARL_ASSIGN_OR_RETURN(auto t, f.Next());
    // Only the first "=" separates key from value, so base64 padding at the end of an ech value
    // stays in the value.
    auto eq = t.text.find('=');
    std::string key_text = t.text.substr(0, eq);
    bool has_value = eq != std::string::npos;
    std::string raw = has_value ? t.text.substr(eq + 1) : "";
    auto key = LookUp(key_text, kSvcKeys, "key");
    if (!key) return Err(Bad(fmt::format("unknown SvcParam key {}", strings::Quote(key_text))));
    // "keyNNNNN" is the generic form, its value taken as bytes even for a key with a syntax of
    // its own.
    bool generic = key_text.size() > 3 && EqualNoCase(key_text.substr(0, 3), "key");
    // The number 65534 only steers SvcValue to its default branch; the parameter is stored under
    // its real key. So key3=\001\187 and port=443 both give key 3 with the bytes 01 bb.
    QUARL_ASSIGN_OR_RETURN(auto value, SvcValue(generic ? uint16_t{65534} : *key, raw, has_value));
    // The length of a value is a 16-bit field on the wire.
    if (value.size() > 0xFFFF) return Err(Bad("SvcParam value too long"));
    d.params.push_back(SvcParam{*key, std::move(value)});
  }
  // SvcParams go on the wire in increasing key order, while text may list them freely. Sorting
  // also puts equal keys side by side, which the duplicate check below relies on, including a key
  // given once by name and once as "keyN".
  std::stable_sort(d.params.begin(), d.params.end(),
                   [](const SvcParam& a, const SvcParam& b) { return a.key < b.key; });
  for (size_t i = 1; i < d.params.size(); ++i) {
    if (d.params[i].key == d.params[i - 1].key) {
      return Err(
          Bad(fmt::format("SvcParam {} given twice", NameOf(d.params[i].key, kSvcKeys, "key"))));
    }
  }
  return RData(std::move(d));
}

// The generic "\# <length> <hex>..." data.
Result<std::vector<uint8_t>> ParseGeneric(Fields& f) {
  QUARL_ASSIGN_OR_RETURN(auto len, f.Number<uint16_t>());
  std::string hex;
  while (!f.Empty()) hex += f.Next()->text;
  // The hex may be split over several tokens and is joined first: "4 0a00 0001" gives 0a 00 00 01.
  // This check also makes the length even, so the loop below can read two characters at a time
  // without passing the end.
  if (hex.size() != size_t{len} * 2) return Err(Bad("generic record data length does not match"));
  std::vector<uint8_t> out;
  for (size_t i = 0; i < hex.size(); i += 2) {
    uint8_t b = 0;
    auto [p, ec] = std::from_chars(hex.data() + i, hex.data() + i + 2, b, 16);
    // std::from_chars stops quietly at the first bad character, so "1g" gives 1 without an error.
    // Only the end pointer shows that a digit was missing.
    if (ec != std::errc() || p != hex.data() + i + 2) {
      return Err(Bad("bad hex in generic record data"));
    }
    out.push_back(b);
  }
  return out;
}

// Reads the fields in the order of the type's text form. The cases for fixed fields do not look
// for leftovers; ParseRR calls Done afterwards for that.
Result<RData> ParseData(uint16_t type, Fields& f) {
  switch (type) {
    case kTypeA: {
      QUARL_ASSIGN_OR_RETURN(auto t, f.Next());
      QUARL_ASSIGN_OR_RETURN(auto ip, ParseIP<4>(t.text));
      return RData(A{ip});
    }
    case kTypeAAAA: {
      QUARL_ASSIGN_OR_RETURN(auto t, f.Next());
      QUARL_ASSIGN_OR_RETURN(auto ip, ParseIP<16>(t.text));
      return RData(AAAA{ip});
    }
    case kTypeCNAME: {
      QUARL_ASSIGN_OR_RETURN(auto n, f.Name());
      return RData(CNAME{std::move(n)});
    }
    case kTypeNS: {
      QUARL_ASSIGN_OR_RETURN(auto n, f.Name());
      return RData(NS{std::move(n)});
    }
    case kTypePTR: {
      QUARL_ASSIGN_OR_RETURN(auto n, f.Name());
      return RData(PTR{std::move(n)});
    }
    case kTypeMX: {
      MX d;
      QUARL_ASSIGN_OR_RETURN(d.preference, f.Number<uint16_t>());
      QUARL_ASSIGN_OR_RETURN(d.exchange, f.Name());
      return RData(std::move(d));
    }
    case kTypeTXT: {
      TXT d;
      if (f.Empty()) return Err(Bad("TXT record misses data"));
      while (!f.Empty()) {
        QUARL_ASSIGN_OR_RETURN(auto t, f.Next());
        QUARL_ASSIGN_OR_RETURN(auto s, Unescape(t.text));
        // Each string is stored behind a one-byte length. The limit applies after unescaping, so
        // "\065" counts as one byte.
        if (s.size() > 255) return Err(Bad("TXT string longer than 255 bytes"));
        d.txt.push_back(std::move(s));
      }
      return RData(std::move(d));
    }
    case kTypeSOA: {
      SOA d;
      QUARL_ASSIGN_OR_RETURN(d.ns, f.Name());
      QUARL_ASSIGN_OR_RETURN(d.mbox, f.Name());
      // Serial and timers are plain 32-bit decimals; forms with a unit such as "1h" fail in
      // Number.
      QUARL_ASSIGN_OR_RETURN(d.serial, f.Number<uint32_t>());
      QUARL_ASSIGN_OR_RETURN(d.refresh, f.Number<uint32_t>());
      QUARL_ASSIGN_OR_RETURN(d.retry, f.Number<uint32_t>());
      QUARL_ASSIGN_OR_RETURN(d.expire, f.Number<uint32_t>());
      QUARL_ASSIGN_OR_RETURN(d.minttl, f.Number<uint32_t>());
      return RData(std::move(d));
    }
    case kTypeSRV: {
      SRV d;
      QUARL_ASSIGN_OR_RETURN(d.priority, f.Number<uint16_t>());
      QUARL_ASSIGN_OR_RETURN(d.weight, f.Number<uint16_t>());
      QUARL_ASSIGN_OR_RETURN(d.port, f.Number<uint16_t>());
      QUARL_ASSIGN_OR_RETURN(d.target, f.Name());
      return RData(std::move(d));
    }
    case kTypeSVCB:
    case kTypeHTTPS:
      return ParseSVCB(f);
    default:
      return Err(Bad(fmt::format("type {} has no zone-file form here; use \\# <length> <hex>",
                                 TypeToString(type))));
  }
}

}  // namespace

std::string TypeToString(uint16_t type) { return NameOf(type, kTypes, "TYPE"); }
std::string ClassToString(uint16_t klass) { return NameOf(klass, kClasses, "CLASS"); }
// The bound is the table size, so a name appended to kRcodes is picked up without a change here.
std::string RcodeToString(uint8_t rcode) {
  if (rcode < std::size(kRcodes)) return kRcodes[rcode];
  return fmt::format("RCODE{}", rcode);
}

std::string Question::String() const {
  return fmt::format("{}\t{}\t{}", name, ClassToString(qclass), TypeToString(type));
}

// Tab-separated in the order name, TTL, class, type, data, which is an order ParseRR also reads.
std::string RR::String() const {
  return fmt::format("{}\t{}\t{}\t{}\t{}", name, ttl, ClassToString(rrclass), TypeToString(type),
                     DataText(*this));
}

std::string ToString(const Message& msg) {
  const Header& h = msg.header;
  // Opcodes beyond the table print as OPCODE and the number, so the lookup never runs past its
  // end.
  std::string out = fmt::format(";; opcode: {}, status: {}, id: {}\n;; flags:",
                                h.opcode < std::size(kOpcodes) ? std::string(kOpcodes[h.opcode])
                                                               : fmt::format("OPCODE{}", h.opcode),
                                RcodeToString(h.rcode), h.id);
  const std::pair<bool, const char*> flags[] = {
      {h.response, "qr"},           {h.authoritative, "aa"},       {h.truncated, "tc"},
      {h.recursion_desired, "rd"},  {h.recursion_available, "ra"}, {h.zero, "z"},
      {h.authenticated_data, "ad"}, {h.checking_disabled, "cd"}};
  for (const auto& [on, name] : flags) {
    if (on) out += fmt::format(" {}", name);
  }
  // The counts come from the vectors in the message and not from counters in a header.
  out +=
      fmt::format("; QUERY: {}, ANSWER: {}, AUTHORITY: {}, ADDITIONAL: {}\n", msg.questions.size(),
                  msg.answers.size(), msg.authorities.size(), msg.additionals.size());
  if (!msg.questions.empty()) {
    out += "\n;; QUESTION SECTION:\n";
    // Questions get a leading ";" so that they look like comments and not like records.
    for (const auto& q : msg.questions) out += ";" + q.String() + "\n";
  }
  // Holds pointers so the record lists are not copied. Empty sections get no heading.
  const std::pair<const std::vector<RR>*, const char*> sections[] = {
      {&msg.answers, "ANSWER"}, {&msg.authorities, "AUTHORITY"}, {&msg.additionals, "ADDITIONAL"}};
  for (const auto& [rrs, name] : sections) {
    if (rrs->empty()) continue;
    out += fmt::format("\n;; {} SECTION:\n", name);
    for (const auto& rr : *rrs) out += rr.String() + "\n";
  }
  return out;
}

// Parses at most one record. Blank or comment-only text is a success with an empty optional, so
// callers must check both the Result and the optional inside it.
Result<std::optional<RR>> ParseRR(std::string_view text) {
  QUARL_ASSIGN_OR_RETURN(auto toks, Tokenize(text));
  if (toks.empty()) return std::optional<RR>();
  // Names that really begin with a dollar sign can be written "\$", since the token then starts
  // with the backslash.
  if (!toks[0].text.empty() && toks[0].text[0] == '$') {
    return Err(
        Bad(fmt::format("zone-file directive {} is not a record", strings::Quote(toks[0].text))));
  }
  RR rr;
  // Used when the text gives no TTL.
  rr.ttl = 3600;
  QUARL_ASSIGN_OR_RETURN(rr.name, ZoneName(toks[0].text));
  size_t at = 1;
  bool have_ttl = false;
  bool have_class = false;
  std::optional<uint16_t> type;
  while (at < toks.size() && !type) {
    const std::string& t = toks[at++].text;
    // A leading digit settles that this is the TTL, so "1h" is reported as a bad TTL and not as an
    // unknown type. A second number falls through to the type lookup and fails there.
    if (!have_ttl && !t.empty() && std::isdigit(static_cast<unsigned char>(t[0]))) {
      auto ttl = ParseNumber<uint32_t>(t);
      if (!ttl) return Err(Bad(fmt::format("bad TTL {}", strings::Quote(t))));
      rr.ttl = *ttl;
      have_ttl = true;
    } else if (auto c = !have_class ? LookUp(t, kClasses, "CLASS") : std::nullopt) {
      rr.rrclass = *c;
      have_class = true;
    } else if (auto ty = LookUp(t, kTypes, "TYPE")) {
      type = ty;
    } else {
      return Err(Bad(fmt::format("unknown record type {}", strings::Quote(t))));
    }
  }
  if (!type) return Err(Bad("zone-file record has no type"));
  rr.type = *type;
  // Takes over the tokens, so toks must not be used after this line.
  Fields f(std::move(toks), at, rr.type);
  if (rr.type == kTypeOPT) return Err(Bad("OPT is not a zone-file record"));
  if (!f.Empty() && [&] {
        // Looks ahead on a copy, so that f still stands at the first data token if this is not the
        // generic form. A quoted "\#" is ordinary string data.
        Fields peek = f;
        auto t = peek.Next();
        return t && !t->quoted && t->text == "\\#";
      }()) {
    (void)f.Next();
    QUARL_ASSIGN_OR_RETURN(auto bytes, ParseGeneric(f));
    // Generic bytes go through the wire decoder for the type, so a known type need not end up as
    // Raw. Done is not needed on this path, as ParseGeneric consumes every remaining token.
    QUARL_ASSIGN_OR_RETURN(rr.data, UnpackRData(rr.type, bytes));
    return std::optional<RR>(std::move(rr));
  }
  QUARL_ASSIGN_OR_RETURN(rr.data, ParseData(rr.type, f));
  if (auto err = f.Done()) return Err(err);
  return std::optional<RR>(std::move(rr));
}

}  // namespace quarl::dnsmsg
