// The readers of stored column texts over seed texts and every single-byte change of them: whatever
// a reader accepts must write out and read back to the same value, and write the same text again;
// whatever it refuses, it refuses with an error value, never a crash.
#include "kivo/outbound/outbound.pb.h"
#include "ui/data/database/converters.h"
#include "ui/data/database/date_time.h"
#include "ui/data/database/field_number_json.h"
#include "ui/data/database/testing.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <ctime>
#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace corvane::database {
namespace {

// Each seed, then each seed with one byte removed, and with one byte replaced by each of a few
// bytes that steer the readers (digits, signs, quotes, brackets).
void ForEachVariant(const std::vector<std::string>& seeds,
                    const std::function<void(const std::string&)>& check) {
  static const std::string kBytes = "09+-: .TZ\"[]{},ae\\\x80";
  for (const std::string& seed : seeds) {
    check(seed);
    for (size_t i = 0; i < seed.size(); ++i) {
      std::string cut = seed;
      cut.erase(i, 1);
      check(cut);
      for (char b : kBytes) {
        std::string changed = seed;
        changed[i] = b;
        check(changed);
      }
    }
  }
}

using testing::ZoneScope;

TEST(StoredFormsRoundTripTest, DateTimes) {
  ZoneScope zone("NPT-5:45");
  int accepted = 0;
  ForEachVariant({"2026-12-18T06:52:31.123456 +05:45", "2026-12-18T01:07:31.123Z",
                  "20261218T010731", "1999-02-28 23:59:59,5-00:30", "2026-12-18"},
                 [&](const std::string& text) {
                   auto t = DateTimeFromSql(text);
                   if (!t) return;
                   ++accepted;
                   for (bool utc : {true, false}) {
                     const DateTime as{t->at, utc};
                     auto written = DateTimeToSql(as);
                     ASSERT_TRUE(written.has_value()) << text;
                     auto back = DateTimeFromSql(*written);
                     ASSERT_TRUE(back.has_value()) << text << " -> " << *written;
                     EXPECT_EQ(*back, as) << text << " -> " << *written;
                     EXPECT_EQ(DateTimeToSql(*back).value(), *written) << text;
                   }
                 });
  EXPECT_GT(accepted, 50);
}

TEST(StoredFormsRoundTripTest, FieldNumberJson) {
  int accepted = 0;
  ForEachVariant(
      {R"({"1":{"1":"t","5":"a.b","6":443,"7":[{"1":1,"2":2}],"9":true,"77":[0]},"3":true})",
       R"({"1":{"8":{"1":"type.googleapis.com/a.B","2":"CAISAWQ="},"10":3},"9":"x"})",
       R"({"2":{"1":[{"1":"a"},{"1":"b","4":false}],"2":"c"},"3":false,"1":null})"},
      [&](const std::string& text) {
        kivo::outbound::HandlerConfig m;
        HeldAsideKeys aside;
        if (!ReadFieldNumberJson(text, &m, &aside)) return;
        ++accepted;
        const std::string written = WriteFieldNumberJson(m, &aside);
        kivo::outbound::HandlerConfig back;
        HeldAsideKeys back_aside;
        auto ok = ReadFieldNumberJson(written, &back, &back_aside);
        ASSERT_TRUE(ok.has_value()) << text << " -> " << written;
        EXPECT_EQ(WriteFieldNumberJson(back, &back_aside), written) << text;
        EXPECT_TRUE(OutboundConverter::FromSql(OutboundConverter::ToSql(back)));
      });
  EXPECT_GT(accepted, 20);
}

TEST(StoredFormsRoundTripTest, StringLists) {
  int accepted = 0;
  ForEachVariant({R"(["a",1,true,null,[2],{"k":"v"},"\u00e9\n"])", "[]"},
                 [&](const std::string& text) {
                   auto list = StringListConverter::FromSql(text);
                   if (!list) return;
                   ++accepted;
                   auto back = StringListConverter::FromSql(StringListConverter::ToSql(*list));
                   ASSERT_TRUE(back.has_value()) << text;
                   EXPECT_EQ(*back, *list) << text;
                 });
  EXPECT_GT(accepted, 20);
}

}  // namespace
}  // namespace corvane::database
