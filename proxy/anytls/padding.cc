#include "proxy/anytls/padding.h"

#include <openssl/evp.h>

#include <charconv>

#include "common/rand/rand.h"

namespace quarl::anytls {

namespace {

std::string_view Trim(std::string_view s) {
  const auto space = [](char c) { return c == ' ' || c == '\t' || c == '\r'; };
  while (!s.empty() && space(s.front())) s.remove_prefix(1);
  while (!s.empty() && space(s.back())) s.remove_suffix(1);
  return s;
}

// A decimal number of at most `max`; digits only.
bool ParseNumber(std::string_view s, uint64_t max, uint64_t& out) {
  if (s.empty() || s.size() > 10) return false;
  for (char c : s) {
    if (c < '0' || c > '9') return false;
  }
  uint64_t v = 0;
  std::from_chars(s.data(), s.data() + s.size(), v);
  if (v > max) return false;
  out = v;
  return true;
}

Error Bad(std::string_view why, std::string_view line) {
  return errors::New(fmt::format("bad padding scheme: {}: \"{}\"", why, line));
}

}  // namespace

std::string Md5Hex(std::string_view text) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  EVP_Digest(text.data(), text.size(), digest, &len, EVP_md5(), nullptr);
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  for (unsigned int i = 0; i < len; ++i) {
    out.push_back(kHex[digest[i] >> 4]);
    out.push_back(kHex[digest[i] & 15]);
  }
  return out;
}

const Error& ErrPaddingSchemeTooLarge() {
  static const Error* e = new Error(errors::New("padding scheme past the bound"));
  return *e;
}

Result<std::shared_ptr<const PaddingScheme>> PaddingScheme::Parse(std::string_view text,
                                                                  const PaddingLimits& limits) {
  std::shared_ptr<PaddingScheme> s(new PaddingScheme());
  bool has_stop = false;
  std::string_view rest = text;
  while (!rest.empty()) {
    const size_t nl = rest.find('\n');
    std::string_view line = Trim(rest.substr(0, nl));
    rest = nl == std::string_view::npos ? std::string_view() : rest.substr(nl + 1);
    if (line.empty()) continue;
    const size_t eq = line.find('=');
    if (eq == std::string_view::npos) return Err(Bad("no '='", line));
    const std::string_view key = Trim(line.substr(0, eq));
    const std::string_view value = Trim(line.substr(eq + 1));
    uint64_t n = 0;
    if (key == "stop") {
      if (!ParseNumber(value, UINT32_MAX, n)) return Err(Bad("stop is not a number", line));
      s->stop_ = uint32_t(n);
      has_stop = true;
      if (s->stop_ > limits.max_stop) {
        return Err(errors::Wrap("{}: stop={}, at most {}", ErrPaddingSchemeTooLarge(), s->stop_,
                                limits.max_stop));
      }
      continue;
    }
    if (!ParseNumber(key, UINT32_MAX, n)) return Err(Bad("unknown key", line));
    std::vector<Item> items;
    std::string_view list = value;
    for (;;) {
      const size_t comma = list.find(',');
      const std::string_view part = Trim(list.substr(0, comma));
      if (part == "c") {
        items.push_back({.check = true});
      } else {
        const size_t dash = part.find('-');
        uint64_t lo = 0;
        uint64_t hi = 0;
        if (dash == std::string_view::npos || !ParseNumber(part.substr(0, dash), UINT32_MAX, lo) ||
            !ParseNumber(part.substr(dash + 1), UINT32_MAX, hi)) {
          return Err(Bad("not a range", line));
        }
        if (hi < lo) return Err(Bad("range ends before its start", line));
        if (hi > uint64_t(kMaxPaddingSize)) return Err(Bad("size above 65535", line));
        items.push_back({int32_t(lo), int32_t(hi), false});
      }
      if (items.size() > limits.max_sizes_per_line) {
        return Err(errors::Wrap("{}: more than {} sizes on line {}", ErrPaddingSchemeTooLarge(),
                                limits.max_sizes_per_line, n));
      }
      if (comma == std::string_view::npos) break;
      list.remove_prefix(comma + 1);
    }
    s->lines_[uint32_t(n)] = std::move(items);
  }
  if (!has_stop) return Err(errors::New("bad padding scheme: no stop"));
  s->text_ = std::string(text);
  s->md5_ = Md5Hex(text);
  return std::shared_ptr<const PaddingScheme>(std::move(s));
}

std::shared_ptr<const PaddingScheme> PaddingScheme::Default() {
  static const std::shared_ptr<const PaddingScheme> scheme = *Parse(kDefaultPaddingScheme);
  return scheme;
}

std::vector<int32_t> PaddingScheme::Sizes(uint32_t packet) const {
  std::vector<int32_t> out;
  if (packet >= stop_) return out;
  auto it = lines_.find(packet);
  if (it == lines_.end()) return out;
  out.reserve(it->second.size());
  for (const Item& item : it->second) {
    if (item.check) {
      out.push_back(kCheckMark);
    } else {
      out.push_back(item.min + int32_t(rand::Intn(int64_t(item.max) - item.min + 1)));
    }
  }
  return out;
}

}  // namespace quarl::anytls
