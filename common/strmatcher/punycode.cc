/*
 * Converts domain names to ASCII label by label: ASCII labels are copied, the others are decoded
 * from UTF-8 and then Punycode-encoded. Decoding cannot fail, because bad bytes become replacement
 * characters, so errors come only from the label size limit and the encoder's overflow checks. The
 * encoder appends to the caller's string, which lets the prefix be written first; after an error
 * that string holds partial output.
 */
#include "common/strmatcher/punycode.h"

namespace quarl::strmatcher::detail {
namespace {

constexpr std::uint32_t kBase = 36, kTmin = 1, kTmax = 26, kSkew = 38, kDamp = 700;
constexpr std::uint32_t kInitialBias = 72, kInitialN = 0x80;
constexpr std::uint32_t kMaxInt = 0xffffffffu;
// Labels are at most 63 bytes in their ASCII form; this leaves ample room for unusual input.
constexpr std::size_t kMaxLabelBytes = 1024;

char EncodeDigit(std::uint32_t d) {
  // 0..25 -> "a".."z", 26..35 -> "0".."9"
  return static_cast<char>(d < 26 ? 'a' + d : '0' + (d - 26));
}

// Derives the next bias from the delta just written, so that deltas of similar size take few
// digits. The loop brings delta down to at most 35 * 26 / 2 = 455. num_points is the count of code
// points handled so far, including the current one, so it is never zero.
std::uint32_t Adapt(std::uint32_t delta, std::uint32_t num_points, bool first_time) {
  delta = first_time ? delta / kDamp : delta / 2;
  delta += delta / num_points;
  std::uint32_t k = 0;
  while (delta > ((kBase - kTmin) * kTmax) / 2) {
    delta /= kBase - kTmin;
    k += kBase;
  }
  return k + (kBase - kTmin + 1) * delta / (delta + kSkew);
}

Error Overflow() { return errors::New("idna: invalid label"); }

}  // namespace

Error PunycodeEncode(std::u32string_view input, std::string& out) {
  std::uint32_t n = kInitialN, delta = 0, bias = kInitialBias;
  std::uint32_t basic = 0;
  for (char32_t c : input) {
    if (c < 0x80) {
      out.push_back(static_cast<char>(c));
      ++basic;
    }
  }
  if (input.size() > kMaxInt) return Overflow();
  const auto total = static_cast<std::uint32_t>(input.size());
  std::uint32_t h = basic;
  // The delimiter follows the basic characters even when nothing else comes after it, so pure
  // ASCII input gains a trailing hyphen.
  if (basic > 0) out.push_back('-');
  while (h < total) {
    std::uint32_t m = kMaxInt;
    for (char32_t c : input) {
      if (c >= n && c < m) m = c;
    }
    // Dividing the remaining room tests for overflow before the multiplication below could wrap.
    if (m - n > (kMaxInt - delta) / (h + 1)) return Overflow();
    delta += (m - n) * (h + 1);
    n = m;
    for (char32_t c : input) {
      if (c < n) {
        if (++delta == 0) return Overflow();
      }
      if (c == n) {
        // Writes delta as a variable-length number. For "bücher" delta is 124 * 6 + 1 = 745: the
        // digits are 10, 21 and 0, written "kva", which gives "bcher-kva".
        std::uint32_t q = delta;
        for (std::uint32_t k = kBase;; k += kBase) {
          const std::uint32_t t = k <= bias ? kTmin : (k >= bias + kTmax ? kTmax : k - bias);
          if (q < t) break;
          out.push_back(EncodeDigit(t + (q - t) % (kBase - t)));
          q = (q - t) / (kBase - t);
        }
        out.push_back(EncodeDigit(q));
        bias = Adapt(delta, h + 1, h == basic);
        delta = 0;
        ++h;
      }
    }
    ++delta;
    ++n;
  }
  return {};
}

void DecodeUtf8(std::string_view s, std::u32string& out) {
  const auto* p = reinterpret_cast<const unsigned char*>(s.data());
  const std::size_t n = s.size();
  std::size_t i = 0;
  while (i < n) {
    const unsigned char c = p[i];
    if (c < 0x80) {
      out.push_back(c);
      ++i;
      continue;
    }
    std::size_t len = 0;
    char32_t cp = 0;
    unsigned char lo = 0x80, hi = 0xBF;
    // Stray continuation bytes and the leads C0, C1 and F5 upwards fit no branch, leave len at 0
    // and are rejected below.
    if (c >= 0xC2 && c <= 0xDF) {
      len = 2;
      cp = c & 0x1F;
    } else if (c >= 0xE0 && c <= 0xEF) {
      len = 3;
      cp = c & 0x0F;
      if (c == 0xE0) lo = 0xA0;  // no overlong forms
      if (c == 0xED) hi = 0x9F;  // no surrogates
    } else if (c >= 0xF0 && c <= 0xF4) {
      len = 4;
      cp = c & 0x07;
      if (c == 0xF0) lo = 0x90;
      if (c == 0xF4) hi = 0x8F;  // nothing above U+10FFFF
    }
    bool ok = len != 0 && i + len <= n;
    for (std::size_t k = 1; ok && k < len; ++k) {
      const unsigned char b = p[i + k];
      if (b < (k == 1 ? lo : 0x80) || b > (k == 1 ? hi : 0xBF)) ok = false;
      cp = (cp << 6) | (b & 0x3F);
    }
    if (!ok) {
      out.push_back(0xFFFD);
      // Only one byte is skipped, so the rest of a broken sequence is examined again: ED A0 80
      // yields three replacement characters.
      ++i;
      continue;
    }
    out.push_back(cp);
    i += len;
  }
}

Error ToAsciiPunycode(std::string_view in, std::string& out) {
  out.clear();
  out.reserve(in.size() + 16);
  std::u32string cps;
  std::size_t start = 0;
  while (true) {
    const std::size_t dot = in.find('.', start);
    const std::string_view label =
        in.substr(start, dot == std::string_view::npos ? std::string_view::npos : dot - start);
    bool ascii = true;
    for (unsigned char c : label) {
      if (c >= 0x80) {
        ascii = false;
        break;
      }
    }
    if (ascii) {
      out.append(label);
    } else if (label.size() > kMaxLabelBytes) {
      // Encoding is quadratic in the label's length; no real name comes near this.
      return Overflow();
    } else {
      cps.clear();
      DecodeUtf8(label, cps);
      out.append("xn--");
      if (Error e = PunycodeEncode(cps, out)) return e;
    }
    // Testing for the end after the label is handled keeps empty labels: "a." gives "a", the dot
    // and an empty last label.
    if (dot == std::string_view::npos) break;
    out.push_back('.');
    start = dot + 1;
  }
  return {};
}

}  // namespace quarl::strmatcher::detail
