#pragma once

// The stored text of a date-time column and back.
//
// A UTC time is stored in ISO 8601 extended form with milliseconds and a "Z"
// ("2026-12-18T01:07:31.123Z"); a local time in the same form without the "Z", followed by a blank
// and the zone offset ("2026-12-18T09:07:31.123 +08:00"). Microseconds follow the milliseconds when
// they are not zero. Reading turns a text that ends in an offset into a local time (the same
// instant in the process's zone) and takes any other text as UTC.
//
// The local zone is the C library's (TZ, /etc/localtime), read through localtime_r; tests set TZ
// and call tzset().

#include "common/errors/errors.h"

#include <chrono>
#include <string>
#include <string_view>

namespace corvane::database {

struct DateTime {
  // Microseconds since the epoch; finer parts are dropped on writing.
  std::chrono::system_clock::time_point at;
  // UTC, or the process's local zone.
  bool utc = false;

  bool operator==(const DateTime&) const = default;
};

// The stored text. A local zone whose offset at `t.at` is not a whole number of minutes cannot be
// written in the stored form: the write is refused ("Cannot be mapped to SQL: Invalid UTC offset
// +00:00:30").
quarl::Result<std::string> DateTimeToSql(const DateTime& t);

// Reads a stored text: "YYYY-MM-DD" or "YYYYMMDD", then optionally "T" or a blank and a time
// "hh[:mm[:ss[.fraction]]]" (or "hhmmss"), then "Z" or an offset " +hh:mm", "+hhmm", "+hh".
// Offsets are recognised only after a time of day, so a bare date is a UTC date. Anything else is
// an error naming the text; a broken row is never read as some other time.
quarl::Result<DateTime> DateTimeFromSql(std::string_view text);

// ISO 8601 text of the JSON forms: a local time as its wall-clock time without an offset
// ("2026-12-18T09:07:31.123"), a UTC time with a closing "Z"; microseconds as in the stored form.
quarl::Result<std::string> DateTimeToIso(const DateTime& t);

// Reads ISO 8601 text (the forms `DateTimeFromSql` takes): a text with "Z" or an offset is that
// instant in UTC, a text without either is a wall-clock time of the local zone.
quarl::Result<DateTime> DateTimeFromIso(std::string_view text);

}  // namespace corvane::database
