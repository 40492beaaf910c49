/*
 * Checks that the row classes keep their exact JSON, text and SQLite forms, so a change in a key,
 * its order, a default or a NULL shows up as a differing string. The JSON tests run tables of
 * cases whose closures hide the row type, so one loop serves many classes. The storage tests pass
 * closures to a real database file and wait for each result on a fake loop, then look at the
 * stored columns as text or map them back into rows. Local times depend on the process time zone,
 * so the fixtures pin one before any row is written or read.
 */
#include "ui/data/database/records.h"

#include "ui/data/database/testing.h"

#include <SQLiteCpp/Statement.h>
#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <new>

namespace corvane::database {
namespace {

using testing::Await;
using testing::TempDir;
using testing::ZoneScope;
using Json = nlohmann::ordered_json;

// 2026-12-18T09:07:31.123 in a zone eight hours east of UTC.
constexpr int64_t kMillis = 1797556051123;
// The false flag marks the time as local: under CST-8 it prints as 2026-12-18T09:07:31.123, with
// no zone suffix. Tests that compare this text need a zone scope in force.
DateTime Local() {
  return {std::chrono::system_clock::time_point(std::chrono::milliseconds(kMillis)), false};
}
// The same instant as Local() with the flag set, so it prints as 2026-12-18T01:07:31.123Z. The
// pair shows that the flag, not the instant, picks the text form.
DateTime Utc() { return {Local().at, true}; }

// The length 4 is needed because the address holds zero bytes: built from the bare literal, the
// string would end after the first byte. The four bytes give the base64 text CgAAAA== expected in
// the Cidr case.
kivo::common::geo::CIDR TenSlashEight() {
  kivo::common::geo::CIDR c;
  c.set_ip(std::string("\x0a\x00\x00\x00", 4));
  c.set_prefix(8);
  return c;
}

// One row of every class: its JSON text exactly, and the same text after reading it back.
struct JsonCase {
  const char* name;
  // Both closures deal in Json rather than in the row, so cases of unrelated row types fit in one
  // vector.
  std::function<Json()> write;
  std::function<quarl::Result<Json>(const Json&)> read_back;
  // Serves twice: as the text the row must write, and as the input that is read back.
  const char* json;
};

// R is deduced from the row argument, and the same R then picks the fromJson to test, so a case
// cannot write with one class and read with another.
template <class R>
JsonCase Case(const char* name, R row, const char* json) {
  // The row is captured by value because the closure runs later, in the test's loop, after this
  // call's parameter is gone.
  return {name, [row] { return row.toJson(); },
          [](const Json& j) -> quarl::Result<Json> {
            auto r = R::fromJson(j);
            // The error is wrapped anew because the parsed result holds an R while this closure
            // returns a Json.
            if (!r) return quarl::Err(r.error());
            return r->toJson();
          },
          json};
}

class RowJsonTest : public ::testing::Test {
 protected:
  // POSIX zone strings count westwards, so the minus sign in CST-8 means eight hours east of UTC.
  // Without a fixed zone, the local times in the expected texts would depend on the machine.
  ZoneScope zone_{"CST-8"};
};

// Messages appear inside the row's JSON as strings holding JSON of their own, keyed by field
// number: the domain below, type RootDomain and value d, becomes {"1":2,"2":"d"}. An empty message
// is the string {}, which differs from null.
TEST_F(RowJsonTest, EveryRowClassWritesItsFormAndReadsItBack) {
  kivo::common::geo::Domain root;
  root.set_type(kivo::common::geo::Domain::RootDomain);
  root.set_value("d");
  kivo::router::RouterConfig routing;
  routing.add_rules()->set_selector_tag("代理");
  // The icon bytes 0x01 and 0xff must come out as [1,255]; a signed reading of the second byte
  // would give -1.
  App app{4, "a", {}, Blob{std::string("\x01\xff", 2)}, std::nullopt};
  const std::vector<JsonCase> cases = {
      Case("Subscription",
           Subscription{Local(), 1, "n", "https://l", std::nullopt, std::nullopt, "", "", 5, 6,
                        true, ""},
           R"({"updatedAt":1797556051123,"id":1,"name":"n","link":"https://l",)"
           R"("remainingData":null,"endTime":null,"website":"","description":"","lastUpdate":5,)"
           R"("lastSuccessUpdate":6,"placeOnTop":true,"shareLinkQueryExtra":""})"),
      Case("OutboundHandlerGroup", OutboundHandlerGroup{"g", false, Local()},
           R"({"name":"g","placeOnTop":false,"updatedAt":"2026-12-18T09:07:31.123"})"),
      Case("OutboundHandlerGroupRelation", OutboundHandlerGroupRelation{"default", 7},
           R"({"groupName":"default","handlerId":7})"),
      Case("DnsRecord", DnsRecord{3, {}}, R"({"id":3,"dnsRecord":"{}"})"),
      Case(
          "AtomicDomainSet",
          AtomicDomainSet{"s", std::nullopt, false, true, std::nullopt, std::nullopt, std::nullopt},
          R"({"updatedAt":null,"name":"s","inverse":false,"geositeConfig":null,)"
          R"("useBloomFilter":true,"clashRuleUrls":null,"geoUrl":null})"),
      Case("GeoDomain", GeoDomain{9, root, "Fallback"},
           R"({"id":9,"geoDomain":"{\"1\":2,\"2\":\"d\"}","domainSetName":"Fallback"})"),
      Case("GreatDomainSet", GreatDomainSet{"g", std::nullopt, {}, Utc()},
           R"({"name":"g","oppositeName":null,"set":"{}","updatedAt":"2026-12-18T01:07:31.123Z"})"),
      // Without geoip configuration and geo URL: exactly four keys.
      Case("AtomicIpSet",
           AtomicIpSet{"ip", true, std::nullopt, std::nullopt, std::nullopt, std::nullopt},
           R"({"name":"ip","inverse":true,"clashRuleUrls":null,"updatedAt":null})"),
      Case("AtomicIpSet with all",
           AtomicIpSet{"ip", false, kivo::geo::GeoIPConfig{}, std::vector<std::string>{"u"},
                       Local(), "https://g"},
           R"({"name":"ip","inverse":false,"clashRuleUrls":["u"],)"
           R"("updatedAt":"2026-12-18T09:07:31.123","geoIpConfig":"{}","geoUrl":"https://g"})"),
      Case("GreatIpSet", GreatIpSet{"gi", {}, std::nullopt, "o"},
           R"({"name":"gi","greatIpSetConfig":"{}","updatedAt":null,"oppositeName":"o"})"),
      Case("AppSet", AppSet{"a", std::vector<std::string>{"u"}, std::nullopt},
           R"({"name":"a","updatedAt":null,"clashRuleUrls":["u"]})"),
      Case("App", app, R"({"id":4,"appSetName":"a","appId":"{}","icon":[1,255],"name":null})"),
      Case("Cidr", Cidr{5, "ip", TenSlashEight()},
           R"({"id":5,"ipSetName":"ip","cidr":"{\"1\":\"CgAAAA==\",\"2\":8}"})"),
      // An id above 2^53 stays exact.
      Case("SshServer",
           SshServer{Local(), (int64_t{1} << 60) + 1, "s", "h", "k", std::nullopt,
                     AuthMethod::kSshKey},
           R"({"updatedAt":1797556051123,"id":1152921504606846977,"name":"s","address":"h",)"
           R"("storageKey":"k","country":null,"authMethod":1})"),
      Case("CommonSshKey", CommonSshKey{6, "k", std::nullopt},
           R"({"id":6,"name":"k","remark":null})"),
      Case("CustomRouteMode", CustomRouteMode{7, "m", routing, {}, {"a"}},
           R"({"id":7,"name":"m","routerConfig":"{\"1\":[{\"2\":\"代理\"}]}","dnsRules":"{}",)"
           R"("internalDnsServers":["a"]})"),
      Case("HandlerSelector", HandlerSelector{"代理", {}, std::nullopt},
           R"({"name":"代理","config":"{}","updatedAt":null})"),
      Case("SelectorHandlerRelation", SelectorHandlerRelation{1, "p", 42},
           R"({"id":1,"selectorName":"p","handlerId":42})"),
      Case("SelectorHandlerGroupRelation", SelectorHandlerGroupRelation{2, "p", "g"},
           R"({"id":2,"selectorName":"p","groupName":"g"})"),
      Case("SelectorSubscriptionRelation", SelectorSubscriptionRelation{3, "p", 8},
           R"({"id":3,"selectorName":"p","subscriptionId":8})"),
      Case(
          "DnsServer",
          DnsServer{1, "d", kivo::dns::DnsServerConfig{}, std::nullopt, std::nullopt, std::nullopt},
          R"({"id":1,"updatedAt":null,"name":"d","dnsServer":"{}","concurrentDnsServer":null,)"
          R"("serialDnsServer":null})"),
  };
  for (const JsonCase& c : cases) {
    SCOPED_TRACE(c.name);
    const Json written = c.write();
    // The texts are compared, not the Json values, and ordered_json keeps insertion order, so a
    // key written in another place fails here too.
    EXPECT_EQ(written.dump(), c.json);
    // Reading starts from the expected text, not from what was just written, so a writing failure
    // does not carry over into the reading check.
    auto again = c.read_back(Json::parse(c.json));
    // A fatal assertion ends the whole test, so cases after the first unreadable one are not run;
    // a mere difference in text lets the loop go on.
    ASSERT_TRUE(again.has_value()) << again.error().Message();
    EXPECT_EQ(again->dump(), c.json);
  }
}

// The reading rules: what a missing, null or mistyped key gives.
TEST_F(RowJsonTest, ReadingRules) {
  // Accepted and refused inputs share this one shape; ok decides whether want is compared whole or
  // searched for within the error message.
  struct ReadCase {
    const char* name;
    std::function<quarl::Result<std::string>(const Json&)> read;  // the row's text or its error
    std::string json;
    std::string want;  // the text read, or a part of the error
    bool ok;
  };
  // Turns a class's parser into a closure from Json to the row's text, so that parsers with
  // different row types can share the read field. An error passes through with its message intact
  // for the loop to search.
  auto text_of = [](auto parse) {
    return [parse](const Json& j) -> quarl::Result<std::string> {
      auto r = parse(j);
      if (!r) return quarl::Err(r.error());
      return r->toJson().dump();
    };
  };
  auto sub = text_of([](const Json& j) { return Subscription::fromJson(j); });
  auto ads = text_of([](const Json& j) { return AtomicDomainSet::fromJson(j); });
  auto sel = text_of([](const Json& j) { return HandlerSelector::fromJson(j); });
  auto app = text_of([](const Json& j) { return App::fromJson(j); });
  auto mode = text_of([](const Json& j) { return CustomRouteMode::fromJson(j); });
  auto ssh = text_of([](const Json& j) { return SshServer::fromJson(j); });
  auto cidr = text_of([](const Json& j) { return Cidr::fromJson(j); });
  auto ips = text_of([](const Json& j) { return AtomicIpSet::fromJson(j); });
  auto dns = text_of([](const Json& j) { return DnsServer::fromJson(j); });
  auto group = text_of([](const Json& j) { return OutboundHandlerGroup::fromJson(j); });
  // The Subscription keys that the first case leaves unchanged, without braces or outer commas, so
  // that it can splice updatedAt in before them and remainingData after them. The output still has
  // remainingData in its fixed place: the order of the input keys does not matter.
  const std::string base_sub =
      R"("id":1,"name":"n","link":"l","website":"","description":"","lastUpdate":5,)"
      R"("lastSuccessUpdate":6,"placeOnTop":false,"shareLinkQueryExtra":"")";
  // Several cases sit just past a limit: 256 is one above the largest byte, and auth method 2 is
  // one above kSshKey, which is 1. A time with an offset is turned into UTC: 09:07:31.123 +08:00
  // less eight hours is written as 01:07:31.123Z. A missing nullable key reads as null and a
  // missing server list as an empty one, while a missing link or inverse is an error.
  const std::vector<ReadCase> cases = {
      // A date-time text is read as well as milliseconds; an integer real is widened.
      {"subscription time as text", sub,
       R"({"updatedAt":"2026-12-18T09:07:31.123",)" + base_sub + R"(,"remainingData":3})",
       R"({"updatedAt":1797556051123,"id":1,"name":"n",)"
       R"("link":"l","remainingData":3.0,"endTime":null,"website":"","description":"",)"
       R"("lastUpdate":5,"lastSuccessUpdate":6,"placeOnTop":false,"shareLinkQueryExtra":""})",
       true},
      {"subscription without link", sub, R"({"id":1,"name":"n"})", "\"link\" is missing", false},
      {"domain set without inverse", ads, R"({"name":"s","useBloomFilter":false})",
       "\"inverse\" is missing", false},
      {"domain set time as integer", ads,
       R"({"name":"s","inverse":false,"useBloomFilter":false,"updatedAt":5})",
       "\"updatedAt\": expected a date-time text", false},
      {"domain set with offset time", ads,
       R"({"name":"s","inverse":false,"useBloomFilter":false,"updatedAt":"2026-12-18T09:07:31.123 +08:00"})",
       R"({"updatedAt":"2026-12-18T01:07:31.123Z","name":"s","inverse":false,"geositeConfig":null,)"
       R"("useBloomFilter":false,"clashRuleUrls":null,"geoUrl":null})",
       true},
      {"selector without time", sel, R"({"name":"p","config":"{}"})",
       R"({"name":"p","config":"{}","updatedAt":null})", true},
      {"selector config as object", sel, R"({"name":"p","config":{}})",
       "\"config\": expected a string", false},
      {"app id as object", app, R"({"id":1,"appSetName":"a","appId":{}})",
       "\"appId\": expected a string", false},
      {"app icon out of range", app, R"({"id":1,"appSetName":"a","appId":"{}","icon":[256]})",
       "byte value", false},
      {"mode without servers", mode, R"({"id":1,"name":"m","routerConfig":"{}","dnsRules":"{}"})",
       R"({"id":1,"name":"m","routerConfig":"{}","dnsRules":"{}","internalDnsServers":[]})", true},
      {"mode id as text", mode, R"({"id":"1","name":"m","routerConfig":"{}","dnsRules":"{}"})",
       "\"id\": expected an integer", false},
      {"mode servers not strings", mode,
       R"({"id":1,"name":"m","routerConfig":"{}","dnsRules":"{}","internalDnsServers":[1]})",
       "a string in the array", false},
      {"ssh auth method out of range", ssh,
       R"({"id":1,"name":"s","address":"h","storageKey":"k","authMethod":2})", "2", false},
      {"cidr with a key that is no number", cidr, R"({"id":1,"ipSetName":"ip","cidr":"{\"x\":1}"})",
       "\"cidr\"", false},
      {"ip set urls not an array", ips, R"({"name":"ip","inverse":false,"clashRuleUrls":"u"})",
       "an array of strings", false},
      {"dns server with null kinds", dns, R"({"id":1,"name":"d","serialDnsServer":null})",
       R"({"id":1,"updatedAt":null,"name":"d","dnsServer":null,"concurrentDnsServer":null,)"
       R"("serialDnsServer":null})",
       true},
      {"group time not a date", group, R"({"name":"g","placeOnTop":true,"updatedAt":"yesterday"})",
       "invalid date-time text", false},
      {"not an object", group, R"([1])", "must be an object", false},
  };
  for (const ReadCase& c : cases) {
    SCOPED_TRACE(c.name);
    // Each input is well-formed JSON, so this parse succeeds and an expected error comes from the
    // row's own reader.
    auto r = c.read(Json::parse(c.json));
    if (c.ok) {
      ASSERT_TRUE(r.has_value()) << r.error().Message();
      EXPECT_EQ(*r, c.want);
    } else {
      ASSERT_FALSE(r.has_value()) << *r;
      // Only a part is searched for, which lets the wording around it change while the key or the
      // reason must still be named.
      EXPECT_NE(r.error().Message().find(c.want), std::string::npos) << r.error().Message();
    }
  }
}

TEST(RowTextTest, RowsAndCompanionsPrintTheirFields) {
  ZoneScope zone("UTC0");
  // The extra parentheses keep the commas inside the braces from being taken as separators of the
  // macro's arguments.
  EXPECT_EQ((OutboundHandlerGroupRelation{"default", 7}).toString(),
            "OutboundHandlerGroupRelation(groupName: default, handlerId: 7)");
  EXPECT_EQ((SelectorHandlerRelation{3, "proxy", 42}).toString(),
            "SelectorHandlerRelation(id: 3, selectorName: proxy, handlerId: 42)");
  EXPECT_EQ((SshServer{std::nullopt, 1, "s", "h", "k", "DE", AuthMethod::kPassword}).toString(),
            "SshServer(updatedAt: null, id: 1, name: s, address: h, storageKey: k, country: DE, "
            "authMethod: AuthMethod.password)");
  // The insert helper marks just its arguments as present; the other entries stay absent and print
  // as such, even where the column can be null.
  EXPECT_EQ(GreatIpSetsCompanion::insert("g", {}).toString(),
            "GreatIpSetsCompanion(updatedAt: absent, name: Value(g), greatIpSetConfig: Value({}), "
            "oppositeName: absent, rowid: absent)");
  // A present null is told apart from an absent entry.
  AtomicDomainSetsCompanion c;
  c.updatedAt = std::nullopt;
  EXPECT_EQ(c.toString(),
            "AtomicDomainSetsCompanion(updatedAt: Value(null), name: absent, geositeConfig: "
            "absent, useBloomFilter: absent, clashRuleUrls: absent, geoUrl: absent, inverse: "
            "absent, rowid: absent)");
}

// A row made field by field (as the screens and tests do) reads as the column defaults where it
// was not set: memory that held something else must not show through an enum column.
TEST(RowDefaultsTest, AFieldNotSetReadsAsItsTypesDefault) {
  // Placement new needs storage aligned for the type, which a plain byte array does not promise.
  alignas(SshServer) unsigned char storage[sizeof(SshServer)];
  std::memset(storage, 0xA5, sizeof(storage));
  // There are no parentheses after the type on purpose of the check: SshServer() could zero the
  // memory first, and a field without an initializer would then look like a proper default instead
  // of showing the 0xA5 bytes.
  auto* row = new (storage) SshServer;
  EXPECT_EQ(row->authMethod, AuthMethod::kPassword);
  EXPECT_EQ(row->id, 0);
  EXPECT_FALSE(row->country.has_value());
  // An object made by placement new is not destroyed with its storage, so the destructor is called
  // by hand to release the strings.
  row->~SshServer();
}

// The rows hold separate copies of their messages, so equality has to look at the contents; moving
// one prefix from 8 to 9 is enough to break it. A null time and a set one differ as well, and
// resetting the time makes both equality and hash agree again.
TEST(RowEqualityTest, EqualRowsHashAlikeAndMessagesCompareByContent) {
  Cidr a{1, "ip", TenSlashEight()};
  Cidr b = a;
  EXPECT_EQ(a, b);
  EXPECT_EQ(a.hash(), b.hash());
  b.cidr.set_prefix(9);
  EXPECT_FALSE(a == b);
  Subscription s{std::nullopt, 1, "n", "l", std::nullopt, std::nullopt, "", "", 1, 2, false, ""};
  Subscription t = s;
  t.updatedAt = Local();
  EXPECT_FALSE(s == t);
  t.updatedAt.reset();
  EXPECT_EQ(s, t);
  EXPECT_EQ(s.hash(), t.hash());
}

// What a row or companion writes, on a real file: which columns, which defaults, which NULLs.
class RowStorageTest : public ::testing::Test {
 protected:
  // db_ is built from loop_ and dir_, which works because both are declared before it; members are
  // initialized in order of declaration.
  RowStorageTest() : db_(loop_, dir_.File("quarl_database.sqlite")) {}

