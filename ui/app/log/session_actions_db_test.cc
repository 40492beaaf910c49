// The quick additions on a real database file: a second addition of the same rule to the same set
// breaks the tables' uniqueness rules and shows the conflict snack.

#include "ui/app/log/session_actions.h"

#include "ui/app/routing/repo/db_helper.h"
#include "ui/data/database/testing.h"
#include "ui/data/database_provider/database_provider.h"
#include "ui/runtime/fake_loop.h"

#include <gtest/gtest.h>

#include <algorithm>

namespace corvane::log {
namespace {

using database::testing::Await;
using database::testing::QueryText;
using database::testing::TempDir;

// Runs the full path from SessionActions through RepoSetWriter and DbHelper down to SQLite in a
// temporary directory. Members are built in the order of their declaration, so the loop and
// directory must stay before the database, the repository before the writer, and the writer and
// notices before the actions that refer to them.
class SessionActionsDbTest : public ::testing::Test {
 protected:
  // The three callbacks stay empty, so these tests also run the additions with no core to tell.
  SessionActionsDbTest()
      : db_(std::make_shared<database::AppDatabase>(loop_, dir_.File("quarl_database.sqlite"))),
        provider_(loop_, db_),
        ids_(2),
        repo_(provider_, ids_),
        writer_(loop_, [this]() -> repo::SetRepo& { return repo_; }),
        actions_(SessionActionsDeps{
            writer_, notices_, l10n::AppLocalizations::Of(l10n::Language::en), nullptr, nullptr}) {
    notices_.MountMessageArea(&host_);
    // Both sets carry the same name: addAddress picks the table by the value, so Add can send a
    // domain and an address to "Custom Direct" alike.
    database::AtomicDomainSet domains{};
    domains.name = "Custom Direct";
    EXPECT_TRUE(Await(loop_, repo_.addAtomicDomainSet(domains)).has_value());
    database::AtomicIpSet ips{};
    ips.name = "Custom Direct";
    EXPECT_TRUE(Await(loop_, repo_.addAtomicIpSet(ips)).has_value());
  }
  AddOutcome Add(const std::string& dst) {
    return Await(loop_, actions_.addAddress("Custom Direct", dst));
  }

  runtime::FakeLoop loop_;
  TempDir dir_;
  std::shared_ptr<database::AppDatabase> db_;
  database_provider::DatabaseProvider provider_;
  common::SnowflakeId ids_;
  repo::DbHelper repo_;
  RepoSetWriter writer_;
  common::RecordingNoticeHost host_;
  common::RootNotices notices_;
  SessionActions actions_;
};

TEST_F(SessionActionsDbTest, TheSameAddressTwiceShowsTheConflict) {
  struct Case {
    const char* dst;
    const char* table;
  };
  for (const Case& c : {Case{"web.test", "geo_domains"}, Case{"127.0.0.1", "cidrs"}}) {
    SCOPED_TRACE(c.dst);
    // Both cases run in one fixture; without this the second would find the first one's snack and
    // count two.
    host_.snacks.clear();
    EXPECT_EQ(Add(c.dst), AddOutcome::kAdded);
    EXPECT_EQ(Add(c.dst), AddOutcome::kConflict);
    ASSERT_EQ(host_.snacks.size(), 1u);
    EXPECT_EQ(host_.snacks[0].message,
              "Addition failed because the rule confilcts with an existing rule.");
    // One row in the whole table means the first addition was stored and the refused one left
    // nothing behind.
    EXPECT_EQ(QueryText(loop_, *db_, std::string("SELECT count(*) FROM ") + c.table), "1\n");
  }
}

// The pickers offer the sets as their tables hold them, each kind its own.
TEST_F(SessionActionsDbTest, ThePickersReadTheSetsOfTheirKind) {
  // "Work" goes into the domain table alone. Finding it under kDomain and missing it under kIp and
  // kApp shows that each kind reads its own table.
  database::AtomicDomainSet more{};
  more.name = "Work";
  ASSERT_TRUE(Await(loop_, repo_.addAtomicDomainSet(more)).has_value());
  auto domains = Await(loop_, writer_.setNames(SetKind::kDomain));
  ASSERT_TRUE(domains.has_value());
  auto has = [](const std::vector<std::string>& names, const char* name) {
    return std::find(names.begin(), names.end(), name) != names.end();
  };
  // Beside the built-in sets a new database brings.
  EXPECT_TRUE(has(*domains, "Custom Direct"));
  EXPECT_TRUE(has(*domains, "Work"));
  auto ips = Await(loop_, writer_.setNames(SetKind::kIp));
  ASSERT_TRUE(ips.has_value());
  EXPECT_TRUE(has(*ips, "Custom Direct"));
  EXPECT_FALSE(has(*ips, "Work"));
  auto apps = Await(loop_, writer_.setNames(SetKind::kApp));
  // A failed read has to end the test here, before the result is dereferenced.
  ASSERT_TRUE(apps.has_value());
  EXPECT_FALSE(has(*apps, "Work"));
}

}  // namespace
}  // namespace corvane::log
