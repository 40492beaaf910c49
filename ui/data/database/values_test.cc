/*
 * Runs whole value sets through the write functions on a real database file and reads the stored
 * rows back as text. A case wraps its write in a lambda and hands it to the fixture, which drives
 * a fake loop until the result is there; the case then checks the returned row id or count, or the
 * exact error text. The integrity check is also called directly, without a database.
 */
#include "ui/data/database/values.h"

#include "ui/data/database/testing.h"

#include <SQLiteCpp/Statement.h>
#include <gtest/gtest.h>

#include <regex>

namespace corvane::database {
namespace {

using testing::Await;
using testing::TempDir;

// `name` must be a table of the schema, since the pointer from the lookup is dereferenced without
// a check.
const Table& T(std::string_view name) { return *TableByName(name); }

class ValuesTest : public ::testing::Test {
 protected:
  ValuesTest() : db_(loop_, dir_.File("quarl_database.sqlite")) {}

  // Blocks the test until the job is done, so a case can use the result on its next line.
  template <class Fn>
  auto Job(Fn fn) {
    return Await(loop_, db_.Run(std::move(fn)));
  }
  std::string Text(const std::string& sql) { return testing::QueryText(loop_, db_, sql); }

  // The order matters: `db_` is built from the loop and a path in the folder, so both are declared
  // before it and, as members are destroyed in reverse, both outlive it.
  runtime::FakeLoop loop_;
  TempDir dir_;
  AppDatabase db_;
};

TEST_F(ValuesTest, TheIntegrityCheckListsEachFailingColumnInOrder) {
  // Three columns are left out: `updated_at`, `name` and `link`. The first has a client default,
  // so only the other two may appear among the failures below.
  ValueSet values = {{"id", int64_t{1}},
                     {"remaining_data", 2.5},
                     {"end_time", int64_t{3}},
                     {"website", std::string("w")},
                     {"description", std::string("d")},
                     {"last_update", int64_t{4}},
                     {"last_success_update", int64_t{5}},
                     {"place_on_top", int64_t{0}},
                     {"share_link_query_extra", std::string()}};
  auto insert = [&values](SQLite::Database& c) { return Insert(c, T("subscriptions"), values); };
  Result<int64_t> r = Job(insert);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().Message(),
            "Sorry, SubscriptionsCompanion(updatedAt: absent, id: Value(1), name: absent, link: "
            "absent, remainingData: Value(2.5), endTime: Value(3), website: Value(w), "
            "description: Value(d), lastUpdate: Value(4), lastSuccessUpdate: Value(5), "
            "placeOnTop: Value(0), shareLinkQueryExtra: Value()) cannot be used for that "
            "because: \n"
            "• name: This value was required, but isn't present\n"
            "• link: This value was required, but isn't present\n");
  EXPECT_EQ(Text("SELECT count(*) FROM subscriptions"), "0\n");
  // The same set passes as an update.
  EXPECT_TRUE(ValidateIntegrity(T("subscriptions"), values, false).empty());

  // The insert shape's order: lastUpdate before lastSuccessUpdate.
  ValueSet named = {{"name", std::string("n")}, {"link", std::string("l")}};
  auto lines = ValidateIntegrity(T("subscriptions"), named, true);
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(lines[0].field, "lastUpdate");
  EXPECT_EQ(lines[1].field, "lastSuccessUpdate");

