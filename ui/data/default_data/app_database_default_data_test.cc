/*
 * Runs the default data code against a real SQLite file and checks the stored rows with SQL.
 * `Env::Start` plays one start of the program; calling it again on the same `Env` plays a later
 * start, because database and settings are kept. Results are compared as text, with columns parted
 * by "|" and a newline after each row.
 */
#include "ui/data/default_data/app_database_default_data.h"

#include "ui/common/utils.h"
#include "ui/data/database/testing.h"
#include "ui/l10n/l10n.h"

#include <gtest/gtest.h>

namespace corvane::default_data {
namespace {

using database::testing::Await;
using database::testing::QueryText;
using database::testing::TempDir;
using l10n::Language;

// Keeps the mode of each event, so a test can count the events and compare the announced row with
// the stored one.
class RecordingBloc final : public ProxySelectorBloc {
 public:
  void add(RoutingModeSelectionChangeEvent e) override { events.push_back(e.mode); }
  std::vector<database::CustomRouteMode> events;
};

// A real database file in a temporary folder, in-memory settings and a recording routing holder.
struct Env {
  // The order of the members matters: `db` needs `dir` and `loop`, and `port` refers to `db`.
  // Destruction runs in reverse, so the database is gone before its folder.
  TempDir dir;
  runtime::FakeLoop loop;
  database::AppDatabase db{loop, dir.File("quarl_database.sqlite")};
  std::unique_ptr<pref_helper::PreferenceStore> store = pref_helper::PreferenceStore::InMemory();
  pref_helper::PrefHelperExtension prefs{*store};
  AppDatabaseDefaultData port{db};
  RecordingBloc bloc;

