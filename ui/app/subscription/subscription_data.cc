/*
 * Reads traffic and expiry out of a subscription's free-text description. `parse` picks among
 * three forms: text with the Chinese marker goes to that reader alone, other text to the
 * upload/download header, and to the panel line only if the header does not match. Each reader
 * fills just the fields it finds, so a text in no known form leaves the result at its defaults. A
 * date out of range throws inside; `parse` catches and logs it and keeps the traffic figures
 * already read.
 */
#include "ui/app/subscription/subscription_data.h"

#include "ui/utils/log.h"

#include <re2/re2.h>

#include <cerrno>
#include <charconv>
#include <cstdio>
#include <ctime>
#include <stdexcept>

namespace corvane::subscription {
namespace {

constexpr std::string_view kChineseMarker = "剩余流量";
// The latest instant a date of the description may name (the providers' own clients stop there).
constexpr int64_t kMaxEpochSeconds = 8'640'000'000'000;

std::string TwoDigits(double v) {
  char buf[64];
  std::snprintf(buf, sizeof buf, "%.2f", v);
  return buf;
}

// Drops everything but digits and dots, which is how "11.75GB" becomes 11.75 in `Panel`. A minus
// sign would be lost too, but the texts passed in here have none.
double Number(std::string_view text) {
  std::string digits;
  for (char c : text) {
    if ((c >= '0' && c <= '9') || c == '.') digits.push_back(c);
  }
  return digits.empty() ? 0.0 : std::strtod(digits.c_str(), nullptr);
}

// A decimal text that does not fit reads as 0, as the header's numbers are taken.
int64_t Int64Or0(std::string_view text) {
  int64_t v = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), v);
  if (ec != std::errc() || end != text.data() + text.size()) return 0;
  return v;
}

void Chinese(std::string_view text, SubscriptionData& out) {
  static const RE2 remaining("(?i)剩余流量[：:]\\s*(\\d+(?:\\.\\d+)?)\\s*(GB|MB|KB|TB)");
  static const RE2 expiry("到期[：:]\\s*(?:(不过期)|(\\d{4})年(\\d{1,2})月(\\d{1,2})日)");
  std::string number, unit;
  if (RE2::PartialMatch(text, remaining, &number, &unit)) out.remaining = number + unit;
  std::string never, year, month, day;
  if (RE2::PartialMatch(text, expiry, &never, &year, &month, &day)) {
    // Groups of the alternative that did not match come back empty, so a filled `never` means the
    // wording for no expiry was found.
    out.expiry = !never.empty() ? noExpirationDate()
                                : LocalMidnight(Int64Or0(year), Int64Or0(month), Int64Or0(day));
  }
}

bool Header(std::string_view text, SubscriptionData& out) {
  static const RE2 header(
      "(?i)upload\\s*=\\s*(\\d+)\\s*;\\s*download\\s*=\\s*(\\d+)\\s*;\\s*total\\s*=\\s*(\\d+)"
      "\\s*;\\s*expire\\s*=\\s*(\\d+)");
  std::string up, down, total, expire;
  // All four fields are needed, in this order; without `expire`, for instance, the text goes on to
  // `Panel`.
  if (!RE2::PartialMatch(text, header, &up, &down, &total, &expire)) return false;
  const int64_t t = Int64Or0(total);
  // Providers overstate nothing on purpose, but a wrong header must not be undefined behaviour:
  // the arithmetic wraps like the 64-bit integers the numbers are read as.
  const uint64_t used = static_cast<uint64_t>(Int64Or0(up)) + static_cast<uint64_t>(Int64Or0(down));
  out.total = formatBytes(t);
  // With upload 1073741824, download 2147483648 and total 107374182400, 104152956928 bytes are
  // left: "97.00GB" of "100.00GB".
  out.remaining = formatBytes(static_cast<int64_t>(static_cast<uint64_t>(t) - used));
  const int64_t e = Int64Or0(expire);
  if (e > kMaxEpochSeconds) throw std::out_of_range("expire " + expire + " is past the last date");
  // An `expire` of 0 leaves the expiry unset. Otherwise the number is an instant rather than a
  // local day, which `expiryUtc` records.
  if (e >= 1) {
    out.expiry = TimePoint(std::chrono::seconds(e));
    out.expiryUtc = true;
  }
  return true;
}

