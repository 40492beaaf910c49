// A subscription pinned from its tile's menu on the subscription page, then the customizable home
// page over the same layouts and database: the card of that subscription in every preset, with
// its usage and expiry, pictured at the four widths.

#include "ui/app/home/cards/subscription_card_view.h"
#include "ui/app/home/page/home_page_view.h"
#include "ui/app/subscription/fixed_zone_testing.h"
#include "ui/app/subscription/view/subscription_page_view.h"
#include "ui/common/snowflake_id.h"
#include "ui/data/database/app_database.h"
#include "ui/data/database/testing.h"
#include "ui/data/database_provider/database_provider.h"
#include "ui/pref_helper/pref_helper.h"
#include "ui/pref_helper/preference_store.h"
#include "ui/runtime/fake_loop.h"
#include "ui/testkit/testkit.h"
#include "ui/widgets/name.h"

#include <gtest/gtest.h>

#include <memory>
#include <set>
#include <string>
#include <vector>

namespace corvane::home_page {
namespace {

using database::testing::Await;
using home::HomeLayoutPreset;
using quarl::Result;

// Completes both updates at once with success and touches nothing, so the rows keep the traffic
// text and times that `AddSub` wrote.
class NoUpdates : public subscription::SubscriptionUpdaterPort {
 public:
  runtime::Task<Result<void>> updateSub(int64_t) override { co_return Result<void>(); }
  runtime::Task<Result<void>> updateAllSubs() override { co_return Result<void>(); }
};

// Each call finishes without storing anything: the subscription page needs a settings port to be
// built, and this test changes no update setting.
class NoSettings : public subscription::UpdateSettingsPort {
 public:
  runtime::Task<void> setSubscriptionAutoUpdate(bool) override { co_return; }
  runtime::Task<void> setSubscriptionInterval(int32_t) override { co_return; }
  runtime::Task<void> resetUpdater() override { co_return; }
  runtime::Task<void> intervalChanged() override { co_return; }
};

// 2026-01-10T12:00+08:00.
const subscription::TimePoint kNow{std::chrono::seconds(1768017600)};

// Two pages share one state. The subscription page writes the pin into `layouts_`; the home page
// reads it back through `custom_`, built over the same `layouts_`, and its card loads the row from
// the same `db_`.
class PinnedSubscriptionTest : public testkit::DisplayTest {
 protected:
  // Set once for the suite and put back in `TearDownTestSuite`, so suites that run later in this
  // process don't inherit the zone.
  static void SetUpTestSuite() { subscription::testing::FixedZone::Set(); }
  static void TearDownTestSuite() { subscription::testing::FixedZone::Restore(); }
  void SetUp() override {
    DisplayTest::SetUp();
    // A skip in the base `SetUp` returns only from the base, so it is checked again here. The
    // pointers below then stay null, which `TearDown` has to allow for.
    if (IsSkipped()) return;
    db_ = std::make_shared<database::AppDatabase>(loop(), dir_.File("db.sqlite"));
    provider_ = std::make_unique<database_provider::DatabaseProvider>(loop(), db_);
    repo_ = std::make_unique<outbound_repo::OutboundRepo>(*provider_, ids_);
    bloc_ = std::make_unique<subscription::SubscriptionBloc>(
        loop(), subscription::SubscriptionBlocDeps{*repo_, updates_, ids_, {}});
    store_ = pref_helper::PreferenceStore::InMemory();
    prefs_ = std::make_unique<pref_helper::PrefHelperExtension>(*store_);
    layouts_ = std::make_unique<home::HomeLayoutRepo>(loop(), *prefs_);
    page_ = std::make_unique<home::HomePageCubit>(loop(), *prefs_);
    standard_ = std::make_unique<home::StandardHomeWidgetVisibilityNotifier>(loop(), *prefs_);
    custom_ = std::make_unique<home::CustomHomePageLayoutProvider>(loop(), *layouts_);
  }
  void TearDown() override {
    // The page goes first, as it was given the page host and the bloc; then the host, which was
    // given the stack; then the stack. The bloc is closed once no subscription page uses it, and
    // before the base tears down.
    subs_page_.reset();
    pages_.reset();
    stack_.reset();
    if (bloc_) bloc_->Close();
    DisplayTest::TearDown();
  }
  // Returns the new row's id, or 0 when the insert fails; that failure is recorded without
  // stopping the test.
  int64_t AddSub(const std::string& name, const std::string& description) {
    database::SubscriptionsCompanion c;
    c.id = *ids_.generate();
    c.name = name;
    c.link = "https://127.0.0.1/" + name;
    c.description = description;
    c.lastUpdate = 1772571960000;
    c.lastSuccessUpdate = 1772571960000;
    auto row = Await(loop(), repo_->insertSubscription(std::move(c)));
    EXPECT_TRUE(row.has_value());
    return row ? row->id : 0;
  }
  void Pump() {
    // Several rounds, because one finished step can start the next: a database result comes back
    // on the loop, changes widgets, and their idle work may ask the database again.
    for (int i = 0; i < 4; ++i) {
      auto noop = [](SQLite::Database&) {};
      (void)Await(loop(), db_->Run(noop));
      loop().RunUntilIdle();
      testkit::PumpToIdle();
    }
  }
  // The subscription page with the home layouts as the owner of "Add to home screen", as the
  // window wires it.
  Gtk::Window& OpenSubscriptionPage() {
    Gtk::Window& window = Window(1280, 720);
    stack_ = std::make_unique<Gtk::Stack>();
    pages_ = std::make_unique<widgets::StackPageHost>(*stack_);
    subscription::TileActions actions;
    // The pin goes to the repo itself, not to a view, so the home page built later finds it in the
    // stored layout.
    actions.addToHome = [this](std::string id) { layouts_->addWidgetIdToHome(id); };
    // `window` is captured by reference; it names the window that `Window` returned, not a local
    // of this method, so the callback stays valid after the return.
    subs_page_ =
        std::make_unique<subscription::SubscriptionPageView>(subscription::SubscriptionPageDeps{
            loop(), *bloc_, *repo_, *prefs_, settings_, testkit::En(),
            [this, &window] {
              return widgets::EditorPlace{window, *pages_, layout_, loop(), testkit::En()};
            },
            actions, nullptr, [] { return kNow; }, provider_.get()});
    stack_->add(*subs_page_, "frame");
    window.add(*stack_);
    Show(window);
    layout_.setFields(1280, 720);
    Pump();
    return window;
  }
  HomePageDeps HomeDeps() {
    HomeCardBuilders builders;
    builders.builtIn = [](home::HomeWidgetId id, HomeLayoutPreset) -> Gtk::Widget* {
      const std::string key(home::HomeWidgetIdText(id));
      auto* b = Gtk::make_managed<Gtk::Button>(key);
      widgets::Name(*b, "card-" + key);
      return b;
    };
    // The one real card here; the built-in ones are named buttons. `CardOf` calls this with the
    // number taken from the id, for example 42 from "SUBSCRIPTION_42".
    builders.subscription = [this](int64_t id) -> Gtk::Widget* {
      return Gtk::make_managed<home_cards::SubscriptionByIdCard>(
          home_cards::SubscriptionCardDeps{loop(), *bloc_, *repo_, testkit::En(),
                                           [] { return kNow; }, provider_.get()},
          id);
    };
    builders.selector = [](const std::string&) -> Gtk::Widget* { return nullptr; };
    HomeCards cards;
    // `builders` is captured by value since the local is gone once `HomeDeps` returns.
    cards.card = [builders](const std::string& id, HomeLayoutPreset p) {
      return CardOf(builders, id, p);
    };
    return HomePageDeps{*page_,     *standard_,           *custom_,
                        cards,      [] { return false; }, [] { return false; },
                        [](bool) {}};
  }

