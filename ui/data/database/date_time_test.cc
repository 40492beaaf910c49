/*
 * Checks the conversion between a DateTime, which pairs an instant with a UTC flag, and its SQL
 * text. The flag picks the form: a trailing Z for UTC, a numeric offset for local time. Local
 * texts depend on the process's time zone, so the tests that write them hold a ZoneScope while
 * they convert. One shared instant serves most tables, so differing texts can be compared against
 * the same point in time.
 */
#include "ui/data/database/date_time.h"
#include "ui/data/database/testing.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <ctime>
#include <optional>
#include <string>

namespace corvane::database {
namespace {

using namespace std::chrono;

using testing::ZoneScope;

// 01:07 UTC lies close enough to midnight that a zone 3:30 west falls on the previous day, so the
// date has to move with the offset too.
const system_clock::time_point kAt =
    sys_days{year{2026} / 12 / 18} + hours{1} + minutes{7} + seconds{31} + milliseconds{123};

TEST(DateTimeTest, WritesUtcAndLocalForms) {
  struct Case {
    const char* tz;
    DateTime t;
    const char* want;
  };
  // POSIX zone strings count hours west of UTC, so their sign is the reverse of the written
  // offset: CST-8 gives +08:00 and NST+3:30 gives -03:30. The 1969 case lies before the epoch,
  // where the count is negative and the fraction must still run forward from the whole second.
  const Case cases[] = {
      {"CST-8", {kAt, true}, "2026-12-18T01:07:31.123Z"},
      {"UTC0", {kAt, false}, "2026-12-18T01:07:31.123 +00:00"},
      {"CST-8", {kAt, false}, "2026-12-18T09:07:31.123 +08:00"},
      {"NST+3:30", {kAt, false}, "2026-12-17T21:37:31.123 -03:30"},
      // Thirty minutes west: the sign comes from the offset, not from its whole hours.
      {"XXX+0:30", {kAt, false}, "2026-12-18T00:37:31.123 -00:30"},
      {"NPT-5:45", {kAt + microseconds{456}, false}, "2026-12-18T06:52:31.123456 +05:45"},
      {"UTC0",
       {sys_days{year{1969} / 12 / 31} + hours{23} + milliseconds{999}, true},
       "1969-12-31T23:00:00.999Z"},
  };
  for (const Case& c : cases) {
    ZoneScope zone(c.tz);
    auto text = DateTimeToSql(c.t);
    ASSERT_TRUE(text.has_value()) << c.tz << ": " << text.error().Message();
    EXPECT_EQ(*text, c.want) << c.tz;
  }
}

TEST(DateTimeTest, RefusesAnOffsetWithSeconds) {
  struct Case {
    const char* tz;
    const char* want;
  };
  // The written offset has room for hours and minutes only, so a zone 30 seconds off a whole
  // minute cannot be expressed exactly.
  const Case cases[] = {
      {"XXX-0:00:30", "Cannot be mapped to SQL: Invalid UTC offset +00:00:30"},
      {"XXX+5:45:10", "Cannot be mapped to SQL: Invalid UTC offset -05:45:10"},
  };
  for (const Case& c : cases) {
    ZoneScope zone(c.tz);
    auto text = DateTimeToSql({kAt, false});
    ASSERT_FALSE(text.has_value()) << c.tz << ": " << *text;
    EXPECT_EQ(text.error().Message(), c.want);
    // The same instant in UTC has no offset to refuse.
    EXPECT_TRUE(DateTimeToSql({kAt, true}).has_value());
  }
}

TEST(DateTimeTest, ReadsOffsetsAsLocalAndTheRestAsUtc) {
  // The zone is deliberately not UTC: if a text without an offset were read as local time,
  // 01:07:31 would land eight hours early and miss kAt.
  ZoneScope zone("CST-8");
  struct Case {
    const char* text;
    system_clock::time_point at;
    bool utc;
  };
  // The offset is subtracted to reach the instant: 06:52:31 at +05:45 and 00:37:31 at -00:30 both
  // give 01:07:31 UTC.
  const Case cases[] = {
      {"2026-12-18T01:07:31.123", kAt, true},
      {"2026-12-18T01:07:31.123Z", kAt, true},
      {"2026-12-18 01:07:31.123", kAt, true},
      {"2026-12-18T06:52:31.123 +05:45", kAt, false},
      {"2026-12-18T06:52:31.123+05:45", kAt, false},
      {"2026-12-18T06:52:31.123+0545", kAt, false},
      {"2026-12-18T00:37:31.123 -00:30", kAt, false},
      {"2026-12-18T09:07:31.123 +08", kAt, false},
      {"2026-12-18T01:07:31.123456Z", kAt + microseconds{456}, true},
      // Digits past the microseconds are dropped, not rounded.
      {"2026-12-18T01:07:31.1234569Z", kAt + microseconds{456}, true},
      {"20261218T010731.123", kAt, true},
      {"2026-12-18T01:07", sys_days{year{2026} / 12 / 18} + hours{1} + minutes{7}, true},
      // A bare date ends in "-18", which is a day, not an offset.
      {"2026-12-18", sys_days{year{2026} / 12 / 18}, true},
      {"1969-12-31T23:00:00.999Z", sys_days{year{1969} / 12 / 31} + hours{23} + milliseconds{999},
       true},
  };
  for (const Case& c : cases) {
    auto t = DateTimeFromSql(c.text);
    ASSERT_TRUE(t.has_value()) << c.text << ": " << t.error().Message();
    EXPECT_EQ(t->at, c.at) << c.text;
    EXPECT_EQ(t->utc, c.utc) << c.text;
  }
}

TEST(DateTimeTest, ReadBackInTheLocalZoneIsTheSameInstant) {
  ZoneScope zone("NPT-5:45");
  auto t = DateTimeFromSql("2026-12-18T09:07:31.123 +08:00");
  ASSERT_TRUE(t.has_value());
  EXPECT_EQ(t->at, kAt);
  // The +08:00 of the text is not carried along; only the instant and the local flag are, so
  // writing uses the offset of the current zone.
  auto text = DateTimeToSql(*t);
  ASSERT_TRUE(text.has_value());
  EXPECT_EQ(*text, "2026-12-18T06:52:31.123 +05:45");
}

TEST(DateTimeTest, RefusesBrokenTexts) {
  // 2026-02-30 has a day number that other months allow, so the check has to know the month's
  // length. The offsets +8 and +08:0 fail because both parts need two digits.
  const char* cases[] = {
      "",
      "2026",
      "2026-13-01",
      "2026-02-30",
      "2026-12-18T",
      "2026-12-18T24:00",
      "2026-12-18T01:60",
      "2026-12-18T01:07:61",
      "2026-12-18T01:07:31.",
      "2026-12-18T01:07:31.123ZZ",
      "2026-12-18T01:07:31.123 +8",
      "2026-12-18T01:07:31.123 +08:0",
      "2026-12-18T01:07:31.123 +08:60",
      "2026-12-18T01:07:31.123 +08:00 ",
      "2026-12-18X01:07",
      "yesterday",
      // Beyond the clock's range, which would wrap around to another time.
      "0026-12-18T06:52:31.123",
      "9026-12-18T06:52:31.123 +05:45",
  };
  for (const char* text : cases) {
    auto t = DateTimeFromSql(text);
    ASSERT_FALSE(t.has_value()) << text;
    EXPECT_NE(t.error().Message().find("invalid date-time text"), std::string::npos);
  }
}

TEST(DateTimeTest, WrittenTextsReadBack) {
  for (const char* tz : {"UTC0", "CST-8", "NST+3:30", "XXX+0:30", "NPT-5:45"}) {
    ZoneScope zone(tz);
    for (bool utc : {true, false}) {
      // Seven extra microseconds make the fraction .123007, whose inner zeros are lost if the
      // parts are written without padding.
      const DateTime t{kAt + microseconds{7}, utc};
      auto text = DateTimeToSql(t);
      ASSERT_TRUE(text.has_value());
      auto back = DateTimeFromSql(*text);
      ASSERT_TRUE(back.has_value()) << *text;
      // UTC0 with the flag off is written with +00:00 rather than Z, which is what lets the flag
      // come back as false.
      EXPECT_EQ(*back, t) << *text;
    }
  }
}

}  // namespace
}  // namespace corvane::database
