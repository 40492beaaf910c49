#include "transport/http1/base64.h"

#include <fmt/format.h>

namespace quarl::http1 {
namespace {

constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";

int Value(char c) {
  if (c >= 'A' && c <= 'Z') return c - 'A';
  if (c >= 'a' && c <= 'z') return c - 'a' + 26;
  if (c >= '0' && c <= '9') return c - '0' + 52;
  if (c == '-') return 62;
  if (c == '_') return 63;
  return -1;
}

Error Corrupt(size_t at) {
  return errors::New(fmt::format("illegal base64 data at input byte {}", at));
}

}  // namespace

std::string EncodeBase64Url(std::span<const std::byte> data, bool pad) {
  std::string out;
  out.reserve((data.size() + 2) / 3 * 4);
  size_t i = 0;
  for (; i + 3 <= data.size(); i += 3) {
    uint32_t v = (uint32_t(data[i]) << 16) | (uint32_t(data[i + 1]) << 8) | uint32_t(data[i + 2]);
    out += kAlphabet[(v >> 18) & 63];
    out += kAlphabet[(v >> 12) & 63];
    out += kAlphabet[(v >> 6) & 63];
    out += kAlphabet[v & 63];
  }
  size_t rest = data.size() - i;
  if (rest == 1) {
    uint32_t v = uint32_t(data[i]) << 16;
    out += kAlphabet[(v >> 18) & 63];
    out += kAlphabet[(v >> 12) & 63];
    if (pad) out += "==";
  } else if (rest == 2) {
    uint32_t v = (uint32_t(data[i]) << 16) | (uint32_t(data[i + 1]) << 8);
    out += kAlphabet[(v >> 18) & 63];
    out += kAlphabet[(v >> 12) & 63];
    out += kAlphabet[(v >> 6) & 63];
    if (pad) out += '=';
  }
  return out;
}

Result<std::string> DecodeBase64Url(std::string_view text, bool pad) {
  size_t body = text.size();
  if (pad) {
    if (text.size() % 4 != 0) return Err(Corrupt(text.size() - text.size() % 4));
    while (body > 0 && text.size() - body < 2 && text[body - 1] == '=') --body;
  }
  if (body % 4 == 1) return Err(Corrupt(body - 1));
  if (pad && body % 4 != 0 && text.size() - body != 4 - body % 4) return Err(Corrupt(body));
  std::string out;
  out.reserve(body / 4 * 3 + 2);
  uint32_t acc = 0;
  int bits = 0;
  for (size_t i = 0; i < body; ++i) {
    int v = Value(text[i]);
    if (v < 0) return Err(Corrupt(i));
    acc = (acc << 6) | uint32_t(v);
    bits += 6;
    if (bits >= 8) {
      bits -= 8;
      out += static_cast<char>((acc >> bits) & 0xff);
    }
  }
  // The bits left over must be zero, so that every text decodes from one byte string only.
  if (bits > 0 && (acc & ((1u << bits) - 1)) != 0) return Err(Corrupt(body - 1));
  return out;
}

}  // namespace quarl::http1
