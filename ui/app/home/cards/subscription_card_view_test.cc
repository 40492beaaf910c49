// The home subscription cards on a real database file: the first subscription (pinned first)
// followed as the table changes, one subscription by id, and the card's update button.

#include "ui/app/home/cards/subscription_card_view.h"

#include "ui/app/subscription/fixed_zone_testing.h"
#include "ui/common/snowflake_id.h"
#include "ui/data/database/app_database.h"
#include "ui/data/database/testing.h"
#include "ui/data/database_provider/database_provider.h"
#include "ui/runtime/fake_loop.h"
#include "ui/testkit/testkit.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

namespace corvane::home_cards {
namespace {

using database::testing::Await;
using quarl::Result;

class CountingUpdates : public subscription::SubscriptionUpdaterPort {
 public:
  runtime::Task<Result<void>> updateSub(int64_t id) override {
    updated.push_back(id);
    co_return Result<void>();
  }
  runtime::Task<Result<void>> updateAllSubs() override { co_return Result<void>(); }
  std::vector<int64_t> updated;
};

// 2026-01-10T12:00+08:00.
const subscription::TimePoint kCardNow{std::chrono::seconds(1768017600)};

class SubscriptionCardTest : public testkit::DisplayTest {
 protected:
  // The expected texts depend on the local zone. The last update 1772571960000 reads as "03-04
  // 05:06" only at +08:00, so the zone is fixed for the whole suite and put back afterwards.
  static void SetUpTestSuite() { subscription::testing::FixedZone::Set(); }
  static void TearDownTestSuite() { subscription::testing::FixedZone::Restore(); }
  void SetUp() override {
    DisplayTest::SetUp();
    // A skip in the base SetUp returns only from that call, so it is tested again here. The
    // pointers below then stay null.
    if (IsSkipped()) return;
    db_ = std::make_shared<database::AppDatabase>(loop(), dir_.File("db.sqlite"));
    provider_ = std::make_unique<database_provider::DatabaseProvider>(loop(), db_);
    // The repository is built on the provider and not on `db_`, because the first test later gives
    // the provider another database.
    repo_ = std::make_unique<outbound_repo::OutboundRepo>(*provider_, ids_);
    bloc_ = std::make_unique<subscription::SubscriptionBloc>(
        loop(), subscription::SubscriptionBlocDeps{*repo_, updates_, ids_, {}});
  }
  void TearDown() override {
    // `bloc_` is null when SetUp stopped at a skip. Otherwise it is closed before the base class
    // tears down the display and loop.
    if (bloc_) bloc_->Close();
    DisplayTest::TearDown();
  }
  SubscriptionCardDeps Deps() {
    // The values follow the field order of `SubscriptionCardDeps`. The clock is frozen at
    // `kCardNow`, so the expiry icon does not depend on the day the test runs.
    return {loop(), *bloc_, *repo_, testkit::En(), [] { return kCardNow; }, provider_.get()};
  }
  // Inserts a row through the repository and returns its id, or 0 after recording a failure.
  // EXPECT is used because ASSERT cannot return from a function with a result.
  int64_t Store(const std::string& name, const std::string& description, bool pinned) {
    database::SubscriptionsCompanion c;
    c.id = *ids_.generate();
    c.name = name;
    c.link = "https://127.0.0.1/" + name;
    c.description = description;
    c.placeOnTop = pinned;
    c.lastUpdate = 1772571960000;
    c.lastSuccessUpdate = 1772571960000;
    auto row = Await(loop(), repo_->insertSubscription(std::move(c)));
    EXPECT_TRUE(row.has_value());
    return row ? row->id : 0;
  }
  // Lets a change travel from the database through the loop to the widgets. Finishing one stage
  // can start work in another, so the three steps are repeated a fixed four times.
  void Settle() {
    for (int i = 0; i < 4; ++i) {
      auto noop = [](SQLite::Database&) {};
      (void)Await(loop(), db_->Run(noop));
      loop().RunUntilIdle();
      testkit::PumpToIdle();
    }
  }