  // Hands the closure to the database's Run and waits on the loop for its result, so the tests
  // read as straight-line code. The closures receive the SQLite connection as their argument.
  template <class Fn>
  auto Job(Fn fn) {
    return Await(loop_, db_.Run(std::move(fn)));
  }
  // Gives the result as text to compare: columns are split by a bar, each row ends in a newline
  // and a null prints as NULL.
  std::string Text(const std::string& sql) { return testing::QueryText(loop_, db_, sql); }
  // Inserts one companion and reports an error as a test failure. The fatal assertion returns from
  // this helper only, so the calling test goes on to its next line.
  template <class C>
  void Write(const C& companion) {
    auto insert = [companion](SQLite::Database& c) { return InsertCompanion(c, companion); };
    auto r = Job(insert);
    ASSERT_TRUE(r.has_value()) << r.error().Message();
  }
  // Maps each result row with R::map. The first row that cannot be mapped fails the whole read and
  // drops the rows already collected, which is what the bad-value tests rely on.
  template <class R>
  quarl::Result<std::vector<R>> ReadAll(const std::string& sql) {
    auto read = [sql](SQLite::Database& c) -> quarl::Result<std::vector<R>> {
      SQLite::Statement q(c, sql);
      std::vector<R> out;
      while (q.executeStep()) {
        auto row = R::map(q);
        if (!row) return quarl::Err(row.error());
        out.push_back(std::move(*row));
      }
      return out;
    };
    return Job(read);
  }