  // Gives an error that is true on failure, hence the `ASSERT_FALSE` around calls that must
  // succeed.
  quarl::Error Start(Language language, const std::string& country) {
    return Await(loop, insertDefault(language, country, prefs, port, bloc));
  }
  // Also used for statements that change data; these give no rows and so an empty string.
  std::string Q(const std::string& sql) { return QueryText(loop, db, sql); }
};

// Covers both countries with templates of their own and two without. For "zh_CN" the country is
// CN, so GFW and CN are stored first and the proxy-all mode last, which the order by id shows. "C"
// names no country and gives "Unknown", which gets the proxy-all mode alone, like "DE".
TEST(AppDatabaseDefaultDataTest, FirstStartPerLocale) {
  struct Case {
    std::string locale;
    Language language;
    std::string country;
    std::string modes;  // names by id
    std::string proxy_all;
    std::string dns;          // names by id
    std::string custom_sets;  // atomic domain set names that must exist, one a line
  };
  // `custom_sets` follows the sort order of SQLite, not the order of insertion: 代 (U+4EE3) sorts
  // before 直 (U+76F4), and Latin letters before Cyrillic ones.
  const std::vector<Case> cases = {
      {"zh_CN", Language::zh, "CN", "GFW\nCN\n全局\n", "全局",
       "Fake DNS Server\n代理DNS服务器\n直连DNS服务器\n", "自定义代理\n自定义直连\n"},
      {"ru_RU", Language::ru, "RU",
       "Россия заблокировала\nРоссия заблокировала (все)\nПрокси Все\n", "Прокси Все",
       "Fake DNS Server\nПрокси-сервер DNS\nПрямой DNS-сервер\n",
       "Custom Direct\nПользовательский прокси\n"},
      {"de_DE", Language::en, "DE", "Proxy All\n", "Proxy All",
       "Fake DNS Server\nProxy DNS Server\nDirect DNS Server\n", "Custom Direct\nCustom Proxy\n"},
      {"C", Language::en, "Unknown", "Proxy All\n", "Proxy All",
       "Fake DNS Server\nProxy DNS Server\nDirect DNS Server\n", "Custom Direct\nCustom Proxy\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.locale);
    // The country comes from the system locale, as at a real first start.
    const std::string country = common::getUserCountryFromLocale(l10n::ParseLocale(c.locale));
    EXPECT_EQ(country, c.country);
    // A new `Env` for each locale, since a second start on the same one would skip the templates.
    Env e;
    ASSERT_FALSE(e.Start(c.language, country));
    EXPECT_EQ(e.Q("SELECT name FROM custom_route_modes ORDER BY id"), c.modes);
    EXPECT_EQ(e.Q("SELECT name FROM dns_servers ORDER BY id"), c.dns);
    EXPECT_EQ(e.prefs.routingMode(), c.proxy_all);
    EXPECT_TRUE(e.prefs.databaseInitialized());
    // An assertion, not an expectation, because the lines below index the first event.
    ASSERT_EQ(e.bloc.events.size(), 1u);
    EXPECT_EQ(e.bloc.events[0].name, c.proxy_all);
    EXPECT_EQ(e.bloc.events[0].routerConfig.rules_size(), 7);
    // The event must carry the id the database assigned, which shows that the mode was read back
    // after it was stored.
    EXPECT_EQ(e.Q("SELECT id FROM custom_route_modes WHERE name = '" + c.proxy_all + "'"),
              std::to_string(e.bloc.events[0].id) + "\n");
    for (const char* table : {"atomic_domain_sets", "atomic_ip_sets"}) {
      EXPECT_EQ(e.Q(std::string("SELECT name FROM ") + table + " WHERE name IN ('" +
                    CustomSetNames::In(c.language).customDirect + "', '" +
                    CustomSetNames::In(c.language).customProxy + "') ORDER BY name"),
                c.custom_sets)
          << table;
    }
    // Every row written got its time stamp.
    for (const char* table : {"custom_route_modes", "dns_servers", "atomic_domain_sets",
                              "atomic_ip_sets", "great_domain_sets", "great_ip_sets", "app_sets"}) {
      EXPECT_EQ(e.Q(std::string("SELECT count(*) FROM ") + table + " WHERE updated_at IS NULL"),
                "0\n")
          << table;
    }
  }
}

// Language and country are independent: English names, but the templates for China. In "CN|1|0|1"
// the set uses a bloom filter, is not inverted and has a null `geo_url`.
TEST(AppDatabaseDefaultDataTest, SetsOfTheChinaTemplates) {
  Env e;
  ASSERT_FALSE(e.Start(Language::en, "CN"));
  EXPECT_EQ(e.Q("SELECT name, use_bloom_filter, inverse, geo_url IS NULL FROM atomic_domain_sets "
                "WHERE name IN ('CN', 'GFW', 'CN Games', 'Fallback') ORDER BY name"),
            "CN|1|0|1\nCN Games|0|0|1\nFallback|0|0|1\nGFW|0|0|1\n");
  EXPECT_EQ(e.Q("SELECT name, opposite_name FROM great_domain_sets ORDER BY name"),
            "CN Domains Exclude GFW|!CN Domains Exclude GFW\n"
            "CN Mode Direct Domains|CN Mode Proxy Domains\n"
            "GFW Mode Proxy Domains|NULL\n"
            "Proxy-All Mode Direct Domains|Proxy-All Mode Proxy Domains\n");
  EXPECT_EQ(e.Q("SELECT name, inverse FROM atomic_ip_sets WHERE name = 'Public'"), "Public|1\n");
  // Three templates each insert both app sets, yet one row of each remains because repeated names
  // are ignored.
  EXPECT_EQ(e.Q("SELECT name FROM app_sets ORDER BY name"), "Direct\nProxy\n");
}

// The second start must skip the templates but still restore a missing custom set. The third, in
// another language, adds the sets under their new names and leaves the English ones.
TEST(AppDatabaseDefaultDataTest, SecondStartAndLanguageSwitch) {
  Env e;
  ASSERT_FALSE(e.Start(Language::en, "CN"));
  // Ids are compared along with names: storing a mode again would give it a new id even though its
  // name stayed the same.
  const std::string modes = e.Q("SELECT id, name FROM custom_route_modes ORDER BY id");
  ASSERT_EQ(e.Q("DELETE FROM atomic_domain_sets WHERE name = 'Custom Proxy'"), "");
  ASSERT_FALSE(e.Start(Language::en, "CN"));
  EXPECT_EQ(e.Q("SELECT id, name FROM custom_route_modes ORDER BY id"), modes);  // not again
  EXPECT_EQ(e.Q("SELECT count(*) FROM atomic_domain_sets WHERE name = 'Custom Proxy'"), "1\n");
  EXPECT_EQ(e.bloc.events.size(), 1u);

  ASSERT_FALSE(e.Start(Language::zh, "CN"));
  EXPECT_EQ(e.Q("SELECT name FROM app_sets ORDER BY name"), "Direct\nProxy\n代理\n直连\n");
  // Two English names from the first start plus two Chinese ones from the third make four.
  EXPECT_EQ(e.Q("SELECT count(*) FROM atomic_ip_sets WHERE name IN ('自定义直连', '自定义代理', "
                "'Custom Direct', 'Custom Proxy')"),
            "4\n");
}

// Adds the proxy-all template a second time after the user's changes. The mode must be replaced,
// while sets, their entries and DNS servers stay as they were.
TEST(AppDatabaseDefaultDataTest, AddingABuiltInModeAgainReplacesOnlyTheMode) {
  Env e;
  ASSERT_FALSE(e.Start(Language::en, "DE"));
  // The user's own changes to sets and DNS servers of the template's names.
  ASSERT_EQ(e.Q("UPDATE atomic_domain_sets SET inverse = 1 WHERE name = 'Private'"), "");
  ASSERT_EQ(e.Q("INSERT INTO geo_domains (domain_set_name, geo_domain) VALUES ('Custom Direct', "
                "x'0a0161')"),
            "");
  // `hex` turns the stored configuration into text, so a change in its bytes would show as well as
  // a change of id.
  const std::string dns = e.Q("SELECT id, name, hex(dns_server) FROM dns_servers ORDER BY id");
  const std::string old_id = e.Q("SELECT id FROM custom_route_modes WHERE name = 'Proxy All'");
  ASSERT_FALSE(Await(
      e.loop, insertDefaultRouteMode(Language::en, DefaultRouteMode::proxyAll, "CN", e.port)));
  EXPECT_NE(e.Q("SELECT id FROM custom_route_modes WHERE name = 'Proxy All'"), old_id);
  EXPECT_EQ(e.Q("SELECT count(*) FROM custom_route_modes WHERE name = 'Proxy All'"), "1\n");
  EXPECT_EQ(e.Q("SELECT id, name, hex(dns_server) FROM dns_servers ORDER BY id"), dns);
  EXPECT_EQ(e.Q("SELECT inverse FROM atomic_domain_sets WHERE name = 'Private'"), "1\n");
  EXPECT_EQ(e.Q("SELECT count(*) FROM geo_domains WHERE domain_set_name = 'Custom Direct'"), "1\n");

  // From a template: the sets only, no mode row and no DNS server.
  ASSERT_FALSE(
      Await(e.loop, insertDefaultRouteMode(Language::en, DefaultRouteMode::white, "CN", e.port,
                                           /*setsOnly=*/true)));
  // The first start was for "DE", so no CN mode existed before. Zero here means the mode was
  // skipped, and the one set below means the rest of the template was not.
  EXPECT_EQ(e.Q("SELECT count(*) FROM custom_route_modes WHERE name = 'CN'"), "0\n");
  EXPECT_EQ(e.Q("SELECT count(*) FROM great_domain_sets WHERE name = 'CN Mode Direct Domains'"),
            "1\n");
}

// Templates are stored one transaction each, in the order GFW, CN, Proxy All. The refusal hits the
// second, so GFW stays, CN disappears entirely and Proxy All is never tried.
TEST(AppDatabaseDefaultDataTest, AFailedTemplateLeavesNothingOfItAndTheFirstStartPending) {
  Env e;
  // A trigger that refuses the CN template's composite set, inside its transaction.
  ASSERT_EQ(e.Q("CREATE TRIGGER refuse BEFORE INSERT ON great_ip_sets WHEN NEW.name = "
                "'CN Mode Direct IPs' BEGIN SELECT RAISE(ABORT, 'refused'); END"),
            "");
  quarl::Error err = e.Start(Language::en, "CN");
  ASSERT_TRUE(err);
  EXPECT_NE(err.Message().find("refused"), std::string::npos) << err.Message();
  EXPECT_FALSE(e.prefs.databaseInitialized());
  EXPECT_EQ(e.Q("SELECT name FROM custom_route_modes ORDER BY id"), "GFW\n");
  // Domain sets are written before the refused IP set, so zero rows here prove a rollback and not
  // merely an early stop.
  EXPECT_EQ(e.Q("SELECT count(*) FROM great_domain_sets WHERE name = 'CN Mode Direct Domains'"),
            "0\n");
  // The mode is announced only after all templates are stored, so a failed start sends nothing.
  EXPECT_TRUE(e.bloc.events.empty());

  ASSERT_EQ(e.Q("DROP TRIGGER refuse"), "");
  ASSERT_FALSE(e.Start(Language::en, "CN"));
  // Sorted by name because the retry stores GFW again and thereby changes its id.
  EXPECT_EQ(e.Q("SELECT name FROM custom_route_modes ORDER BY name"), "CN\nGFW\nProxy All\n");
  EXPECT_TRUE(e.prefs.databaseInitialized());
}

}  // namespace
}  // namespace corvane::default_data
