// Usage descriptions in each provider layout, the byte texts and the extra link query, read in a
// fixed zone (UTC+8) so that local dates have known instants.

#include "ui/app/subscription/subscription_data.h"
#include "ui/app/subscription/fixed_zone_testing.h"
#include "ui/app/subscription/share_link_query_extra.h"

#include <gtest/gtest.h>

#include <map>
#include <optional>
#include <string>

namespace corvane::subscription {
namespace {

using std::chrono::seconds;

TimePoint At(int64_t unix_seconds) { return TimePoint(seconds(unix_seconds)); }

using SubscriptionDataTest = testing::InFixedZone;

// 9999-12-31T00:00+08:00.
constexpr int64_t kNever = 253402185600;

struct ParseCase {
  const char* name;
  std::string description;
  std::optional<std::string> total;
  std::optional<std::string> remaining;
  std::optional<int64_t> expiry;  // Unix seconds
};

TEST_F(SubscriptionDataTest, ReadsEachLayout) {
  const ParseCase cases[] = {
      {"chinese full-width colons, never expires", "剩余流量：12.5 GB 到期：不过期", std::nullopt,
       "12.5GB", kNever},
      {"chinese date", "剩余流量: 3GB 到期：2025年3月7日", std::nullopt, "3GB", 1741276800},
      {"chinese unit case kept", "剩余流量:7.25gb", std::nullopt, "7.25gb", std::nullopt},
      {"chinese layout wins over a header",
       "剩余流量：1GB upload=0; download=0; total=1073741824; expire=100", std::nullopt, "1GB",
       std::nullopt},
      {"chinese marker without values", "剩余流量", std::nullopt, std::nullopt, std::nullopt},
      {"chinese date rolls over", "剩余流量：1GB 到期：2020年1月42日", std::nullopt, "1GB",
       1581350400},
      {"header", "upload=1073741824; download=1073741824; total=10737418240; expire=0", "10.00GB",
       "8.00GB", std::nullopt},
      {"header upper case", "UPLOAD=0;DOWNLOAD=0;TOTAL=0;EXPIRE=100", "0B", "0B", 100},
      {"header overdrawn", "upload=2147483648; download=0; total=1073741824; expire=1", "1.00GB",
       "-1073741824B", 1},
      {"header number too large reads as 0",
       "upload=99999999999999999999; download=0; total=2048; expire=0", "2.00KB", "2.00KB",
       std::nullopt},
      {"header keys out of order fall to the panel", "download=1; upload=1; total=1; expire=1",
       std::nullopt, std::nullopt, std::nullopt},
      {"panel", "TOT:100GB ↑:1.5GB ↓:10.25GB Expires: 2025-12-31", "100GB", "88.25GB", 1767110400},
      {"panel units not converted", "TOT:10GB ↑:500MB ↓:1.5GB", "10GB", "-491.50GB", std::nullopt},
      {"panel without arrows", "TOT:100GB", "100GB", std::nullopt, std::nullopt},
      {"panel one arrow only", "TOT:100GB ↑:1GB", "100GB", std::nullopt, std::nullopt},
      {"panel expiry alone, day rolls over", "Expire: 2025-02-30", std::nullopt, std::nullopt,
       1740844800},
      {"panel expiry is case-sensitive", "expires: 2025-12-31", std::nullopt, std::nullopt,
       std::nullopt},
      {"empty", "", std::nullopt, std::nullopt, std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const SubscriptionData d = SubscriptionData::parse(c.description);
    EXPECT_EQ(d.total, c.total);
    EXPECT_EQ(d.remaining, c.remaining);
    ASSERT_EQ(d.expiry.has_value(), c.expiry.has_value());
    if (c.expiry) {
      EXPECT_EQ(*d.expiry, At(*c.expiry));
    }
  }
}

TEST_F(SubscriptionDataTest, NeverExpiringIsTheLastLocalDay) {
  EXPECT_EQ(noExpirationDate(), At(kNever));
  EXPECT_EQ(SubscriptionData::parse("剩余流量：1GB 到期：不过期").expiry, noExpirationDate());
}

TEST_F(SubscriptionDataTest, ExpiryPastTheLastDateKeepsTheTraffic) {
  const SubscriptionData d = SubscriptionData::parse(
      "upload=0; download=1048576; total=1073741824; expire=9000000000000000");
  EXPECT_EQ(d.total, "1.00GB");
  EXPECT_EQ(d.remaining, "1023.00MB");
  EXPECT_FALSE(d.expiry.has_value());
}

TEST(FormatBytesTest, Thresholds) {
  const std::pair<int64_t, const char*> cases[] = {
      {0, "0B"},
      {1023, "1023B"},
      {1024, "1.00KB"},
      {1048575, "1024.00KB"},
      {1048576, "1.00MB"},
      {1073741824, "1.00GB"},
      {10737418240, "10.00GB"},
      {1099511627776, "1.00TB"},
      {-1, "-1B"},
      {-1073741824, "-1073741824B"},
      {INT64_MAX, "8388608.00TB"},
  };
  for (const auto& [n, text] : cases) EXPECT_EQ(formatBytes(n), text) << n;
}

using Pairs = std::map<std::string, std::string>;

struct QueryCase {
  const char* typed;
  bool valid;
  std::optional<Pairs> read;  // none: reading fails
};

TEST(ShareLinkQueryExtraTest, ReadsAndValidates) {
  const QueryCase cases[] = {
      {"?tx=10&foo=1", true, Pairs{{"tx", "10"}, {"foo", "1"}}},
      {R"({"tx":10,"b":true})", true, Pairs{{"tx", "10"}, {"b", "true"}}},
      {R"( {"s":"x y","n":null,"f":1.5} )", true, Pairs{{"s", "x y"}, {"n", "null"}, {"f", "1.5"}}},
      {"{bad", false, Pairs{{"{bad", ""}}},
      {"[1,2]", true, Pairs{{"[1,2]", ""}}},
      {"{\"a\":1", false, Pairs{{"{\"a\":1", ""}}},
      {"a=%zz", false, std::nullopt},
      {"a=%4", false, std::nullopt},
      {"a=%ff", false, std::nullopt},
      {"a=%C3%A9", true, Pairs{{"a", "é"}}},
      {"a=é", true, Pairs{{"a", "é"}}},
      {"a=é+x", false, std::nullopt},
      {"   ", true, Pairs{}},
      {"", true, Pairs{}},
      {"k=a+b%20c&flag&&=skipped&k2=", true, Pairs{{"k", "a b c"}, {"flag", ""}, {"k2", ""}}},
      {"a=1&a=2", true, Pairs{{"a", "2"}}},
      {"a=b=c", true, Pairs{{"a", "b=c"}}},
      {"??a=1", true, Pairs{{"?a", "1"}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.typed);
    EXPECT_EQ(isValidShareLinkQueryExtra(c.typed), c.valid);
    auto read = shareLinkQueryExtraFromStored(c.typed);
    ASSERT_EQ(read.has_value(), c.read.has_value());
    if (read) {
      EXPECT_EQ(*read, *c.read);
    }
  }
}

}  // namespace
}  // namespace corvane::subscription
