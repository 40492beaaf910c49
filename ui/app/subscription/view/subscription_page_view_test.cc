// The subscription page on a real database file: tile columns and lines, the update buttons, the
// tile menu, the editor and the update settings, with screenshots at the four widths.

#include "ui/app/subscription/view/subscription_page_view.h"

#include "ui/app/subscription/fixed_zone_testing.h"
#include "ui/common/snowflake_id.h"
#include "ui/data/database/app_database.h"
#include "ui/data/database/testing.h"
#include "ui/data/database_provider/database_provider.h"
#include "ui/pref_helper/pref_helper.h"
#include "ui/pref_helper/preference_store.h"
#include "ui/runtime/completion.h"
#include "ui/testkit/testkit.h"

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
using quarl::Result;
using std::chrono::seconds;
using testkit::En;

// Downloads that wait until the test lets them finish.
class GatedUpdates : public SubscriptionUpdaterPort {
 public:
  // Each call made through this port is left waiting on the loop until FinishAll, so a test can
  // look at the page while a download is still running.
  explicit GatedUpdates(runtime::Loop& loop) : loop_(loop) {}
  runtime::Task<Result<void>> updateSub(int64_t id) override {
    // Recorded before the wait, so `calls` already shows a request whose download has not
    // finished.
    calls.push_back("updateSub " + std::to_string(id));
    co_return co_await Gate();
  }
  runtime::Task<Result<void>> updateAllSubs() override {
    calls.push_back("updateAllSubs");
    co_return co_await Gate();
  }
  // Completes the waiting calls oldest first, each with success. The gate is copied and taken off
  // the queue before it is completed, so the queue is already consistent if that completion leads
  // to another download, and the loop then finishes that one as well.
  void FinishAll() {
    while (!gates_.empty()) {
      auto g = gates_.front();
      gates_.pop_front();
      g.Complete(Result<void>());
    }
  }
  std::vector<std::string> calls;

 private:
  // The copy in the queue and the one awaited here stand for the same completion: finishing the
  // queued copy is what lets this coroutine go on.
  runtime::Task<Result<void>> Gate() {
    runtime::Completion<Result<void>> g(loop_);
    gates_.push_back(g);
    co_return co_await g.Wait();
  }
  runtime::Loop& loop_;
  std::deque<runtime::Completion<Result<void>>> gates_;
};

// Records only the two setters. The other two calls finish silently, so a test that compares
// `calls` as a whole sees just the user's changes, in order.
class SettingsCalls : public UpdateSettingsPort {
 public:
  runtime::Task<void> setSubscriptionAutoUpdate(bool enable) override {
    calls.push_back(std::string("autoUpdate ") + (enable ? "on" : "off"));
    co_return;
  }
  runtime::Task<void> setSubscriptionInterval(int32_t minutes) override {
    calls.push_back("interval " + std::to_string(minutes));
    co_return;
  }
  runtime::Task<void> resetUpdater() override { co_return; }
  runtime::Task<void> intervalChanged() override { co_return; }
  std::vector<std::string> calls;
};

// 2026-01-10T12:00+08:00.
const TimePoint kNow = TimePoint(seconds(1768017600));

// Each test seeds its rows with AddSub and then calls Open itself, because the window width is
// part of what is tested. Open may be called again within a test; the database, bloc and
// preferences stay, and only the widgets are built anew.
class SubscriptionPageViewTest : public testkit::DisplayTest {
 protected:
  // Status lines print local time, so the zone is fixed for the whole suite. The default stamp in
  // AddSub is 21:06 on March 3 in UTC but 05:06 on March 4 here, so even the date depends on it.
  static void SetUpTestSuite() { testing::FixedZone::Set(); }
  static void TearDownTestSuite() { testing::FixedZone::Restore(); }

