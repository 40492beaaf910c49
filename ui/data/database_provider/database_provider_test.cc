/*
 * Checks that work sent through the provider lands in whichever database it holds at that moment.
 * Two files tell old and new apart by their row counts, and a listener counts how often a
 * replacement is announced. A second case covers a database opened without a path.
 */
#include "ui/data/database_provider/database_provider.h"

#include "ui/data/database/testing.h"

#include <gtest/gtest.h>

namespace corvane::database_provider {
namespace {

using database::AppDatabase;
using database::testing::Await;
using database::testing::TempDir;

// Gives -1 when the read fails, so an error cannot pass for an empty table.
int64_t Count(runtime::FakeLoop& loop, AppDatabase& db) {
  auto count = [](SQLite::Database& c) {
    return c.execAndGet("SELECT count(*) FROM common_ssh_keys").getInt64();
  };
  return Await(loop, db.Run(count)).value_or(-1);
}

TEST(DatabaseProviderTest, CallsAfterSetDatabaseReachTheNewFileAndListenersHearOnce) {
  runtime::FakeLoop loop;
  TempDir dir;
  auto first = std::make_shared<AppDatabase>(loop, dir.File("a.sqlite"));
  DatabaseProvider provider(loop, first);
  int told = 0;
  provider.AddListener([&told] { ++told; });

  auto add = [](SQLite::Database& c) { c.exec("INSERT INTO common_ssh_keys (name) VALUES ('k')"); };
  ASSERT_TRUE(Await(loop, provider.database()->Run(add)).has_value());
  EXPECT_EQ(Count(loop, *provider.database()), 1);

  provider.SetDatabase(std::make_shared<AppDatabase>(loop, dir.File("b.sqlite")));
  EXPECT_EQ(told, 1);
  // The insert above went to `a.sqlite`, so a count of 0 shows that this read reached `b.sqlite`.
  EXPECT_EQ(Count(loop, *provider.database()), 0);
  EXPECT_EQ(Count(loop, *first), 1);  // the replaced one is left to its holder
}

// With the empty path SQLite keeps a private temporary database: the run works, nothing stays.
TEST(DatabaseProviderTest, TheEmptyPathGivesADatabaseThatKeepsNothing) {
  runtime::FakeLoop loop;
  // The first run's database is destroyed before the second begins, so the 0 at the start of the
  // second shows that the row went with it.
  for (int run = 0; run < 2; ++run) {
    AppDatabase db(loop, "");
    EXPECT_EQ(Count(loop, db), 0) << run;
    auto add = [](SQLite::Database& c) {
      c.exec("INSERT INTO common_ssh_keys (name) VALUES ('k')");
    };
    ASSERT_TRUE(Await(loop, db.Run(add)).has_value());
    EXPECT_EQ(Count(loop, db), 1);
    auto builtins = [](SQLite::Database& c) {
      return c.execAndGet("SELECT count(*) FROM outbound_handler_groups").getInt64();
    };
    EXPECT_EQ(Await(loop, db.Run(builtins)).value_or(-1), 1);
  }
}

}  // namespace
}  // namespace corvane::database_provider
