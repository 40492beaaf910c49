/*
 * Decides from the first bytes of a cleartext connection whether the peer speaks HTTP/2 at once,
 * asks to upgrade an HTTP/1.1 request, or sent some other request. The preface is tried first,
 * then the bytes are parsed as an HTTP/1 head whose fields fill the request. No state survives a
 * call, so after an empty result the caller passes the same bytes again with more appended.
 */
#include <boost/beast/core/buffers_range.hpp>
#include <boost/beast/http/empty_body.hpp>
#include <boost/beast/http/parser.hpp>

#include <cstring>

#include "common/http2/http2.h"

namespace quarl::http2 {

namespace beast = boost::beast;
namespace bhttp = boost::beast::http;

namespace {

constexpr std::string_view kPreface = "PRI * HTTP/2.0\r\n\r\nSM\r\n\r\n";

char LowerChar(char c) { return c >= 'A' && c <= 'Z' ? char(c - 'A' + 'a') : c; }

std::string Lower(std::string_view s) {
  std::string out(s);
  for (char& c : out) c = LowerChar(c);
  return out;
}

// Whether the comma-separated list `value` holds `token` (without regard to case).
bool HasToken(std::string_view value, std::string_view token) {
  while (!value.empty()) {
    size_t comma = value.find(',');
    std::string_view part = value.substr(0, comma);
    while (!part.empty() && (part.front() == ' ' || part.front() == '\t')) part.remove_prefix(1);
    while (!part.empty() && (part.back() == ' ' || part.back() == '\t')) part.remove_suffix(1);
    // Only the list item is lowered, so the token must already be lowercase. Whole items are
    // compared: "h2c-14" does not match "h2c".
    if (Lower(part) == token) return true;
    if (comma == std::string_view::npos) break;
    value.remove_prefix(comma + 1);
  }
  return false;
}

// base64url without padding (trailing "=" tolerated), as HTTP2-Settings carries it.
std::optional<std::string> DecodeBase64Url(std::string_view in) {
  while (!in.empty() && in.back() == '=') in.remove_suffix(1);
  std::string out;
  uint32_t acc = 0;
  int bits = 0;
  for (char c : in) {
    int v;
    if (c >= 'A' && c <= 'Z') {
      v = c - 'A';
    } else if (c >= 'a' && c <= 'z') {
      v = c - 'a' + 26;
    } else if (c >= '0' && c <= '9') {
      v = c - '0' + 52;
    } else if (c == '-' || c == '+') {
      v = 62;
    } else if (c == '_' || c == '/') {
      v = 63;
    } else {
      return std::nullopt;
    }
    // Bits already emitted may shift out of the top, as at most 12 are pending here. "AAMA" gives
    // the values 0, 0, 12, 0 and so the bytes 0, 3, 0.
    acc = (acc << 6) | uint32_t(v);
    bits += 6;
    if (bits >= 8) {
      bits -= 8;
      out.push_back(char((acc >> bits) & 0xff));
    }
  }
  // Two or three final characters leave 4 or 2 spare bits, which are dropped; a single one leaves
  // 6, too few for a byte.
  if (bits >= 6) return std::nullopt;  // a lone sixth
  return out;
}

// Headers that belong to the HTTP/1.1 connection, not to the request of stream 1.
bool HopByHop(std::string_view lower) {
  // Expects a lowercase name. Host is listed because its value travels as the request's authority.
  return lower == "connection" || lower == "upgrade" || lower == "http2-settings" ||
         lower == "host" || lower == "keep-alive" || lower == "proxy-connection" ||
         lower == "transfer-encoding" || lower == "te";
}

}  // namespace

std::optional<UpgradeHead> ParseUpgradeHead(std::span<const std::byte> data) {
  std::string_view text(reinterpret_cast<const char*>(data.data()), data.size());
  UpgradeHead out;
  // Empty input and a lone "P" must wait, since "P" may still grow into the preface or into POST.
  if (text.size() < kPreface.size() && kPreface.starts_with(text)) return std::nullopt;
  if (text.starts_with(kPreface)) {
    out.kind = UpgradeHead::Kind::kPreface;
    return out;
  }
  bhttp::request_parser<bhttp::empty_body> parser;
  parser.header_limit(uint32_t(kMaxUpgradeHeadBytes));
  // Stops the parser at the end of the head, so that n leaves out whatever follows it.
  parser.eager(false);
  beast::error_code ec;
  size_t n = parser.put(boost::asio::buffer(text.data(), text.size()), ec);
  if (ec == bhttp::error::need_more) {
    if (text.size() >= kMaxUpgradeHeadBytes) {
      out.error = "request head too large";
      return out;
    }
    return std::nullopt;
  }
  if (ec) {
    out.error = ec.message();
    return out;
  }
  if (!parser.is_header_done()) return std::nullopt;
  out.consumed = n;
  const auto& req = parser.get();
  out.kind = UpgradeHead::Kind::kOther;
  auto field = [&](bhttp::field f) -> std::string_view {
    auto it = req.find(f);
    return it == req.end() ? std::string_view() : std::string_view(it->value());
  };
  out.request.method = std::string(req.method_string());
  out.request.scheme = "http";
  out.request.path = std::string(req.target());
  out.request.authority = std::string(field(bhttp::field::host));
  out.head_method = req.method() == bhttp::verb::head;
  size_t settings_count = 0;
  std::string_view settings;
  for (const auto& f : req) {
    std::string name = Lower(std::string_view(f.name_string()));
    if (name == "http2-settings") {
      ++settings_count;
      settings = f.value();
    }
    // Comes after the settings are picked up, because http2-settings is itself skipped here.
    if (HopByHop(name)) continue;
    out.request.headers.push_back(Header{std::move(name), std::string(f.value())});
  }
  // A Content-Length of 0 counts as no body, while chunked coding always counts as one.
  bool has_body = req.chunked() || (req.has_content_length() && parser.content_length() &&
                                    *parser.content_length() > 0);
  // A repeated HTTP2-Settings makes the count 2, and the request then stays an ordinary one.
  bool upgrade = req.version() == 11 && HasToken(field(bhttp::field::upgrade), "h2c") &&
                 HasToken(field(bhttp::field::connection), "upgrade") && settings_count == 1;
  if (!upgrade || has_body) return out;
  auto decoded = DecodeBase64Url(settings);
  // A setting takes six bytes, a 16-bit identifier and a 32-bit value, so eight characters carry
  // one. An empty value passes as no settings.
  if (!decoded || decoded->size() % 6 != 0) {
    out.kind = UpgradeHead::Kind::kBad;
    out.error = "malformed HTTP2-Settings";
    return out;
  }
  out.kind = UpgradeHead::Kind::kUpgrade;
  out.settings = std::move(*decoded);
  return out;
}

}  // namespace quarl::http2