  void SetUp() override {
    DisplayTest::SetUp();
    // A skip in the base SetUp ends only that function, so this one must return too. TearDown
    // still runs after a skip and finds the pointers empty, hence its check of `bloc_`.
    if (IsSkipped()) return;
    db_ = std::make_shared<database::AppDatabase>(loop(), dir_.File("db.sqlite"));
    provider_ = std::make_unique<database_provider::DatabaseProvider>(loop(), db_);
    // The repository, the bloc and AddSub all draw from the one `ids_`, so rows made by different
    // routes get their ids from a single sequence.
    repo_ = std::make_unique<outbound_repo::OutboundRepo>(*provider_, ids_);
    updates_ = std::make_unique<GatedUpdates>(loop());
    bloc_ = std::make_unique<SubscriptionBloc>(
        loop(), SubscriptionBlocDeps{*repo_, *updates_, ids_,
                                     [this](std::string s) { snacks_.push_back(std::move(s)); }});
    store_ = pref_helper::PreferenceStore::InMemory();
    prefs_ = std::make_unique<pref_helper::PrefHelperExtension>(*store_);
  }
  void TearDown() override {
    // The view goes first because it works with the pages, the bloc and the preferences; the page
    // host goes before the stack it was built on. The bloc is closed while the loop still exists.
    view_.reset();
    pages_.reset();
    stack_.reset();
    if (bloc_) bloc_->Close();
    DisplayTest::TearDown();
  }

  // Inserts a row through the repository and returns its id, or 0 after recording a test failure.
  // With the default `last_update` both stamps are equal and the tile reads as updated; a later
  // `last_update` stands for an attempt that did not succeed.
  int64_t AddSub(const std::string& name, const std::string& description, bool pinned = false,
                 int64_t last_update = 1772571960000) {
    database::SubscriptionsCompanion c;
    c.id = *ids_.generate();
    c.name = name;
    c.link = "https://127.0.0.1/" + name;
    c.description = description;
    c.placeOnTop = pinned;
    c.lastUpdate = last_update;
    c.lastSuccessUpdate = 1772571960000;  // 2026-03-04 05:06 here
    auto row = Await(loop(), repo_->insertSubscription(std::move(c)));
    EXPECT_TRUE(row.has_value());
    return row ? row->id : 0;
  }

  // The page in a window `width` wide, under a stack that takes the editors' full pages.
  void Open(int width, int height = 720) {
    // Takes down the widgets of an earlier Open, users before what they use, before a new window
    // is made. Tests that loop over widths depend on this.
    view_.reset();
    pages_.reset();
    stack_.reset();
    window_ = &Window(width, height);
    stack_ = std::make_unique<Gtk::Stack>();
    pages_ = std::make_unique<widgets::StackPageHost>(*stack_);
    TileActions actions;
    // The menu actions change nothing here; they only note what the page handed over, so the menu
    // test checks the wiring and not the effects.
    actions.togglePin = [this](const database::Subscription& s) {
      menu_calls_.push_back("pin " + s.name);
    };
    actions.remove = [this](const database::Subscription& s) {
      menu_calls_.push_back("delete " + s.name);
    };
    actions.addToHome = [this](std::string id) { menu_calls_.push_back("home " + id); };
    actions.share = [this](const database::Subscription& s) {
      menu_calls_.push_back("share " + s.name);
    };
    // The clock is pinned to kNow, which keeps the expiry dates in the tests on a known side of
    // today. The editor's place is worked out by a callback when it is asked for, so it uses the
    // window and pages of the latest Open.
    view_ = std::make_unique<SubscriptionPageView>(SubscriptionPageDeps{
        loop(), *bloc_, *repo_, *prefs_, settings_, En(),
        [this] {
          return widgets::EditorPlace{*window_, *pages_, layout_, loop(), En()};
        },
        actions, nullptr, [] { return kNow; }, provider_.get()});
    stack_->add(*view_, "frame");
    window_->add(*stack_);
    Show(*window_);
    // The layout is told the requested size by hand, since the editors get `layout_` and not a
    // measured window.
    layout_.setFields(width, height);
    Pump();
  }
  void Pump() {
    // One change can take several hops: a write, the query that follows it, then the widgets. Each
    // round waits for an empty database job, runs the loop and then lets GTK settle; four rounds
    // carry a change through to the screen without sleeping.
    for (int i = 0; i < 4; ++i) {
      auto noop = [](SQLite::Database&) {};
      (void)Await(loop(), db_->Run(noop));
      loop().RunUntilIdle();
      testkit::PumpToIdle();
    }
  }
  Gtk::Widget& Editor() {
    widgets::AdaptiveFrame* f = widgets::LastEditor();
    // Throwing ends the test with a clear message where a null editor would crash it. The editor
    // is looked up on each call, so the result is always the one opened last.
    if (!f) throw testkit::ControlError("no editor open");
    return f->root();
  }
  std::string Label(const std::string& name) {
    return testkit::Get<Gtk::Label>(*window_, name).get_text();
  }
  std::string IconOf(const std::string& name) {
    return testkit::Get<Gtk::Image>(*window_, name).property_icon_name().get_value();
  }
  std::string Query(const std::string& sql) {
    // Drops only the line ends, so a single value compares directly with a plain string while
    // spaces in it survive, as in " renamed ".
    std::string text = QueryText(loop(), *db_, sql);
    while (!text.empty() && text.back() == '\n') text.pop_back();
    return text;
  }

