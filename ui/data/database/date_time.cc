/*
 * Formats instants as date-time text and parses them back, once for database columns and once for
 * JSON. Both writers split the instant into seconds and microseconds, turn those into calendar
 * fields and share one formatter. Both readers share one parser; the JSON reader then reinterprets
 * text without a zone as local time. Local results depend on the process's time zone at the moment
 * of the call.
 */
#include "ui/data/database/date_time.h"
#include "common/strings/strings.h"

#include <fmt/format.h>

#include <cstdint>
#include <ctime>

namespace corvane::database {
namespace {

using namespace std::chrono;

// Calendar fields ready to print; `micros` must lie in 0..999999, which `Split` ensures.
struct Fields {
  int year, month, day, hour, minute, second;
  int64_t micros;
};

std::string FormatFields(const Fields& f) {
  std::string out = fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}.{:03}", f.year, f.month, f.day,
                                f.hour, f.minute, f.second, f.micros / 1000);
  // 123000 prints as .123, 123456 as .123456 and 5 as .000005.
  if (f.micros % 1000 != 0) out += fmt::format("{:03}", f.micros % 1000);
  return out;
}

// Whole seconds since the epoch and the microseconds within that second, rounded toward the past
// so that times before 1970 keep a positive fraction.
void Split(system_clock::time_point t, int64_t& secs, int64_t& micros) {
  const int64_t total = duration_cast<microseconds>(t.time_since_epoch()).count();
  secs = total / 1000000;
  micros = total % 1000000;
  // Division truncates toward zero, so one microsecond before the epoch first gives 0 s and -1 µs;
  // this turns it into -1 s and 999999 µs.
  if (micros < 0) {
    micros += 1000000;
    secs -= 1;
  }
}

quarl::Error YearOutOfRange(int year) {
  return quarl::errors::New(fmt::format("Cannot be mapped to SQL: year {} out of range", year));
}

// Reads the text from left to right without backing up. A failed `Digits` may already have moved
// the position, so the parser gives up on the whole text when one fails.
class Cursor {
 public:
  explicit Cursor(std::string_view s) : s_(s) {}
  bool End() const { return i_ == s_.size(); }
  // The zero returned at the end is neither a digit nor a character the parser asks for, so
  // callers need no bounds check of their own.
  char Peek() const { return End() ? '\0' : s_[i_]; }
  bool Eat(char c) {
    if (Peek() != c) return false;
    ++i_;
    return true;
  }
  bool IsDigit() const { return Peek() >= '0' && Peek() <= '9'; }
  // Exactly `n` digits.
  bool Digits(int n, int& out) {
    out = 0;
    for (int k = 0; k < n; ++k) {
      if (!IsDigit()) return false;
      out = out * 10 + (s_[i_++] - '0');
    }
    return true;
  }

 private:
  std::string_view s_;
  size_t i_ = 0;
};

}  // namespace

quarl::Result<std::string> DateTimeToSql(const DateTime& t) {
  int64_t secs, micros;
  Split(t.at, secs, micros);
  if (t.utc) {
    // floor rounds to the earlier day, which keeps `in_day` within 0..86399 before 1970 too: -1 s
    // is 1969-12-31 with 86399 s, or 23:59:59.
    const sys_days day = floor<days>(sys_seconds{seconds{secs}});
    const year_month_day ymd{day};
    const int64_t in_day = secs - duration_cast<seconds>(day.time_since_epoch()).count();
    const int y = static_cast<int>(ymd.year());
    // The reader takes exactly four year digits, so no other year could be read back.
    if (y < 0 || y > 9999) return tl::unexpected(YearOutOfRange(y));
    Fields f{y,
             static_cast<int>(static_cast<unsigned>(ymd.month())),
             static_cast<int>(static_cast<unsigned>(ymd.day())),
             static_cast<int>(in_day / 3600),
             static_cast<int>(in_day / 60 % 60),
             static_cast<int>(in_day % 60),
             micros};
    return FormatFields(f) + "Z";
  }
  const std::time_t tt = static_cast<std::time_t>(secs);
  std::tm tm{};
  if (localtime_r(&tt, &tm) == nullptr) {
    return tl::unexpected(quarl::errors::New("Cannot be mapped to SQL: no local time"));
  }
  const long offset = tm.tm_gmtoff;
  // The sign is split off so that division and remainder work on a positive number: -12600 s gives
  // "-03:30".
  const long abs_offset = offset < 0 ? -offset : offset;
  const char sign = offset < 0 ? '-' : '+';
  if (abs_offset % 60 != 0) {
    return tl::unexpected(quarl::errors::New(
        fmt::format("Cannot be mapped to SQL: Invalid UTC offset {}{:02}:{:02}:{:02}", sign,
                    abs_offset / 3600, abs_offset / 60 % 60, abs_offset % 60)));
  }
  const int y = tm.tm_year + 1900;
  if (y < 0 || y > 9999) return tl::unexpected(YearOutOfRange(y));
  Fields f{y, tm.tm_mon + 1, tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec, micros};
  return FormatFields(f) +
         fmt::format(" {}{:02}:{:02}", sign, abs_offset / 3600, abs_offset / 60 % 60);
}