  // Declared first and so destroyed last, after the members that may still hold database files
  // inside it.
  database::testing::TempDir dir_;
  std::shared_ptr<database::AppDatabase> db_;
  std::unique_ptr<database_provider::DatabaseProvider> provider_;
  common::SnowflakeId ids_{1};
  std::unique_ptr<outbound_repo::OutboundRepo> repo_;
  CountingUpdates updates_;
  std::unique_ptr<subscription::SubscriptionBloc> bloc_;
};

TEST_F(SubscriptionCardTest, FirstCardFollowsThePinnedFirstSubscription) {
  if (IsSkipped()) return;
  Gtk::Window& window = Window(600, 300);
  FirstSubscriptionCard first(Deps());
  window.add(first);
  Show(window);
  Settle();
  // The table is still empty, so the card has been looked up and found absent.
  EXPECT_EQ(first.Card(), nullptr);

  Store("plain", "", false);
  Settle();
  ASSERT_NE(first.Card(), nullptr);
  EXPECT_EQ(first.Card()->Model().name, "plain");

  // The description gives only a remaining amount and an expiry that means none, so the usage has
  // no total after it and the expiry reads "Forever".
  const int64_t pinned = Store("pinned", "剩余流量：12.5 GB 到期：不过期", true);
  Settle();
  ASSERT_NE(first.Card(), nullptr);
  // This row was stored second, so the pin and not the order of insertion puts it first.
  EXPECT_EQ(first.Card()->Model().id, pinned);
  const std::string id = std::to_string(pinned);
  EXPECT_EQ(testkit::Get<Gtk::Label>(window, "home-sub-usage-" + id).get_text(), "12.5GB");
  EXPECT_EQ(testkit::Get<Gtk::Label>(window, "home-sub-expiry-" + id).get_text(), "Forever");
  EXPECT_EQ(testkit::Get<Gtk::Label>(window, "home-sub-status-" + id).get_text(),
            "Updated at 03-04 05:06");
  testkit::ExpectAllNamed(window);
  ScreenshotsAtWidths(window, "home-subscription-card", 300);

  testkit::Click(window, "sub-update-" + id);
  Settle();
  EXPECT_EQ(updates_.updated, std::vector<int64_t>{pinned});

  // A restore puts an empty file in place: the card follows it.
  auto restored = std::make_shared<database::AppDatabase>(loop(), dir_.File("restored.sqlite"));
  provider_->SetDatabase(restored);
  // `Settle` waits on `db_`, so it has to be the restored database before the next call.
  db_ = restored;
  Settle();
  EXPECT_EQ(first.Card(), nullptr);
}

TEST_F(SubscriptionCardTest, CardByIdShowsNothingForAMissingSubscription) {
  if (IsSkipped()) return;
  const int64_t a = Store("a", "TOT:100GB ↑:1GB ↓:1GB Expires: 2026-01-13", false);
  Gtk::Window& window = Window(600, 300);
  Gtk::Box column(Gtk::ORIENTATION_VERTICAL);
  // Only one row exists, so this id names none.
  SubscriptionByIdCard missing(Deps(), a + 1000);
  SubscriptionByIdCard found(Deps(), a);
  column.pack_start(missing, Gtk::PACK_SHRINK);
  column.pack_start(found, Gtk::PACK_SHRINK);
  window.add(column);
  Show(window);
  Settle();
  EXPECT_EQ(missing.Card(), nullptr);
  ASSERT_NE(found.Card(), nullptr);
  EXPECT_EQ(found.Card()->get_margin_bottom(), 10);
  // The expiry on 13 January is within three days of `kCardNow`, noon on 10 January.
  EXPECT_EQ(found.Card()->Model().expiryIcon, subscription::ExpiryIcon::kNear);
  // What is left is the total less both directions: 100 - 1 - 1 = 98.
  EXPECT_EQ(testkit::Get<Gtk::Label>(window, "home-sub-usage-" + std::to_string(a)).get_text(),
            "98.00GB / 100GB");
}

}  // namespace
}  // namespace corvane::home_cards