  // Members are destroyed in reverse order, so this order matters: the directory outlives the
  // database file in it, and the repository and updates outlive the bloc that refers to them.
  TempDir dir_;
  std::shared_ptr<database::AppDatabase> db_;
  std::unique_ptr<database_provider::DatabaseProvider> provider_;
  common::SnowflakeId ids_{1};
  std::unique_ptr<outbound_repo::OutboundRepo> repo_;
  std::unique_ptr<GatedUpdates> updates_;
  std::unique_ptr<SubscriptionBloc> bloc_;
  std::unique_ptr<pref_helper::PreferenceStore> store_;
  std::unique_ptr<pref_helper::PrefHelperExtension> prefs_;
  SettingsCalls settings_;
  common::MyLayout layout_;
  // Borrowed from DisplayTest and null until the first Open.
  Gtk::Window* window_ = nullptr;
  std::unique_ptr<Gtk::Stack> stack_;
  std::unique_ptr<widgets::StackPageHost> pages_;
  std::unique_ptr<SubscriptionPageView> view_;
  std::vector<std::string> snacks_, menu_calls_;
};

// The widths fit columns of 250 with 8 between them: 2 * 250 + 8 = 508 and 3 * 250 + 2 * 8 = 766.
// Adding the 16 on each side makes the windows 282, 540 and 798 wide.
TEST_F(SubscriptionPageViewTest, TileColumnsFollowTheGridWidth) {
  if (IsSkipped()) return;
  for (int i = 0; i < 4; ++i) AddSub("s" + std::to_string(i), "");
  // The page keeps 16 on either side of the grid.
  const std::pair<int, int> cases[] = {{250, 1}, {508, 2}, {766, 3}};
  for (const auto& [grid_width, columns] : cases) {
    SCOPED_TRACE(grid_width);
    Open(grid_width + 32);
    testkit::ResizeAndSettle(*window_, grid_width + 32, 720);
    Pump();
    // Checked first and fatally, because the column count means nothing if the grid did not get
    // the width under test.
    ASSERT_EQ(view_->grid().get_allocated_width(), grid_width);
    EXPECT_EQ(view_->grid().Columns(), columns);
    EXPECT_EQ(view_->grid().Count(), 4u);
  }
}