quarl::Result<DateTime> DateTimeFromSql(std::string_view text) {
  auto bad = [&] {
    return tl::unexpected(
        quarl::errors::New(fmt::format("invalid date-time text: {}", quarl::strings::Quote(text))));
  };
  Cursor c(text);
  int y = 0, mo = 0, d = 0, h = 0, mi = 0, s = 0;
  int64_t micros = 0;
  if (!c.Digits(4, y)) return bad();
  // The first dash decides the style, and mixing is refused: "2026-1218" fails at the missing
  // second dash.
  if (c.Eat('-')) {
    if (!c.Digits(2, mo) || !c.Eat('-') || !c.Digits(2, d)) return bad();
  } else if (!c.Digits(2, mo) || !c.Digits(2, d)) {
    return bad();
  }
  const year_month_day ymd{year{y}, month{static_cast<unsigned>(mo)},
                           day{static_cast<unsigned>(d)}};
  // Rejects days the calendar lacks, such as February 30.
  if (!ymd.ok()) return bad();

  bool has_offset = false;
  int offset_minutes = 0;
  if (!c.End()) {
    if (!c.Eat('T') && !c.Eat(' ')) return bad();
    if (!c.Digits(2, h)) return bad();
    if (c.Eat(':')) {
      if (!c.Digits(2, mi)) return bad();
      // Seconds are optional, but once their colon is there two digits must follow.
      if (c.Eat(':') && !c.Digits(2, s)) return bad();
    } else if (c.IsDigit()) {
      if (!c.Digits(2, mi)) return bad();
      if (c.IsDigit() && !c.Digits(2, s)) return bad();
    }
    if (c.Eat('.') || c.Eat(',')) {
      if (!c.IsDigit()) return bad();
      // The first digit is worth 100000 µs, so ".5" is 500000. After six digits the scale is 0,
      // and further digits are read but add nothing.
      int64_t scale = 100000;
      while (c.IsDigit()) {
        int digit = 0;
        c.Digits(1, digit);
        micros += digit * scale;
        scale /= 10;
      }
    }
    if (h > 23 || mi > 59 || s > 59) return bad();
    if (c.Eat('Z')) {
      if (!c.End()) return bad();
    } else if (!c.End()) {
      c.Eat(' ');
      // The sign is saved before `Eat` steps past it.
      const char sign = c.Peek();
      if (!c.Eat('+') && !c.Eat('-')) return bad();
      int oh = 0, om = 0;
      if (!c.Digits(2, oh)) return bad();
      if (!c.End()) {
        c.Eat(':');
        if (!c.Digits(2, om) || !c.End()) return bad();
      }
      if (oh > 23 || om > 59) return bad();
      has_offset = true;
      // "+08:00" gives 480 and "-03:30" gives -210.
      offset_minutes = (oh * 60 + om) * (sign == '-' ? -1 : 1);
    }
  }
  // The offset is subtracted to reach UTC: 09:07 at +08:00 is 01:07.
  const sys_time<microseconds> instant = sys_days{ymd} + hours{h} + minutes{mi} + seconds{s} +
                                         microseconds{micros} - minutes{offset_minutes};
  // The clock's nanoseconds span the years 1677 to 2262; a time outside them would wrap around.
  using Span = system_clock::duration;
  // Compared in microseconds, before the conversion to the clock's finer unit that could overflow.
  if (instant.time_since_epoch() < duration_cast<microseconds>(Span::min()) + microseconds{1} ||
      instant.time_since_epoch() > duration_cast<microseconds>(Span::max()) - microseconds{1}) {
    return bad();
  }
  DateTime out;
  out.at = time_point_cast<system_clock::duration>(instant);
  // Text with "Z" and text with no zone both come out as UTC here; `DateTimeFromIso` has to tell
  // them apart itself.
  out.utc = !has_offset;
  return out;
}

// Since no offset is printed, a local zone with an odd number of offset seconds is no error here,
// unlike in `DateTimeToSql`.
quarl::Result<std::string> DateTimeToIso(const DateTime& t) {
  if (t.utc) return DateTimeToSql(t);
  int64_t secs, micros;
  Split(t.at, secs, micros);
  const std::time_t tt = static_cast<std::time_t>(secs);
  std::tm tm{};
  if (localtime_r(&tt, &tm) == nullptr) {
    return tl::unexpected(quarl::errors::New("no local time"));
  }
  const int y = tm.tm_year + 1900;
  if (y < 0 || y > 9999) return tl::unexpected(YearOutOfRange(y));
  return FormatFields({y, tm.tm_mon + 1, tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec, micros});
}

quarl::Result<DateTime> DateTimeFromIso(std::string_view text) {
  auto read = DateTimeFromSql(text);
  if (!read) return read;
  if (!read->utc) {
    // It named its offset: the instant, kept in UTC.
    read->utc = true;
    return read;
  }
  // The parser accepts "Z" only as the last character, so looking at the end is enough. A bare
  // date goes on and becomes local midnight.
  if (!text.empty() && text.back() == 'Z') return read;
  // No zone: the fields are the local wall-clock time. mktime settles which side of a change of
  // summer time a repeated hour lies on.
  int64_t secs, micros;
  Split(read->at, secs, micros);
  // The parser took the fields for UTC, so gmtime_r gives them back just as written, ready for
  // mktime to read as local time.
  const std::time_t wall = static_cast<std::time_t>(secs);
  std::tm tm{};
  if (gmtime_r(&wall, &tm) == nullptr) return tl::unexpected(quarl::errors::New("no time"));
  tm.tm_isdst = -1;
  const std::time_t local = mktime(&tm);
  if (local == static_cast<std::time_t>(-1) && secs != -1) {
    return tl::unexpected(
        quarl::errors::New(fmt::format("invalid date-time text: {}", quarl::strings::Quote(text))));
  }
  DateTime out;
  // mktime works in whole seconds, so the fraction is added back here.
  out.at = system_clock::time_point(duration_cast<system_clock::duration>(
      seconds{static_cast<int64_t>(local)} + microseconds{micros}));
  out.utc = false;
  return out;
}

}  // namespace corvane::database
