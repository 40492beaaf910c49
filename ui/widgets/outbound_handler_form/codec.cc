#include "ui/widgets/outbound_handler_form/codec.h"

#include "ui/common/form_integer.h"

namespace corvane::outbound_handler_form {
namespace {

constexpr char kHexDigits[] = "0123456789abcdef";
constexpr char kUrlAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";

int HexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

int UrlValue(char c) {
  if (c >= 'A' && c <= 'Z') return c - 'A';
  if (c >= 'a' && c <= 'z') return c - 'a' + 26;
  if (c >= '0' && c <= '9') return c - '0' + 52;
  if (c == '-') return 62;
  if (c == '_') return 63;
  return -1;
}

}  // namespace

std::string ToHex(std::string_view bytes) {
  std::string out;
  out.reserve(bytes.size() * 2);
  for (unsigned char b : bytes) {
    out.push_back(kHexDigits[b >> 4]);
    out.push_back(kHexDigits[b & 15]);
  }
  return out;
}

std::optional<std::string> FromHex(std::string_view text) {
  if (text.size() % 2 != 0) return std::nullopt;
  std::string out;
  out.reserve(text.size() / 2);
  for (size_t i = 0; i < text.size(); i += 2) {
    const int hi = HexValue(text[i]);
    const int lo = HexValue(text[i + 1]);
    if (hi < 0 || lo < 0) return std::nullopt;
    out.push_back(static_cast<char>(hi * 16 + lo));
  }
  return out;
}

std::string ToBase64Url(std::string_view bytes) {
  std::string out;
  size_t i = 0;
  auto at = [&](size_t k) { return static_cast<uint32_t>(static_cast<unsigned char>(bytes[k])); };
  for (; i + 3 <= bytes.size(); i += 3) {
    const uint32_t v = at(i) << 16 | at(i + 1) << 8 | at(i + 2);
    for (int s = 18; s >= 0; s -= 6) out.push_back(kUrlAlphabet[(v >> s) & 63]);
  }
  const size_t rest = bytes.size() - i;
  if (rest == 1) {
    const uint32_t v = at(i) << 16;
    out.push_back(kUrlAlphabet[(v >> 18) & 63]);
    out.push_back(kUrlAlphabet[(v >> 12) & 63]);
    out += "==";
  } else if (rest == 2) {
    const uint32_t v = at(i) << 16 | at(i + 1) << 8;
    out.push_back(kUrlAlphabet[(v >> 18) & 63]);
    out.push_back(kUrlAlphabet[(v >> 12) & 63]);
    out.push_back(kUrlAlphabet[(v >> 6) & 63]);
    out.push_back('=');
  }
  return out;
}

quarl::Result<std::string> FromBase64Any(std::string_view text) {
  // Normalise: the standard alphabet's two characters to the URL-safe ones, padding removed and
  // counted again, so "abc", "abc=" and "ab+/" read alike.
  std::string s;
  s.reserve(text.size());
  size_t pad_at = std::string_view::npos;
  for (size_t i = 0; i < text.size(); ++i) {
    char c = text[i];
    if (c == '=') {
      if (pad_at == std::string_view::npos) pad_at = i;
      continue;
    }
    if (pad_at != std::string_view::npos) {
      return quarl::Err(
          quarl::errors::New("illegal base64 data at input byte " + std::to_string(pad_at)));
    }
    if (c == '+') c = '-';
    if (c == '/') c = '_';
    if (UrlValue(c) < 0) {
      return quarl::Err(
          quarl::errors::New("illegal base64 data at input byte " + std::to_string(i)));
    }
    s.push_back(c);
  }
  if (s.size() % 4 == 1) {
    return quarl::Err(
        quarl::errors::New("illegal base64 data at input byte " + std::to_string(s.size() - 1)));
  }
  std::string out;
  uint32_t acc = 0;
  int bits = 0;
  for (char c : s) {
    acc = acc << 6 | static_cast<uint32_t>(UrlValue(c));
    bits += 6;
    if (bits >= 8) {
      bits -= 8;
      out.push_back(static_cast<char>((acc >> bits) & 0xff));
    }
  }
  return out;
}

std::optional<int64_t> IntegerIn(std::string_view text, int64_t min, int64_t max) {
  return common::ParseFormIntegerIn(text, min, max);
}

std::string Trim(std::string_view text) {
  const char* blanks = " \t\n\r\f\v";
  const size_t b = text.find_first_not_of(blanks);
  if (b == std::string_view::npos) return {};
  const size_t e = text.find_last_not_of(blanks);
  return std::string(text.substr(b, e - b + 1));
}

}  // namespace corvane::outbound_handler_form
