#include "common/protocol/http/http.h"

#include "common/strings/strings.h"

#include <array>
#include <charconv>
#include <cstdint>

#include <fmt/format.h>

namespace quarl::http {
namespace {

const Error& ErrNotHTTPMethod() {
  static const Error e = errors::New("not an HTTP method");
  return e;
}

char Lower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

bool EqualFoldPrefix(std::string_view data, std::string_view lower_prefix) {
  for (size_t i = 0; i < lower_prefix.size(); ++i) {
    if (Lower(data[i]) != lower_prefix[i]) return false;
  }
  return true;
}

// Whether the split of `value` into host and port would fail only for want of a port; such a value
// is a host alone.
bool MissingPort(std::string_view value) {
  if (!value.empty() && value.front() == '[') {
    size_t end = value.find(']');
    if (end == std::string_view::npos) return false;  // a missing "]" is an error of its own
    return end + 1 == value.size() || (value[end + 1] != ':' && value[end + 1] != ']');
  }
  return value.find(':') == std::string_view::npos;
}

// Underscores stand only between digits, or between a base prefix and a digit: "8_0", "0x_50";
// never first, last or doubled.
bool UnderscoresOK(std::string_view s) {
  char saw = '^';  // '^' start, '0' digit or prefix, '_' underscore, '!' anything else
  size_t i = 0;
  bool hex = false;
  if (s.size() >= 2 && s[0] == '0' &&
      (Lower(s[1]) == 'b' || Lower(s[1]) == 'o' || Lower(s[1]) == 'x')) {
    i = 2;
    saw = '0';
    hex = Lower(s[1]) == 'x';
  }
  for (; i < s.size(); ++i) {
    const char c = Lower(s[i]);
    if ((c >= '0' && c <= '9') || (hex && c >= 'a' && c <= 'f')) {
      saw = '0';
      continue;
    }
    if (c == '_') {
      if (saw != '0') return false;
      saw = '_';
      continue;
    }
    if (saw == '_') return false;
    saw = '!';
  }
  return saw != '_';
}

Result<net::Port> ParsePort(std::string_view text) {
  auto fail = [&] { return Err(errors::New(fmt::format("invalid port range: {}", text))); };
  if (!UnderscoresOK(text)) return fail();
  int base = 10;
  std::string_view digits = text;
  if (text.size() >= 2 && text[0] == '0') {
    switch (Lower(text[1])) {
      case 'x':
        base = 16;
        digits.remove_prefix(2);
        break;
      case 'o':
        base = 8;
        digits.remove_prefix(2);
        break;
      case 'b':
        base = 2;
        digits.remove_prefix(2);
        break;
      default:
        base = 8;
        digits.remove_prefix(1);
        break;
    }
  }
  // The base comes from the text as written; the underscores go only now.
  std::string plain;
  for (char c : digits) {
    if (c != '_') plain.push_back(c);
  }
  digits = plain;
  if (digits.empty()) return fail();
  // from_chars would take a sign or, for base 16, nothing odd; still, refuse all but digits.
  uint32_t v = 0;
  auto [p, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), v, base);
  if (ec != std::errc() || p != digits.data() + digits.size() || digits.front() == '-' ||
      digits.front() == '+' || v > 0xffff) {
    return fail();
  }
  return net::Port(static_cast<uint16_t>(v));
}

}  // namespace

Result<net::Destination> ParseHost(std::string_view value, net::Port default_port) {
  std::string_view host = value;
  net::Port port = default_port;
  if (!MissingPort(value)) {
    QUARL_ASSIGN_OR_RETURN(auto split, net::SplitHostPort(value));
    host = split.first;
    if (!split.second.empty()) {
      QUARL_ASSIGN_OR_RETURN(port, ParsePort(split.second));
    }
  }
  return net::TCPDestination(net::ParseAddress(host), port);
}

Result<SniffHeader> SniffHTTP1Host(std::span<const std::byte> b) {
  std::string_view data(reinterpret_cast<const char*>(b.data()), b.size());

  static constexpr std::array<std::string_view, 9> kMethods = {
      "get", "post", "head", "put", "delete", "options", "connect", "patch", "trace"};
  bool is_method = false;
  for (auto m : kMethods) {
    // Too short for this method says nothing yet, even when a later, shorter one could not match.
    if (data.size() < m.size()) return Err(protocol::ErrNoClue());
    if (EqualFoldPrefix(data, m)) {
      is_method = true;
      break;
    }
  }
  if (!is_method) return Err(ErrNotHTTPMethod());

  SniffHeader h;
  bool found = false;
  size_t nl = data.find('\n');
  // The request line is skipped; the head ends at an empty line. A line ending in "\r" is not
  // empty, so the scan runs past a CRLF head's end into the body, and a later Host line there
  // still counts.
  while (nl != std::string_view::npos) {
    size_t start = nl + 1;
    nl = data.find('\n', start);
    std::string_view line =
        data.substr(start, nl == std::string_view::npos ? std::string_view::npos : nl - start);
    if (line.empty()) break;
    // The name before the first ":" is "host" exactly when the line starts "host:", any case.
    if (line.size() < 5 || line[4] != ':' || !EqualFoldPrefix(line, "host")) continue;
    std::string value(strings::TrimASCIISpace(line.substr(5)));
    for (auto& c : value) c = Lower(c);
    QUARL_ASSIGN_OR_RETURN(auto dest, ParseHost(value, net::Port(80)));
    h.host.clear();
    if (dest.address.IsIPv6()) {
      // Without the brackets of the address text.
      auto text = dest.address.String();
      h.host.assign(text, 1, text.size() - 2);
    } else {
      dest.address.AppendTo(h.host);
    }
    found = !h.host.empty();
  }
  if (!found) return Err(protocol::ErrNoClue());
  return h;
}

bool ProtocolNameMatches(std::string_view condition, std::string_view sniffed) {
  auto is_http1 = [](std::string_view name) { return name == "http" || name == "http1"; };
  return condition == sniffed || (is_http1(condition) && is_http1(sniffed));
}

}  // namespace quarl::http