// Each row covers one reading of the free-text description, seen from noon on 2026-01-10: no
// expiry, an expiry three days ahead (a warning), one already past (an error), and a text with
// neither usage nor date.
TEST_F(SubscriptionPageViewTest, TilesShowUsageExpiryAndStatus) {
  if (IsSkipped()) return;
  const int64_t never = AddSub("never", "剩余流量：12.5 GB 到期：不过期");
  const int64_t soon = AddSub("soon", "TOT:100GB ↑:1GB ↓:1GB Expires: 2026-01-13");
  // The last attempt is 39.999 seconds after the last success, within the same minute, and must
  // still count as a failure.
  const int64_t gone =
      AddSub("gone", "TOT:100GB ↑:1GB ↓:1GB Expires: 2026-01-09", false, 1772571999999);
  const int64_t top = AddSub("top", "Welcome", /*pinned=*/true);
  Open(1280);
  const auto id = [](int64_t v) { return std::to_string(v); };
  // The pinned row was inserted last, so only the pin can have put it first.
  EXPECT_EQ(view_->Rows().front().id, top);
  EXPECT_EQ(Label("sub-expiry-" + id(never)), "Forever");
  EXPECT_EQ(IconOf("sub-expiry-icon-" + id(never)), "x-office-calendar-symbolic");
  // What is left, not what was used: 100 - 1 up - 1 down = 98.
  EXPECT_EQ(Label("sub-usage-" + id(soon)), "98.00GB / 100GB");
  EXPECT_EQ(IconOf("sub-expiry-icon-" + id(soon)), "dialog-warning-symbolic");
  EXPECT_EQ(Label("sub-expiry-" + id(gone)), "2026-01-09");
  EXPECT_EQ(IconOf("sub-expiry-icon-" + id(gone)), "dialog-error-symbolic");
  EXPECT_TRUE(testkit::Get<Gtk::Image>(*window_, "sub-expiry-icon-" + id(gone))
                  .get_style_context()
                  ->has_class("kivo-sub-error"));
  EXPECT_EQ(Label("sub-status-" + id(gone)), "Failure");
  EXPECT_EQ(Label("sub-status-" + id(soon)), "Updated at 03-04 05:06");
  // A description without traffic figures gets no usage label at all, not an empty one.
  EXPECT_EQ(testkit::Find(*window_, "sub-usage-" + id(top)), nullptr);
  testkit::ExpectAllNamed(*window_);
  ScreenshotsAtWidths(*window_, "subscription-page");
}

TEST_F(SubscriptionPageViewTest, ListFollowsTheTable) {
  if (IsSkipped()) return;
  Open(1280);
  EXPECT_EQ(view_->grid().Count(), 0u);
  // Adding through the bloc also starts a download, which stays at the gate until FinishAll below.
  bloc_->Add(AddSubscriptionEvent{"later", "https://127.0.0.1/later", ""});
  Pump();
  ASSERT_EQ(view_->grid().Count(), 1u);
  const std::string id = std::to_string(view_->Rows()[0].id);
  EXPECT_NE(testkit::Find(*window_, "sub-tile-" + id), nullptr);
  // As the updater does when a download starts; it fails and writes nothing more.
  Query("UPDATE subscriptions SET last_update = 5 WHERE id = " + id);
  Pump();
  // The row already looks like a failure, but the download is still running, so the tile must not
  // say so yet. Only the start of the text is compared.
  EXPECT_EQ(Label("sub-status-" + id).rfind("Updated at", 0), 0u);
  updates_->FinishAll();
  Pump();
  // The port reported success, yet the line reads "Failure": it is judged from the stamps in the
  // row, where the attempt at 5 has no matching success.
  EXPECT_EQ(Label("sub-status-" + id), "Failure");
}

// With many subscriptions only the tiles in view exist; a batch of results landing as one commit
// refreshes those tiles, and builds no others.
TEST_F(SubscriptionPageViewTest, AThousandSubscriptionsBuildOnlyTheTilesInView) {
  if (IsSkipped()) return;
  // Written straight to SQLite in one transaction, which spares a thousand separate inserts
  // through the repository.
  auto fill = [](SQLite::Database& c) {
    c.exec("BEGIN");
    SQLite::Statement s(c,
                        "INSERT INTO subscriptions (id, name, link, description, last_update, "
                        "last_success_update) VALUES (?, ?, ?, 'TOT:100GB ↑:1GB ↓:1GB', 1, 1)");
    for (int i = 1; i <= 1000; ++i) {
      s.bind(1, static_cast<int64_t>(i));
      s.bind(2, "sub " + std::to_string(i));
      s.bind(3, "https://127.0.0.1/sub/" + std::to_string(i));
      s.exec();
      // SQLite takes no new bindings on a statement that has run until it is reset.
      s.reset();
    }
    c.exec("COMMIT");
  };
  ASSERT_TRUE(Await(loop(), db_->Run(fill)).has_value());
  Open(1280);
  ASSERT_EQ(view_->grid().Count(), 1000u);
  // The exact number depends on the window and tile sizes, so it is only bounded here and then
  // used as the yardstick after the batch.
  const size_t in_view = view_->grid().Built();
  EXPECT_GT(in_view, 0u);
  EXPECT_LT(in_view, 100u);
  const std::string first = std::to_string(view_->Rows()[0].id);
  EXPECT_EQ(Label("sub-usage-" + first), "98.00GB / 100GB");
  auto batch = [](SQLite::Database& c) {
    c.exec("BEGIN");
    c.exec("UPDATE subscriptions SET description = 'TOT:100GB ↑:5GB ↓:5GB', last_update = 2, "
           "last_success_update = 2");
    c.exec("COMMIT");
  };
  ASSERT_TRUE(Await(loop(), db_->Run(batch)).has_value());
  Pump();
  EXPECT_EQ(view_->grid().Count(), 1000u);
  // All 1000 rows changed, yet no further tile was built; the first tile shows the new figures,
  // 100 - 5 - 5 = 90.
  EXPECT_EQ(view_->grid().Built(), in_view);
  EXPECT_EQ(Label("sub-usage-" + first), "90.00GB / 100GB");
}