void Panel(std::string_view text, SubscriptionData& out) {
  static const RE2 tot("(?i)TOT:(\\d+(?:\\.\\d+)?)\\s*(GB|MB|KB|TB)");
  static const RE2 up("(?i)↑:(\\d+(?:\\.\\d+)?)\\s*(GB|MB|KB|TB)");
  static const RE2 down("(?i)↓:(\\d+(?:\\.\\d+)?)\\s*(GB|MB|KB|TB)");
  static const RE2 expires("Expires?:\\s*(\\d{4})-(\\d{2})-(\\d{2})");
  std::string tot_number, tot_unit;
  if (RE2::PartialMatch(text, tot, &tot_number, &tot_unit)) out.total = tot_number + tot_unit;
  std::string up_number, down_number;
  std::optional<std::string> used;
  if (RE2::PartialMatch(text, up, &up_number) && RE2::PartialMatch(text, down, &down_number)) {
    // The units after the arrows are not converted: the panels that write this line use one unit.
    used = TwoDigits(Number(up_number) + Number(down_number)) + "GB";
  }
  // 100 GB with 1.5 up and 10.25 down gives used "11.75GB" and remaining "88.25GB". The total and
  // both arrows must be present.
  if (out.total && used) out.remaining = TwoDigits(Number(tot_number) - Number(*used)) + "GB";
  std::string y, m, d;
  if (RE2::PartialMatch(text, expires, &y, &m, &d)) {
    out.expiry = LocalMidnight(Int64Or0(y), Int64Or0(m), Int64Or0(d));
  }
}

}  // namespace

TimePoint LocalMidnight(int64_t year, int64_t month, int64_t day) {
  std::tm tm{};
  // Normalise the month first so that tm's int fields cannot overflow; mktime rolls the day.
  int64_t m0 = month - 1;
  // Rounds the year downwards, as C++ division truncates toward zero: month 13 gives m0 = 12, the
  // next year's January; month 0 gives m0 = -1, so (-1 - 11) / 12 = -1 and the December before.
  year += m0 >= 0 ? m0 / 12 : (m0 - 11) / 12;
  m0 = ((m0 % 12) + 12) % 12;
  if (year > 100000 || year < -100000 || day > 1'000'000 || day < -1'000'000) {
    throw std::out_of_range("date out of range");
  }
  tm.tm_year = static_cast<int>(year - 1900);
  tm.tm_mon = static_cast<int>(m0);
  tm.tm_mday = static_cast<int>(day);
  // A negative value lets mktime work out whether summer time applies on that day.
  tm.tm_isdst = -1;
  // A result of -1 is also the valid time one second before the epoch, so errno is cleared first
  // to tell it from a failure.
  errno = 0;
  const std::time_t t = std::mktime(&tm);
  if (t == static_cast<std::time_t>(-1) && errno != 0) throw std::out_of_range("date out of range");
  return TimePoint(std::chrono::seconds(t));
}

TimePoint noExpirationDate() {
  static const TimePoint never = LocalMidnight(9999, 12, 31);
  return never;
}

std::string formatBytes(int64_t n) {
  constexpr int64_t kKiB = 1024, kMiB = kKiB << 10, kGiB = kMiB << 10, kTiB = kGiB << 10;
  const double v = static_cast<double>(n);
  if (n >= kTiB) return TwoDigits(v / static_cast<double>(kTiB)) + "TB";
  if (n >= kGiB) return TwoDigits(v / static_cast<double>(kGiB)) + "GB";
  if (n >= kMiB) return TwoDigits(v / static_cast<double>(kMiB)) + "MB";
  // Negative counts end here too, whatever their size: a total of 100 with 150 used shows as
  // "-50B". Whole bytes need no decimals, so this comes before the KB case.
  if (n < kKiB) return std::to_string(n) + "B";
  return TwoDigits(v / static_cast<double>(kKiB)) + "KB";
}

SubscriptionData SubscriptionData::parse(std::string_view description) {
  SubscriptionData out;
  try {
    if (description.find(kChineseMarker) != std::string_view::npos) {
      Chinese(description, out);
    } else if (!Header(description, out)) {
      Panel(description, out);
    }
  } catch (const std::exception& e) {
    utils::Logger().E(std::string("Failed to parse subscription data: ") + e.what());
    out.expiry.reset();
  }
  return out;
}

}  // namespace corvane::subscription