  // Declared first, so the zone is set before the database is opened and is restored only after
  // the database is gone.
  ZoneScope zone_{"CST-8"};
  runtime::FakeLoop loop_;
  TempDir dir_;
  AppDatabase db_;
};

TEST_F(RowStorageTest, ARowWrittenThroughItsCompanionReadsBackEqual) {
  Subscription s{Local(), 0,  "n", "https://l", std::nullopt, std::nullopt,
                 "w",     "", 5,   6,           true,         "?a=1"};
  s.id = 11;
  // Null columns become absent entries; written, they take their SQL NULL.
  SubscriptionsCompanion c = s.toCompanion();
  EXPECT_FALSE(c.remainingData.present());
  EXPECT_FALSE(c.endTime.present());
  Write(c);
  // The time is stored as local text with its offset, not as the milliseconds that the JSON form
  // of this class uses, and the flag is stored as 1.
  EXPECT_EQ(Text("SELECT updated_at, remaining_data, end_time, place_on_top FROM subscriptions"),
            "2026-12-18T09:07:31.123 +08:00|NULL|NULL|1\n");
  auto rows = ReadAll<Subscription>("SELECT * FROM subscriptions");
  ASSERT_TRUE(rows.has_value()) << rows.error().Message();
  // Fatal, because the next line indexes the first row.
  ASSERT_EQ(rows->size(), 1u);
  EXPECT_EQ((*rows)[0], s) << (*rows)[0].toString();
}

// The argument says whether null fields are dropped. With false, country is there as an SQL NULL,
// which an update would write; with true, it is not named, and an update would leave the stored
// value alone.
TEST_F(RowStorageTest, ToColumnsLeavesNullsOutOnlyWhenAsked) {
  SshServer s{std::nullopt, 1, "s", "h", "k", std::nullopt, AuthMethod::kSshKey};
  auto kept = s.toColumns(false);
  auto left = s.toColumns(true);
  ASSERT_TRUE(kept && left);
  // Find gives a null pointer for a column that is not named, so this must hold before the next
  // line dereferences it.
  ASSERT_NE(kept->Find("country"), nullptr);
  EXPECT_EQ(*kept->Find("country"), SqlValue(Null{}));
  EXPECT_EQ(left->Find("country"), nullptr);
  EXPECT_EQ(left->Find("updated_at"), nullptr);
  EXPECT_EQ(*left->Find("auth_method"), SqlValue(int64_t{1}));
}

TEST_F(RowStorageTest, SetRowsKeepANullUpdatedAtAndCompanionsCopy) {
  AtomicDomainSet set{"s",          std::nullopt, false, false, std::vector<std::string>{},
                      std::nullopt, std::nullopt};
  // A null updatedAt is a present NULL: the insert stores NULL, not the insert time. An empty
  // list is stored as "[]".
  AtomicDomainSetsCompanion c = set.toCompanion();
  ASSERT_TRUE(c.updatedAt.present());
  Write(c);
  EXPECT_EQ(Text("SELECT updated_at, clash_rule_urls, geosite_config FROM atomic_domain_sets WHERE "
                 "name = 's'"),
            "NULL|[]|NULL\n");
  // copyWith replaces what it is given and keeps the rest.
  AtomicDomainSetsCompanion changes;
  // Only inverse is present in changes, so name and the present NULL in updatedAt must come from
  // c.
  changes.inverse = true;
  AtomicDomainSetsCompanion copy = c.copyWith(changes);
  EXPECT_TRUE(copy.inverse.value());
  EXPECT_EQ(copy.name.value(), "s");
  EXPECT_TRUE(copy.updatedAt.present());
  // Without its updatedAt an insert stamps the local time; a given rowid is the row number.
  AtomicDomainSetsCompanion other = AtomicDomainSetsCompanion::insert("t");
  other.rowid = 40;
  Write(other);
  const std::string row = Text("SELECT rowid, updated_at FROM atomic_domain_sets WHERE name = 't'");
  EXPECT_EQ(row.substr(0, 3), "40|");
  // The insert time changes from run to run, so only the offset of the fixed zone is checked.
  EXPECT_NE(row.find(" +08:00"), std::string::npos) << row;
  // The order by name puts s at index 0, which the checks below depend on.
  auto sets = ReadAll<AtomicDomainSet>(
      "SELECT * FROM atomic_domain_sets WHERE name IN ('s', 't') ORDER BY name");
  ASSERT_TRUE(sets.has_value()) << sets.error().Message();
  ASSERT_EQ(sets->size(), 2u);
  EXPECT_FALSE((*sets)[0].updatedAt.has_value());
  // The stored [] comes back as a present, empty list and not as null, so the two stay distinct
  // through the database.
  EXPECT_EQ((*sets)[0].clashRuleUrls, std::vector<std::string>{});
}

// A synced change of kind rewrites all three server columns.
TEST_F(RowStorageTest, ADnsServerCompanionWritesEveryServerColumn) {
  // An empty message still counts as set: its column is not NULL, hence the 0 in the third place
  // of 1|1|0.
  kivo::dns::SerialDnsServer serial;
  DnsServer before{1, "d", std::nullopt, std::nullopt, serial, std::nullopt};
  Write(before.toCompanion());
  EXPECT_EQ(Text("SELECT dns_server IS NULL, concurrent_dns_server IS NULL, serial_dns_server IS "
                 "NULL FROM dns_servers"),
            "1|1|0\n");
  DnsServer after{1, "d", kivo::dns::DnsServerConfig{}, std::nullopt, std::nullopt, Local()};
  auto update = [after](SQLite::Database& c) -> quarl::Result<int> {
    // The companion names the unset kinds as present NULLs, so the update clears the old serial
    // column. Values taken from the row's own toColumns() would skip it, and the row would end up
    // holding two kinds at once.
    auto values = after.toCompanion().toColumns();
    if (!values) return quarl::Err(values.error());
    return Update(c, DnsServer::table(), *values, {{"id", int64_t{1}}});
  };
  auto changed = Job(update);
  ASSERT_TRUE(changed.has_value()) << changed.error().Message();
  // Update reports how many rows it changed; one means that the id condition matched the row
  // written above.
  EXPECT_EQ(*changed, 1);
  EXPECT_EQ(Text("SELECT dns_server IS NULL, concurrent_dns_server IS NULL, serial_dns_server IS "
                 "NULL FROM dns_servers"),
            "0|1|1\n");
  auto rows = ReadAll<DnsServer>("SELECT * FROM dns_servers");
  ASSERT_TRUE(rows.has_value()) << rows.error().Message();
  EXPECT_TRUE((*rows)[0].dnsServer.has_value());
  EXPECT_FALSE((*rows)[0].serialDnsServer.has_value());
  // Its own columns leave the unset kinds out.
  auto columns = after.toColumns();
  ASSERT_TRUE(columns.has_value());
  EXPECT_EQ(columns->Find("serial_dns_server"), nullptr);
}

TEST_F(RowStorageTest, HandWrittenCompanionsNameWhatTheirRowsOwn) {
  // A group's companion never names place_on_top: an update keeps the stored choice.
  OutboundHandlerGroupsCompanion g = OutboundHandlerGroupsCompanion::insert("g");
  g.placeOnTop = true;
  Write(g);
  auto update = [](SQLite::Database& c) -> quarl::Result<int> {
    // The row says false for placeOnTop while the table holds true. The stored 1 survives because
    // the companion does not carry the field.
    auto values = OutboundHandlerGroup{"g", false, Local()}.toCompanion().toColumns();
    if (!values) return quarl::Err(values.error());
    return Update(c, OutboundHandlerGroup::table(), *values, {{"name", std::string("g")}});
  };
  ASSERT_TRUE(Job(update).has_value());
  EXPECT_EQ(Text("SELECT place_on_top FROM outbound_handler_groups WHERE name = 'g'"), "1\n");

  // A routing mode's companion leaves updated_at to the insert; its rows never read it.
  kivo::router::RouterConfig routing;
  routing.add_rules()->set_selector_tag("a");
  // A rule with no tag between two with the same tag: getSelectorTags must skip the empty one and
  // keep the duplicate, giving a, a.
  routing.add_rules();
  routing.add_rules()->set_selector_tag("a");
  Write(CustomRouteMode{5, "m", routing, {}, {}}.toCompanion());
  EXPECT_NE(Text("SELECT updated_at FROM custom_route_modes WHERE id = 5"), "NULL\n");
  auto modes = ReadAll<CustomRouteMode>("SELECT * FROM custom_route_modes WHERE id = 5");
  ASSERT_TRUE(modes.has_value()) << modes.error().Message();
  EXPECT_EQ((*modes)[0].getSelectorTags(), (std::vector<std::string>{"a", "a"}));
  EXPECT_FALSE((*modes)[0].hasDefaultProxySelector());
  EXPECT_FALSE(CustomRouteMode{}.hasDefaultProxySelector());

  // A selector's companion writes a null updatedAt as NULL; its own columns leave it out.
  HandlerSelector s{"p", {}, std::nullopt};
  Write(s.toCompanion());
  EXPECT_EQ(Text("SELECT updated_at FROM handler_selectors WHERE name = 'p'"), "NULL\n");
  EXPECT_EQ(s.toColumns()->Find("updated_at"), nullptr);
}

// The inserts themselves succeed, as the table accepts these values; it is the mapping on read
// that refuses them.
TEST_F(RowStorageTest, MappingFailsOnBadStoredValues) {
  auto bad = [](SQLite::Database& c) {
    c.exec(
        "INSERT INTO ssh_servers (id, name, address, storage_key, auth_method) VALUES (1, 's', "
        "'h', 'k', 7)");
    c.exec("INSERT INTO outbound_handler_groups (name) VALUES ('x')");
    // A lone 0xff byte is a protobuf varint whose top bit promises another byte, so the config
    // cannot be parsed.
    c.exec("INSERT INTO handler_selectors (name, config) VALUES ('p', x'ff')");
  };
  ASSERT_TRUE(Job(bad).has_value());
  EXPECT_FALSE(ReadAll<SshServer>("SELECT * FROM ssh_servers").has_value());
  EXPECT_FALSE(
      ReadAll<HandlerSelector>("SELECT * FROM handler_selectors WHERE name = 'p'").has_value());
  // A column the read did not select.
  auto missing = ReadAll<OutboundHandlerGroup>("SELECT name FROM outbound_handler_groups");
  ASSERT_FALSE(missing.has_value());
  EXPECT_NE(missing.error().Message().find("place_on_top"), std::string::npos);
  // Under a prefix, as a join names its columns.
  auto joined = ReadAll<OutboundHandlerGroupRelation>(
      "SELECT 'g' AS \"r.group_name\", 7 AS \"r.handler_id\"");
  EXPECT_FALSE(joined.has_value());
  auto read = [](SQLite::Database& c) -> quarl::Result<OutboundHandlerGroupRelation> {
    SQLite::Statement q(c, "SELECT 'g' AS \"r.group_name\", 7 AS \"r.handler_id\"");
    // Mapping reads the statement's current row, so one step has to come first; a select of
    // constants yields exactly one row.
    q.executeStep();
    // With the prefix r, the column looked up is r.group_name. The same columns failed above,
    // where ReadAll maps without a prefix.
    return OutboundHandlerGroupRelation::map(q, "r");
  };
  auto r = Job(read);
  ASSERT_TRUE(r.has_value()) << r.error().Message();
  EXPECT_EQ(*r, (OutboundHandlerGroupRelation{"g", 7}));
}

}  // namespace
}  // namespace corvane::database
