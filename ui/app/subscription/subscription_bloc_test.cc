// The subscription bloc on a real database file with a fake updater whose downloads the test
// finishes one by one, so that overlapping runs can be seen.

#include "ui/app/subscription/subscription_bloc.h"

#include "ui/common/snowflake_id.h"
#include "ui/data/database/app_database.h"
#include "ui/data/database/testing.h"
#include "ui/data/database_provider/database_provider.h"
#include "ui/runtime/completion.h"
#include "ui/runtime/fake_loop.h"

#include <gtest/gtest.h>

#include <deque>
#include <memory>
#include <string>
#include <vector>

namespace corvane::subscription {
namespace {

using database::testing::Await;
using database::testing::QueryText;
using database::testing::TempDir;
template <class T>
using Task = runtime::Task<T>;
using quarl::Result;

// Each download waits until the test finishes it with `Finish`.
class HeldUpdates : public SubscriptionUpdaterPort {
 public:
  explicit HeldUpdates(runtime::Loop& loop) : loop_(loop) {}

  Task<Result<void>> updateSub(int64_t id) override {
    calls.push_back("updateSub " + std::to_string(id));
    co_return co_await Hold();
  }
  Task<Result<void>> updateAllSubs() override {
    calls.push_back("updateAllSubs");
    co_return co_await Hold();
  }
  // Finishes the oldest download still running.
  void Finish(Result<void> outcome = {}) {
    // With nothing held this records a failure and returns, since front() of an empty deque is
    // undefined; the calling test carries on.
    ASSERT_FALSE(held_.empty());
    auto gate = held_.front();
    held_.pop_front();
    gate.Complete(std::move(outcome));
  }
  size_t Running() const { return held_.size(); }

  std::vector<std::string> calls;

 private:
  Task<Result<void>> Hold() {
    // The copy in the deque and the one waited on stand for the same gate: `Finish` completes the
    // former and the wait on the latter ends.
    runtime::Completion<Result<void>> gate(loop_);
    held_.push_back(gate);
    co_return co_await gate.Wait();
  }
  runtime::Loop& loop_;
  std::deque<runtime::Completion<Result<void>>> held_;
};

using Ids = std::set<int64_t>;

class SubscriptionBlocTest : public ::testing::Test {
 protected:
  SubscriptionBlocTest()
      : db_(std::make_shared<database::AppDatabase>(loop_, dir_.File("db.sqlite"))),
        provider_(loop_, db_),
        ids_(1),
        repo_(provider_, ids_),
        updates_(loop_),
        bloc_(loop_, SubscriptionBlocDeps{repo_, updates_, ids_,
                                          [this](std::string s) { snacks_.push_back(s); }}) {
    // `states_` receives only what is published from here on. The starting state is not among it,
    // so states_[0] is the first change a test causes.
    conn_ = bloc_.Listen([this](const SubscriptionState& s) { states_.push_back(s); });
  }
  // A sigc::connection does not disconnect when it is destroyed, so it is done here, while the
  // bloc and `states_` still exist.
  ~SubscriptionBlocTest() override { conn_.disconnect(); }

  // Runs until every handler has reached its download or ended: each database job queued before
  // this one has ended and its continuation ran.
  void Drain(int rounds = 6) {
    // A continuation may queue another database job, which a single round need not see through to
    // its end; repeating covers such short chains.
    for (int i = 0; i < rounds; ++i) {
      auto noop = [](SQLite::Database&) {};
      (void)Await(loop_, db_->Run(noop));
      loop_.RunUntilIdle();
    }
  }
  // Goes straight to the repo, so neither `calls` nor `states_` sees it. The times of 5 differ
  // from the 0 that a row added through the bloc starts with.
  database::Subscription Insert(const std::string& name, const std::string& link) {
    database::SubscriptionsCompanion c;
    c.id = *ids_.generate();
    c.name = name;
    c.link = link;
    c.lastUpdate = 5;
    c.lastSuccessUpdate = 5;
    auto row = Await(loop_, repo_.insertSubscription(std::move(c)));
    EXPECT_TRUE(row.has_value());
    return row.value_or(database::Subscription{});
  }
  // One row's text, without the line end the helper ends each row with.
  std::string Query(const std::string& sql) {
    std::string text = QueryText(loop_, *db_, sql);
    while (!text.empty() && text.back() == '\n') text.pop_back();
    return text;
  }
  const SubscriptionState& S() const { return bloc_.State(); }