  // A null name fails on updates too.
  ValueSet null_name = {{"name", Null{}}};
  for (bool ins : {true, false}) {
    // On an insert the set also lacks `link` and the two times, so more than one line comes back;
    // `name` is still first because the order is that of the columns, not of the kind of failure.
    auto f = ValidateIntegrity(T("subscriptions"), null_name, ins);
    ASSERT_FALSE(f.empty());
    EXPECT_EQ(f[0].field, "name");
    EXPECT_EQ(f[0].message, kNotNullable);
  }
}

TEST_F(ValuesTest, AnInsertFillsTheClientDefaults) {
  auto insert = [](SQLite::Database& c) {
    return Insert(c, T("outbound_handlers"), {{"config", Blob{"\x0a\x01x"}}});
  };
  Result<int64_t> id = Job(insert);
  ASSERT_TRUE(id.has_value()) << id.error().Message();
  EXPECT_EQ(*id, 1);
  // Twelve columns: false as 0, three empty texts, a real zero printed as 0.0, six integer zeros,
  // and `sub_id`, which nothing fills and so stays NULL.
  EXPECT_EQ(Text("SELECT selected, country_code, sni, server_ip, speed, speed_test_time, ping, "
                 "ping_test_time, ok, support6, support6_test_time, sub_id FROM "
                 "outbound_handlers"),
            "0||||0.0|0|0|0|0|0|0|NULL\n");
  const std::string stamp = Text("SELECT updated_at FROM outbound_handlers");
  // Accepts three or six fractional digits, then a space and a signed offset, as in `10:20:30.123
  // +02:00`; the closing newline is the one the text query puts after a row.
  EXPECT_TRUE(std::regex_match(
      stamp, std::regex(R"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{3}(\d{3})? [+-]\d\d:\d\d\n)")))
      << stamp;

  // Without config the check passes and SQLite refuses.
  auto bare = [](SQLite::Database& c) { return Insert(c, T("outbound_handlers"), {}); };
  Result<int64_t> refused = Job(bare);
  ASSERT_FALSE(refused.has_value());
  EXPECT_NE(refused.error().Message().find("NOT NULL constraint failed: outbound_handlers.config"),
            std::string::npos)
      << refused.error().Message();

  // A set without columns is written as DEFAULT VALUES.
  auto empty = [](SQLite::Database& c) { return Insert(c, T("dns_records"), {}); };
  Result<int64_t> none = Job(empty);
  ASSERT_FALSE(none.has_value());
  EXPECT_NE(none.error().Message().find("dns_records.dns_record"), std::string::npos);
}

TEST_F(ValuesTest, UpdatesChangeThePresentColumnsOnly) {
  auto setup = [](SQLite::Database& c) -> Result<int64_t> {
    return Insert(c, T("outbound_handler_groups"), {{"name", std::string("g")}},
                  InsertMode::kInsert);
  };
  ASSERT_TRUE(Job(setup).has_value());
  const std::string before = Text(
      "SELECT updated_at, place_on_top FROM outbound_handler_groups "
      "WHERE name = 'g'");
  auto pin = [](SQLite::Database& c) {
    return Update(c, T("outbound_handler_groups"), {{"place_on_top", int64_t{1}}},
                  {{"name", std::string("g")}});
  };
  EXPECT_EQ(Job(pin).value_or(-1), 1);
  auto nothing = [](SQLite::Database& c) {
    return Update(c, T("outbound_handler_groups"), {}, {{"name", std::string("g")}});
  };
  EXPECT_EQ(Job(nothing).value_or(-1), 0);
  // `before` reads as stamp, `|`, 0 and a newline. Cutting it at the first `|` keeps the stamp, so
  // the comparison shows that an update leaves `updated_at` as it was instead of filling the
  // default again.
  EXPECT_EQ(Text("SELECT updated_at, place_on_top FROM outbound_handler_groups WHERE name = 'g'"),
            before.substr(0, before.find('|')) + "|1\n");

  // A given rowid is the row id written; unknown columns are refused before any SQL.
  auto with_rowid = [](SQLite::Database& c) {
    return Insert(c, T("handler_selectors"),
                  {{"name", std::string("s")}, {"config", Blob{}}, {"rowid", int64_t{77}}});
  };
  EXPECT_EQ(Job(with_rowid).value_or(-1), 77);
  auto unknown = [](SQLite::Database& c) {
    return Insert(c, T("common_ssh_keys"), {{"name", std::string("k")}, {"rowid", int64_t{1}}});
  };
  Result<int64_t> bad = Job(unknown);
  ASSERT_FALSE(bad.has_value());
  EXPECT_EQ(bad.error().Message(), "common_ssh_keys has no column rowid");

  auto remove = [](SQLite::Database& c) {
    return Delete(c, T("handler_selectors"), {{"name", std::string("s")}});
  };
  EXPECT_EQ(Job(remove).value_or(-1), 1);
  auto ignored = [](SQLite::Database& c) {
    return Insert(c, T("outbound_handler_groups"), {{"name", std::string("g")}},
                  InsertMode::kInsertOrIgnore);
  };
  // The group `g` is there from the setup, so the insert is ignored and the row id is 0; -1 would
  // mean an error.
  EXPECT_EQ(Job(ignored).value_or(-1), 0);
}

}  // namespace
}  // namespace corvane::database