TEST_F(SubscriptionPageViewTest, ListFollowsTheTableAfterBeingHidden) {
  if (IsSkipped()) return;
  // As the node page has it: the "Node" segment shown first, this page beside it.
  Gtk::Label nodes("the node list");
  Open(1280);
  stack_->add(nodes, "nodes");
  // A GtkStack switches only to a child that is itself visible, so the label is shown before it is
  // selected.
  nodes.show();
  stack_->set_visible_child(nodes);
  // Settling between the two switches makes the page really go hidden and come back; without it
  // the two could cancel out unseen.
  Pump();
  stack_->set_visible_child(*view_);
  Pump();
  bloc_->Add(AddSubscriptionEvent{"later", "https://127.0.0.1/later", ""});
  Pump();
  ASSERT_EQ(view_->grid().Count(), 1u);
  EXPECT_NE(testkit::Find(*window_, "sub-tile-" + std::to_string(view_->Rows()[0].id)), nullptr);
  updates_->FinishAll();
  Pump();
  // `nodes` is a local and dies before `stack_`, so it is taken out of the stack first.
  stack_->remove(nodes);
}

TEST_F(SubscriptionPageViewTest, ListFollowsAReplacedDatabase) {
  if (IsSkipped()) return;
  AddSub("old", "");
  Open(1280);
  ASSERT_EQ(view_->grid().Count(), 1u);
  // A restore puts another file in place; the page lists what that one holds.
  auto restored = std::make_shared<database::AppDatabase>(loop(), dir_.File("restored.sqlite"));
  // The repository goes through the provider, so AddSub now writes to the new file. `db_` is
  // changed by hand because Pump and Query use it directly.
  provider_->SetDatabase(restored);
  db_ = restored;
  Pump();
  EXPECT_EQ(view_->grid().Count(), 0u);
  const int64_t id = AddSub("new", "");
  Pump();
  ASSERT_EQ(view_->grid().Count(), 1u);
  EXPECT_EQ(view_->Rows()[0].id, id);
}