  // Declaration order is construction order: the loop and the directory come before the database,
  // and the bloc after everything it refers to. Destruction runs backwards, so the bloc is gone
  // before the repo, the updater and the vectors its callbacks write to.
  runtime::FakeLoop loop_;
  TempDir dir_;
  std::shared_ptr<database::AppDatabase> db_;
  database_provider::DatabaseProvider provider_;
  common::SnowflakeId ids_;
  outbound_repo::OutboundRepo repo_;
  HeldUpdates updates_;
  std::vector<std::string> snacks_;
  std::vector<SubscriptionState> states_;
  SubscriptionBloc bloc_;
  sigc::connection conn_;
};

TEST_F(SubscriptionBlocTest, AddStoresTheRowAndMarksItDuringTheFirstDownload) {
  bloc_.Add(AddSubscriptionEvent{"mine", "https://127.0.0.1/sub", "tx=1"});
  Drain();
  // In SQL, joining with NULL gives NULL, so a match also proves that none of these columns is
  // NULL. The three bars near the end enclose the empty website and description; the last 0 is
  // place_on_top.
  EXPECT_EQ(Query("SELECT name || '|' || link || '|' || share_link_query_extra || '|' || "
                  "last_update || '|' || last_success_update || '|' || website || '|' || "
                  "description || '|' || place_on_top FROM subscriptions"),
            "mine|https://127.0.0.1/sub|tx=1|0|0|||0");
  const int64_t id = std::stoll(Query("SELECT id FROM subscriptions"));
  EXPECT_EQ(updates_.calls, std::vector<std::string>{"updateSub " + std::to_string(id)});
  EXPECT_EQ(S().updatingSubs, Ids{id});

  updates_.Finish();
  loop_.RunUntilIdle();
  EXPECT_EQ(S().updatingSubs, Ids{});
  EXPECT_TRUE(snacks_.empty());
}

// The error comes back through `markedUpdate`, which has already unmarked the id, and
// `addSubscription` only logs it. No snack appears, as the bloc shows one for a duplicate link
// alone.
TEST_F(SubscriptionBlocTest, AddWhoseDownloadFailsStillUnmarks) {
  bloc_.Add(AddSubscriptionEvent{"mine", "https://127.0.0.1/sub", ""});
  Drain();
  ASSERT_EQ(S().updatingSubs.size(), 1u);
  updates_.Finish(quarl::Err(quarl::errors::New("UNAVAILABLE: no API server")));
  loop_.RunUntilIdle();
  EXPECT_EQ(S().updatingSubs, Ids{});
  // The row stays: the user may update it later.
  EXPECT_EQ(Query("SELECT count(*) FROM subscriptions"), "1");
  EXPECT_TRUE(snacks_.empty());
}

TEST_F(SubscriptionBlocTest, DuplicateLinkIsRefusedWithAMessage) {
  Insert("first", "https://127.0.0.1/same");
  bloc_.Add(AddSubscriptionEvent{"second", "https://127.0.0.1/same", ""});
  Drain();
  EXPECT_EQ(snacks_, std::vector<std::string>{std::string(kDuplicateLinkText)});
  EXPECT_EQ(Query("SELECT group_concat(name) FROM subscriptions"), "first");
  EXPECT_TRUE(updates_.calls.empty());
  // The insert is refused before anything is marked, so no state is published at all.
  EXPECT_TRUE(states_.empty());
}

TEST_F(SubscriptionBlocTest, OnlyLinkOrQueryEditsDownloadAgain) {
  struct Case {
    const char* name;
    std::optional<std::string> newName, newLink, newExtra;
    bool downloads;
    const char* stored;  // name|link|extra afterwards
  };
  // An empty string is a present value and is stored, unlike std::nullopt, which leaves the column
  // alone: the empty name turns `s|…` into `|…`. Only the third and fourth cases carry a link or
  // an extra query and so expect a download.
  const Case cases[] = {
      {"name only", "renamed", std::nullopt, std::nullopt, false, "renamed|https://127.0.0.1/a|"},
      {"empty name", "", std::nullopt, std::nullopt, false, "|https://127.0.0.1/a|"},
      {"link", std::nullopt, "https://127.0.0.1/b", std::nullopt, true, "s|https://127.0.0.1/b|"},
      {"extra query", std::nullopt, std::nullopt, "tx=2", true, "s|https://127.0.0.1/a|tx=2"},
      {"nothing", std::nullopt, std::nullopt, std::nullopt, false, "s|https://127.0.0.1/a|"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Every case inserts the same link, which a row left over from the case before would block.
    Query("DELETE FROM subscriptions");
    const database::Subscription row = Insert("s", "https://127.0.0.1/a");
    updates_.calls.clear();
    bloc_.Add(SubscriptionEditedEvent{row.id, c.newName, c.newLink, c.newExtra});
    Drain();
    EXPECT_EQ(Query("SELECT name || '|' || link || '|' || share_link_query_extra FROM "
                    "subscriptions"),
              c.stored);
    if (c.downloads) {
      EXPECT_EQ(updates_.calls, std::vector<std::string>{"updateSub " + std::to_string(row.id)});
      EXPECT_EQ(S().updatingSubs, Ids{row.id});
      // Left unfinished, this gate would be the oldest one in the next case that downloads, and
      // the id would stay marked. A failed outcome unmarks just as a good one does.
      updates_.Finish(quarl::Err(quarl::errors::New("download failed")));
      loop_.RunUntilIdle();
    } else {
      EXPECT_TRUE(updates_.calls.empty());
    }
    EXPECT_EQ(S().updatingSubs, Ids{});
  }
}

TEST_F(SubscriptionBlocTest, EditToAStoredLinkDownloadsNothing) {
  Insert("a", "https://127.0.0.1/a");
  const database::Subscription b = Insert("b", "https://127.0.0.1/b");
  // The edit does carry a link, which would start a download, but the link is already taken, the
  // row is refused and `subEdited` returns first.
  bloc_.Add(SubscriptionEditedEvent{b.id, std::nullopt, "https://127.0.0.1/a", std::nullopt});
  Drain();
  EXPECT_TRUE(updates_.calls.empty());
  EXPECT_EQ(S().updatingSubs, Ids{});
  EXPECT_EQ(Query("SELECT link FROM subscriptions WHERE name = 'b'"), "https://127.0.0.1/b");
}

TEST_F(SubscriptionBlocTest, OverlappingUpdatesKeepEachOthersIds) {
  database::Subscription one, two;
  one.id = 1;
  two.id = 2;
  bloc_.Add(UpdateSubscriptionEvent{one});
  bloc_.Add(UpdateSubscriptionEvent{two});
  bloc_.Add(UpdateSubscriptionsButtonClickedEvent{});
  loop_.RunUntilIdle();
  EXPECT_EQ(S().updatingSubs, (Ids{1, 2}));
  EXPECT_TRUE(S().updatingAll);
  // Published so far: {1}, then {1, 2}, then the same ids with `updatingAll` set, so index 1 is
  // the state after the second mark.
  const Ids seen_with_both = states_[1].updatingSubs;

  updates_.Finish();  // id 1
  loop_.RunUntilIdle();
  EXPECT_EQ(S().updatingSubs, Ids{2});
  EXPECT_TRUE(S().updatingAll);
  updates_.Finish();  // id 2
  loop_.RunUntilIdle();
  EXPECT_EQ(S().updatingSubs, Ids{});
  // Gates are released in the order of the calls, so the third belongs to the full run; its flag
  // clears although the run failed.
  updates_.Finish(quarl::Err(quarl::errors::New("all failed")));
  loop_.RunUntilIdle();
  EXPECT_FALSE(S().updatingAll);
  // An emitted state's set never changes afterwards.
  EXPECT_EQ(seen_with_both, (Ids{1, 2}));
}

TEST_F(SubscriptionBlocTest, SameIdTwiceIsUnmarkedByTheFirstToFinish) {
  database::Subscription one;
  one.id = 7;
  bloc_.Add(UpdateSubscriptionEvent{one});
  bloc_.Add(UpdateSubscriptionEvent{one});
  loop_.RunUntilIdle();
  EXPECT_EQ(updates_.Running(), 2u);
  // The second mark equals the first state: nothing new is published.
  EXPECT_EQ(states_.size(), 1u);
  updates_.Finish();
  loop_.RunUntilIdle();
  EXPECT_EQ(S().updatingSubs, Ids{});
  updates_.Finish();
  loop_.RunUntilIdle();
  // The first finish published the empty set as the second state. The second finish erases an id
  // that is already gone, which leaves an equal state, so nothing is published.
  EXPECT_EQ(states_.size(), 2u);
}

TEST(SqliteExtendedCodeTest, ReadsTheCodeOfDatabaseErrorsOnly) {
  EXPECT_EQ(SqliteExtendedCode(database::SqliteError(2067, "UNIQUE constraint failed: s.link")),
            2067);
  EXPECT_EQ(SqliteExtendedCode(database::SqliteError(5, "database is locked")), 5);
  // This text has the number but not the `(SQLITE_` mark, and the next has the mark but no closing
  // bracket; neither may pass for a database code.
  EXPECT_EQ(SqliteExtendedCode(quarl::errors::New("download failed, code 2067")), std::nullopt);
  EXPECT_EQ(SqliteExtendedCode(quarl::errors::New("(SQLITE_X, code 12")), std::nullopt);
  EXPECT_EQ(SqliteExtendedCode(quarl::Error()), std::nullopt);
}

}  // namespace
}  // namespace corvane::subscription