  // Members are destroyed in reverse order, so the directory outlives the database file in it, and
  // `ids_` and `repo_` outlive the bloc that was given them.
  database::testing::TempDir dir_;
  std::shared_ptr<database::AppDatabase> db_;
  std::unique_ptr<database_provider::DatabaseProvider> provider_;
  common::SnowflakeId ids_{1};
  std::unique_ptr<outbound_repo::OutboundRepo> repo_;
  NoUpdates updates_;
  NoSettings settings_;
  std::unique_ptr<subscription::SubscriptionBloc> bloc_;
  std::unique_ptr<pref_helper::PreferenceStore> store_;
  std::unique_ptr<pref_helper::PrefHelperExtension> prefs_;
  std::unique_ptr<home::HomeLayoutRepo> layouts_;
  std::unique_ptr<home::HomePageCubit> page_;
  std::unique_ptr<home::StandardHomeWidgetVisibilityNotifier> standard_;
  std::unique_ptr<home::CustomHomePageLayoutProvider> custom_;
  common::MyLayout layout_;
  std::unique_ptr<Gtk::Stack> stack_;
  std::unique_ptr<widgets::StackPageHost> pages_;
  std::unique_ptr<subscription::SubscriptionPageView> subs_page_;
};

TEST_F(PinnedSubscriptionTest, TheTileMenuPinsTheSubscriptionToEveryHomeLayout) {
  if (IsSkipped()) return;
  // Inserted first and never pinned, so a card that took the first row instead of its own id would
  // be caught below.
  const int64_t other = AddSub("other", "");
  const int64_t id = AddSub("provider", "剩余流量：12.5 GB 到期：不过期");
  const std::string key = std::to_string(id);
  const std::string card = "SUBSCRIPTION_" + key;
  Gtk::Window& subs = OpenSubscriptionPage();
  // Button 3 is the secondary button, which opens the tile's menu; the item is activated only
  // after a pump.
  testkit::PressAt(testkit::Get<Gtk::Widget>(subs, "sub-tile-" + key), 3);
  Pump();
  testkit::Activate("sub-add-home");
  Pump();
  // The pin must land in all three presets, not just the one matching the 1280-wide window it was
  // made in.
  for (HomeLayoutPreset p :
       {HomeLayoutPreset::compact, HomeLayoutPreset::medium, HomeLayoutPreset::large}) {
    EXPECT_TRUE(home::LayoutHolds(layouts_->getHomeWidgets(p), card)) << static_cast<int>(p);
  }
  subs.hide();

  // Set before the page is built: the standard page does not lay out the stored presets, so the
  // pin would not show there.
  page_->setUseCustomizableHomePage(true);
  Gtk::Window& window = Window(599, 800);
  HomePageView home(HomeDeps());
  window.add(home);
  Show(window);
  // 599 gives the compact preset, 600 and 1280 the medium one, 1600 the large one; 599 and 600 are
  // the two sides of a boundary.
  for (int width : {599, 600, 1280, 1600}) {
    SCOPED_TRACE(width);
    testkit::ResizeAndSettle(window, width, 800);
    // Waits until the page has taken the new width, for at most 20 turns; running out is not a
    // failure in itself.
    for (int i = 0; i < 20 && home.WindowWidth() != width; ++i) testkit::PumpToIdle();
    Pump();
    testkit::Settle(window);
    // The pinned subscription's own card, not the first one's: its remaining traffic and no
    // expiry.
    EXPECT_EQ(testkit::Get<Gtk::Label>(window, "home-sub-usage-" + key).get_text(), "12.5GB");
    EXPECT_EQ(testkit::Get<Gtk::Label>(window, "home-sub-expiry-" + key).get_text(), "Forever");
    EXPECT_TRUE(testkit::Get<Gtk::Label>(window, "home-sub-usage-" + key).get_mapped());
    // Null is the passing result: the other subscription exists in the database but has no card on
    // the page.
    EXPECT_EQ(testkit::Find(window, "home-sub-usage-" + std::to_string(other)), nullptr);
    testkit::ExpectAllNamed(window);
    // Taken here, once the card has loaded its row: each width builds the page anew.
    testkit::Screenshot(window, "home-pinned-subscription-" + std::to_string(width));
  }
}

}  // namespace
}  // namespace corvane::home_page
