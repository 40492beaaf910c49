#include "ui/data/managers/managers.h"

#include "ui/data/database/testing.h"

#include <gtest/gtest.h>

#include <unordered_set>

namespace corvane::managers {
namespace {

using database::AppDatabase;
using database::Blob;
using database::testing::Await;
using database::testing::TempDir;

std::string Text(const Row& row, std::string_view column) {
  const SqlValue* v = row.Find(column);
  if (!v || !std::holds_alternative<std::string>(*v)) return "<none>";
  return std::get<std::string>(*v);
}

std::vector<std::string> Texts(const std::vector<Row>& rows, std::string_view column) {
  std::vector<std::string> out;
  for (const Row& r : rows) out.push_back(Text(r, column));
  return out;
}

class ManagersTest : public ::testing::Test {
 protected:
  void SetUp() override {
    db_ = std::make_shared<AppDatabase>(loop_, dir_.File("app.db"));
    auto fill = [](SQLite::Database& c) {
      c.exec(
          "INSERT INTO handler_selectors (name, config) VALUES ('fast', x'01'), ('slow', x'02');"
          "INSERT INTO subscriptions (id, name, link, last_update, last_success_update) VALUES "
          "  (1, 's1', 'l1', 0, 0), (2, 's2', 'l2', 0, 0);"
          "INSERT INTO outbound_handler_groups (name) VALUES ('work');"
          "INSERT INTO selector_subscription_relations (id, selector_name, subscription_id) "
          "  VALUES (10, 'fast', 1), (11, 'fast', 2), (12, 'slow', 2);"
          "INSERT INTO selector_handler_group_relations (id, selector_name, group_name) "
          "  VALUES (20, 'slow', 'work');"
          "INSERT INTO great_ip_sets (name, great_ip_set_config, opposite_name) VALUES "
          "  ('gi', x'1a026769', 'gj');"
          "INSERT INTO great_domain_sets (name, opposite_name, \"set\") VALUES ('gd', '', x'');"
          "INSERT INTO atomic_ip_sets (name) VALUES ('lan'), ('wan'), ('none');"
          "INSERT INTO cidrs (ip_set_name, cidr) VALUES ('lan', x'0a01'), ('lan', x'0a02'), "
          "  ('wan', x'0a03');"
          "INSERT INTO atomic_domain_sets (name) VALUES ('ads');"
          "INSERT INTO geo_domains (geo_domain, domain_set_name) VALUES (x'1201', 'ads'), "
          "  (x'1202', 'Fallback');");
    };
    auto r = Await(loop_, db_->Run(fill));
    ASSERT_TRUE(r) << r.error().Message();
  }

  std::vector<Row> Get(const TableManager& m, bool distinct = false) {
    auto r = Await(loop_, m.get(distinct));
    EXPECT_TRUE(r) << r.error().Message();
    return r ? *r : std::vector<Row>{};
  }