TEST_F(SubscriptionPageViewTest, UpdateButtonsFollowTheBloc) {
  if (IsSkipped()) return;
  const int64_t a = AddSub("a", "");
  const int64_t b = AddSub("b", "");
  Open(1280);
  const std::string button_a = "sub-update-" + std::to_string(a);
  const std::string button_b = "sub-update-" + std::to_string(b);
  testkit::Click(*window_, button_a);
  Pump();
  // One download is running: its own button is off and shows a spinner, while the other tile can
  // still be updated.
  EXPECT_EQ(updates_->calls, std::vector<std::string>{"updateSub " + std::to_string(a)});
  EXPECT_FALSE(testkit::Get<Gtk::Button>(*window_, button_a).get_sensitive());
  EXPECT_NE(dynamic_cast<Gtk::Spinner*>(testkit::Get<Gtk::Button>(*window_, button_a).get_child()),
            nullptr);
  EXPECT_TRUE(testkit::Get<Gtk::Button>(*window_, button_b).get_sensitive());

  testkit::Click(*window_, "sub-update-all");
  Pump();
  EXPECT_FALSE(testkit::Get<Gtk::Button>(*window_, "sub-update-all").get_sensitive());
  // Updating all blocks the tiles one by one as well, including this one, which was never clicked.
  EXPECT_FALSE(testkit::Get<Gtk::Button>(*window_, button_b).get_sensitive());
  updates_->FinishAll();
  Pump();
  EXPECT_TRUE(testkit::Get<Gtk::Button>(*window_, "sub-update-all").get_sensitive());
  EXPECT_TRUE(testkit::Get<Gtk::Button>(*window_, button_a).get_sensitive());
  EXPECT_NE(dynamic_cast<Gtk::Image*>(testkit::Get<Gtk::Button>(*window_, button_a).get_child()),
            nullptr);
}

TEST_F(SubscriptionPageViewTest, TileMenuActsThroughItsOwners) {
  if (IsSkipped()) return;
  // One tile per entry: two right clicks on one tile in a row would read as a double click.
  struct Case {
    const char* item;
    const char* sub;
    std::string call;
  };
  std::vector<Case> cases = {
      {"sub-add-home", "a", ""},
      {"sub-top", "b", "pin b"},
      {"sub-share", "c", "share c"},
      {"sub-delete", "d", "delete d"},
  };
  std::vector<int64_t> ids;
  for (const auto& c : cases) ids.push_back(AddSub(c.sub, ""));
  // The home entry passes on an id and not a row, and the id is known only after the insert.
  cases[0].call = "home SUBSCRIPTION_" + std::to_string(ids[0]);
  Open(1280);
  for (size_t i = 0; i < cases.size(); ++i) {
    SCOPED_TRACE(cases[i].item);
    menu_calls_.clear();
    // Button 3 is the right mouse button, which opens the tile's menu.
    testkit::PressAt(testkit::Get<Gtk::Widget>(*window_, "sub-tile-" + std::to_string(ids[i])), 3);
    Pump();
    testkit::Activate(cases[i].item);
    Pump();
    EXPECT_EQ(menu_calls_, std::vector<std::string>{cases[i].call});
  }
}

TEST_F(SubscriptionPageViewTest, EditorSendsOnlyWhatChanged) {
  if (IsSkipped()) return;
  const int64_t a = AddSub("a", "");
  Open(1280);
  view_->Edit(view_->Rows().front());
  Pump();
  ASSERT_FALSE(widgets::LastEditor()->FullPage());
  EXPECT_LE(widgets::LastEditor()->dialog()->get_allocated_width(), 450);
  testkit::ExpectAllNamed(Editor());
  // An empty link keeps the editor open.
  testkit::Type(Editor(), "sub/link", "");
  testkit::Click(Editor(), "dialog-save");
  Pump();
  EXPECT_EQ(testkit::Get<Gtk::Label>(Editor(), "sub/link-error").get_text(), "Empty");
  // This is the link AddSub gave the row, so after the detour through an empty field only the name
  // differs. That is why no download may follow the save.
  testkit::Type(Editor(), "sub/link", "https://127.0.0.1/a");
  testkit::Type(Editor(), "sub/name", " renamed ");
  testkit::Click(Editor(), "dialog-save");
  Pump();
  EXPECT_EQ(Query("SELECT name FROM subscriptions WHERE id = " + std::to_string(a)), " renamed ");
  EXPECT_TRUE(updates_->calls.empty());
}

TEST_F(SubscriptionPageViewTest, EditorOpensAsAPageInNarrowWindows) {
  if (IsSkipped()) return;
  AddSub("a", "");
  // Below the limit the editor is a page in the stack, so its buttons are named "page-" and not
  // "dialog-".
  Open(599);
  view_->Edit(view_->Rows().front());
  Pump();
  EXPECT_TRUE(widgets::LastEditor()->FullPage());
  // "%zz" is a broken percent escape, since z is no hex digit, and the text is no JSON object
  // either, so both accepted forms fail.
  testkit::Type(Editor(), "sub/extra-query", "a=%zz");
  testkit::Click(Editor(), "page-save");
  Pump();
  EXPECT_EQ(testkit::Get<Gtk::Label>(Editor(), "sub/extra-query-error").get_text(),
            "Use a valid JSON object or query string (e.g. key=value&key2=value2)");
  testkit::Click(Editor(), "page-close");
  Pump();
  EXPECT_TRUE(updates_->calls.empty());
}

