#include "ui/common/utils.h"

#include "common/rand/rand.h"
#include "ui/common/validators.h"

#include <fmt/format.h>

#include <array>
#include <charconv>
#include <optional>

namespace corvane::common {

quarl::Result<std::string> decodeBase64(std::string_view text) {
  auto value = [](char c) -> int {
    if (c >= 'A' && c <= 'Z') return c - 'A';
    if (c >= 'a' && c <= 'z') return c - 'a' + 26;
    if (c >= '0' && c <= '9') return c - '0' + 52;
    if (c == '+' || c == '-') return 62;
    if (c == '/' || c == '_') return 63;
    return -1;
  };
  // Padding already present counts towards the full groups; what is missing is assumed.
  size_t data_len = text.size();
  while (data_len > 0 && text[data_len - 1] == '=') --data_len;
  const size_t padding = text.size() - data_len;
  const size_t padded_len = (text.size() + 3) / 4 * 4;
  if (data_len % 4 == 1 || padding > 2 || padded_len - data_len > 2) {
    return quarl::Err(quarl::errors::New("invalid base64: bad length"));
  }
  std::string out;
  out.reserve(data_len * 3 / 4);
  uint32_t acc = 0;
  int bits = 0;
  for (size_t i = 0; i < data_len; ++i) {
    const int v = value(text[i]);
    if (v < 0) {
      return quarl::Err(quarl::errors::New(fmt::format("invalid base64 character at {}", i)));
    }
    acc = (acc << 6) | static_cast<uint32_t>(v);
    bits += 6;
    if (bits >= 8) {
      bits -= 8;
      out.push_back(static_cast<char>((acc >> bits) & 0xFF));
    }
  }
  return out;
}

std::string generateRealisticDomain() {
  static constexpr std::string_view kPrefixes[] = {
      "my",   "the",  "get",  "go",    "find", "search", "buy",  "shop",
      "best", "top",  "new",  "free",  "pro",  "online", "web",  "net",
      "tech", "info", "data", "cloud", "app",  "dev",    "code", "soft"};
  static constexpr std::string_view kSuffixes[] = {
      "hub",  "zone",   "spot",   "place",   "space", "site", "store",
      "shop", "market", "center", "point",   "base",  "lab",  "pro",
      "plus", "max",    "prime",  "premium", "elite", "pro",  "expert"};
  const auto r = quarl::rand::Intn(3);
  const std::string_view prefix = kPrefixes[quarl::rand::Intn(std::size(kPrefixes))];
  if (r == 2) return fmt::format("{}{}.com", prefix, quarl::rand::Intn(999));
  const std::string_view suffix = kSuffixes[quarl::rand::Intn(std::size(kSuffixes))];
  return fmt::format("{}{}{}.com", prefix, r == 0 ? "-" : "", suffix);
}

std::string getRootDomain(std::string_view domain) {
  const size_t last = domain.rfind('.');
  if (last == std::string_view::npos || last == 0) return std::string(domain);
  const size_t second = domain.rfind('.', last - 1);
  if (second == std::string_view::npos) return std::string(domain);
  return std::string(domain.substr(second + 1));
}

bool validEmail(std::string_view text) {
  // Neither side of the pattern admits "@", so the text splits at its only "@"; the domain side
  // then ends in "." and two letters or more after its last dot, with something before that dot.
  const size_t at = text.find('@');
  if (at == std::string_view::npos || at == 0) return false;
  const std::string_view local = text.substr(0, at);
  const std::string_view domain = text.substr(at + 1);
  auto alnum = [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
  };
  for (char c : local) {
    if (!alnum(c) && c != '.' && c != '_' && c != '%' && c != '+' && c != '-') return false;
  }
  for (char c : domain) {
    if (!alnum(c) && c != '.' && c != '-') return false;
  }
  const size_t dot = domain.rfind('.');
  if (dot == std::string_view::npos || dot == 0 || domain.size() - dot - 1 < 2) return false;
  for (char c : domain.substr(dot + 1)) {
    if (!((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'))) return false;
  }
  return true;
}

std::string getUserCountryFromLocale(const l10n::LocaleId& locale) {
  if (locale.country.empty()) return "Unknown";
  static constexpr std::pair<std::string_view, std::string_view> kWithdrawn[] = {
      {"BU", "MM"}, {"DD", "DE"}, {"FX", "FR"}, {"TP", "TL"}, {"YD", "YE"}, {"ZR", "CD"}};
  for (const auto& [old_code, code] : kWithdrawn) {
    if (locale.country == old_code) return std::string(code);
  }
  return locale.country;
}

std::vector<int> generateUniqueNumbers() {
  std::vector<int> out;
  while (out.size() < 10) {
    const int n = 10000 + static_cast<int>(quarl::rand::Intn(49152 - 10000 + 1));
    if (std::find(out.begin(), out.end(), n) == out.end()) out.push_back(n);
  }
  return out;
}

std::string ViewTypeToString(ViewType v) {
  switch (v) {
    case ViewType::dual:
      return "ViewType.dual";
    case ViewType::tree:
      return "ViewType.tree";
    case ViewType::raw:
      return "ViewType.raw";
  }
  return "ViewType.dual";
}

namespace {
quarl::Result<std::vector<uint64_t>> VersionParts(std::string_view v) {
  std::vector<uint64_t> parts;
  size_t start = 0;
  while (true) {
    const size_t dot = v.find('.', start);
    const std::string_view part =
        v.substr(start, dot == std::string_view::npos ? v.npos : dot - start);
    const auto n = ParseDecimal(part, UINT64_MAX);
    if (!n) {
      return quarl::Err(
          quarl::errors::New(fmt::format("invalid version component \"{}\" in \"{}\"", part, v)));
    }
    parts.push_back(*n);
    if (dot == std::string_view::npos) return parts;
    start = dot + 1;
  }
}
}  // namespace

quarl::Result<bool> versionNewerThan(std::string_view a, std::string_view b) {
  auto pa = VersionParts(a);
  if (!pa) return quarl::Err(pa.error());
  auto pb = VersionParts(b);
  if (!pb) return quarl::Err(pb.error());
  for (size_t i = 0; i < pa->size(); ++i) {
    const uint64_t bi = i < pb->size() ? (*pb)[i] : 0;
    if ((*pa)[i] > bi) return true;
    if ((*pa)[i] < bi) return false;
  }
  return false;
}

quarl::Result<bool> versionNewerThan(std::string_view a) { return versionNewerThan(a, "1.1.1"); }

std::string formatDuration(const l10n::AppLocalizations& l10n, std::chrono::seconds d) {
  using l10n::TextId;
  const int64_t s = d.count();
  const int64_t days = s / 86400, hours = s / 3600, minutes = s / 60;
  if (days >= 1) {
    return fmt::format("{} {} {} {}", days, l10n.Text(TextId::kDays), hours % 24,
                       l10n.Text(TextId::kHours));
  }
  if (hours >= 1) {
    return fmt::format("{} {} {} {}", hours, l10n.Text(TextId::kHours), minutes % 60,
                       l10n.Text(TextId::kMinutes));
  }
  if (minutes >= 1) return fmt::format("{} {}", minutes, l10n.Text(TextId::kMinutes));
  return fmt::format("{} {}", s, l10n.Text(TextId::kSeconds));
}

}  // namespace corvane::common