  runtime::FakeLoop loop_;
  TempDir dir_;
  std::shared_ptr<AppDatabase> db_;
};

TEST_F(ManagersTest, TheFiveReadsOfTheEditors) {
  AppDatabaseManager hub(db_);
  EXPECT_EQ(Texts(Get(hub.handlerSelectors()), "name"),
            (std::vector<std::string>{"代理", "fast", "slow"}));  // built-in row first
  const auto great_ip = Get(hub.greatIpSets());
  ASSERT_EQ(great_ip.size(), 1u);
  EXPECT_EQ(Text(great_ip[0], "opposite_name"), "gj");
  EXPECT_EQ(std::get<Blob>(*great_ip[0].Find("great_ip_set_config")).bytes, "\x1a\x02gi");
  EXPECT_EQ(Texts(Get(hub.greatDomainSets()), "name"), std::vector<std::string>{"gd"});

  auto in_set = [&](TableManager m, std::string set) {
    return m.filter([&](FilterComposer& f) {
      return f.ref(m.table().sqlName() == "cidrs" ? "ipSetName" : "domainSetName")
          .column("name")
          .equals(set);
    });
  };
  EXPECT_EQ(Texts(Get(in_set(hub.cidrs(), "lan")), "ip_set_name"),
            (std::vector<std::string>{"lan", "lan"}));
  EXPECT_TRUE(Get(in_set(hub.cidrs(), "none")).empty());
  EXPECT_TRUE(Get(in_set(hub.cidrs(), "absent")).empty());
  const auto domains = Get(in_set(hub.geoDomains(), "ads"));
  ASSERT_EQ(domains.size(), 1u);
  EXPECT_EQ(std::get<Blob>(*domains[0].Find("geo_domain")).bytes, "\x12\x01");
}

TEST_F(ManagersTest, ReferenceTermJoinsAnAliasNamedAfterBothEnds) {
  const TableManager m = AppDatabaseManager(db_).cidrs().filter(
      [](FilterComposer& f) { return f.ref("ipSetName").column("name").equals(std::string("x")); });
  EXPECT_EQ(m.SelectSql(false),
            "SELECT \"cidrs\".\"id\", \"cidrs\".\"ip_set_name\", \"cidrs\".\"cidr\" FROM "
            "\"cidrs\" LEFT OUTER JOIN \"atomic_ip_sets\" "
            "\"cidrs__ip_set_name__atomic_ip_sets__name\" ON \"cidrs\".\"ip_set_name\" = "
            "\"cidrs__ip_set_name__atomic_ip_sets__name\".\"name\" WHERE "
            "\"cidrs__ip_set_name__atomic_ip_sets__name\".\"name\" = ?");
  // The same reference twice joins once.
  const TableManager twice = m.filter(
      [](FilterComposer& f) { return f.ref("ip_set_name").column("inverse").equals(int64_t{0}); });
  const std::string sql = twice.SelectSql(true);
  EXPECT_EQ(sql.find("LEFT OUTER JOIN"), sql.rfind("LEFT OUTER JOIN"));
  EXPECT_EQ(twice.Args().size(), 2u);
}

TEST_F(ManagersTest, SecondFilterNarrowsAndLeavesTheFirstManagerAlone) {
  const TableManager all = AppDatabaseManager(db_).cidrs();
  const TableManager lan = all.filter(
      [](FilterComposer& f) { return f.column("ipSetName").equals(std::string("lan")); });
  const TableManager one =
      lan.filter([](FilterComposer& f) { return f.column("cidr").equals(Blob{"\x0a\x02"}); });
  EXPECT_EQ(Get(all).size(), 3u);
  EXPECT_EQ(Get(lan).size(), 2u);
  const auto rows = Get(one);
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(std::get<Blob>(*rows[0].Find("cidr")).bytes, "\x0a\x02");
  // Either condition alone would let a "wan" row through; both together let none.
  const TableManager none =
      lan.filter([](FilterComposer& f) { return f.column("cidr").equals(Blob{"\x0a\x03"}); });
  EXPECT_TRUE(Get(none).empty());
}

TEST_F(ManagersTest, GetSingleOrNullWithNoneOneAndTwoRows) {
  const TableManager relations =
      TableManager(db_, TableObject(*database::TableByName("selector_subscription_relations")));
  auto for_sub = [&](int64_t id) {
    return relations.filter(
        [id](FilterComposer& f) { return f.column("subscriptionId").equals(id); });
  };
  auto none = Await(loop_, for_sub(3).getSingleOrNull());
  ASSERT_TRUE(none);
  EXPECT_FALSE(none->has_value());
  auto one = Await(loop_, for_sub(1).getSingleOrNull());
  ASSERT_TRUE(one && one->has_value());
  EXPECT_EQ(Text(**one, "selector_name"), "fast");
  auto two = Await(loop_, for_sub(2).getSingleOrNull());
  ASSERT_FALSE(two);
  EXPECT_EQ(two.error().Message(), "Too many elements");
  auto single_none = Await(loop_, for_sub(3).getSingle());
  ASSERT_FALSE(single_none);
  EXPECT_EQ(single_none.error().Message(), "No element");
  EXPECT_TRUE(Await(loop_, for_sub(1).getSingle()));
}

TEST_F(ManagersTest, ReferencesOfASelectorRow) {
  const auto selectors =
      Get(AppDatabaseManager(db_).handlerSelectors().filter([](FilterComposer& f) {
        return f.column("name").isIn({std::string("fast"), std::string("slow")});
      }));
  ASSERT_EQ(selectors.size(), 2u);
  for (const Row& row : selectors) {
    HandlerSelectorsTableReferences refs(db_, row);
    const std::string name = Text(row, "name");
    const auto subs = Get(refs.selectorSubscriptionRelationsRefs());
    EXPECT_EQ(subs.size(), name == "fast" ? 2u : 1u) << name;
    for (const Row& s : subs) EXPECT_EQ(Text(s, "selector_name"), name);
    EXPECT_EQ(Get(refs.selectorHandlerGroupRelationsRefs()).size(), name == "slow" ? 1u : 0u);
    EXPECT_TRUE(Get(refs.selectorHandlerRelationsRefs()).empty());
  }
}

TEST(TableObjectTest, IdentityFollowsTheAliasedName) {
  const database::Table& selectors = *database::TableByName("handler_selectors");
  const TableObject plain(selectors);
  const TableObject a1 = *TableObject::Aliased(selectors, "x");
  const TableObject a2 = *TableObject::Aliased(selectors, "x");
  const TableObject b = *TableObject::Aliased(selectors, "y");
  EXPECT_FALSE(plain == a1);
  EXPECT_TRUE(a1 == a2);
  EXPECT_EQ(a1.hash(), a2.hash());
  EXPECT_FALSE(a1 == b);
  EXPECT_TRUE(plain == TableObject(selectors));
  EXPECT_EQ(a1.aliasedName(), "x");
  EXPECT_EQ(a1.sqlName(), "handler_selectors");
  // Same aliased name over another table is another object.
  const TableObject groups_as_x =
      *TableObject::Aliased(*database::TableByName("outbound_handler_groups"), "x");
  EXPECT_FALSE(a1 == groups_as_x);
  std::unordered_set<TableObject, TableObjectHash> set{plain, a1, a2, b};
  EXPECT_EQ(set.size(), 3u);
  EXPECT_FALSE(TableObject::Aliased(*database::TableByName("cidrs"), "c"));
  EXPECT_FALSE(TableObject::Aliased(*database::TableByName("great_ip_sets"), "g"));
}

}  // namespace
}  // namespace corvane::managers