TEST_F(SubscriptionPageViewTest, SettingsPageAtSixHundredDialogAbove) {
  if (IsSkipped()) return;
  // 45 minutes is not one of the slider's stops; the slider then stands at position 7, "4 Hours".
  prefs_->setUpdateInterval(45);
  // The limit is inclusive: 600 still gives a page, 601 the dialog.
  for (const auto& [width, page] : {std::pair{600, true}, std::pair{601, false}}) {
    SCOPED_TRACE(width);
    Open(width);
    view_->OpenSettings();
    Pump();
    EXPECT_EQ(widgets::LastEditor()->FullPage(), page);
    EXPECT_EQ(testkit::Get<Gtk::Scale>(Editor(), "sub-interval").get_value(), 7);
    EXPECT_EQ(testkit::Get<Gtk::Label>(Editor(), "sub-interval-value").get_text(), "4 Hours");
    testkit::ExpectAllNamed(Editor());
    testkit::Click(Editor(), page ? "page-close" : "dialog-cancel");
    Pump();
  }
}

TEST_F(SubscriptionPageViewTest, SettingsApplyEachChange) {
  if (IsSkipped()) return;
  Open(1280);
  view_->OpenSettings();
  Pump();
  Gtk::Widget& editor = Editor();
  // Changes take effect as they are made, so there is nothing to cancel and the button says
  // "Close".
  EXPECT_EQ(testkit::Get<Gtk::Button>(editor, "dialog-cancel").get_label(), "Close");
  // Position 4 on the slider means 60 minutes; the control holds a position, not minutes.
  testkit::Get<Gtk::Scale>(editor, "sub-interval").set_value(4);
  Pump();
  EXPECT_EQ(prefs_->updateInterval(), 60);
  EXPECT_EQ(testkit::Get<Gtk::Label>(editor, "sub-interval-value").get_text(), "1 Hour");
  EXPECT_EQ(store_->getInt("updateInterval"), std::optional<int64_t>(60));
  testkit::Get<Gtk::Switch>(editor, "sub-auto-update").set_active(false);
  Pump();
  EXPECT_FALSE(prefs_->autoUpdate());
  EXPECT_FALSE(testkit::Get<Gtk::Scale>(editor, "sub-interval").is_visible());
  // The exact list also shows that opening the editor and filling in its controls sent nothing.
  EXPECT_EQ(settings_.calls, (std::vector<std::string>{"interval 60", "autoUpdate off"}));
  testkit::Get<Gtk::Switch>(editor, "sub-auto-update").set_active(true);
  Pump();
  EXPECT_TRUE(testkit::Get<Gtk::Scale>(editor, "sub-interval").is_visible());
  testkit::Click(editor, "dialog-cancel");
  Pump();
}

TEST_F(SubscriptionPageViewTest, SettingsPictures) {
  if (IsSkipped()) return;
  for (int width : {599, 600, 1280, 1600}) {
    Open(width);
    view_->OpenSettings();
    Pump();
    widgets::AdaptiveFrame* f = widgets::LastEditor();
    ASSERT_NE(f, nullptr);
    const std::string name = "subscription-settings-" + std::to_string(width);
    // A page is part of the main window, but a dialog is a window of its own and has to be settled
    // and captured separately.
    if (f->FullPage()) {
      testkit::Screenshot(*window_, name);
      testkit::Click(Editor(), "page-close");
    } else {
      testkit::Settle(*f->dialog());
      testkit::Screenshot(*f->dialog(), name);
      testkit::Click(Editor(), "dialog-cancel");
    }
    Pump();
  }
}

}  // namespace
}  // namespace corvane::subscription
