// The home layouts on a real preferences file: the repository's cache and stored form, the
// choice of preset by window width, what each card id shows, and every edit of the layout editor
// as one table of (preset, stored layout, edit) -> stored text.

#include "ui/app/home/home_layout_editor.h"
#include "ui/app/home/home_page_model.h"

#include "ui/runtime/fake_loop.h"
#include "ui/utils/log.h"

#include <gtest/gtest.h>

#include <unistd.h>

#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>

namespace corvane::home {
namespace {

namespace fs = std::filesystem;
using P = HomeLayoutPreset;
using pref_helper::PreferenceStore;
using pref_helper::PrefHelperExtension;

// The stored form of the medium default: each key is a column, each inner list a row, and a row of
// two is a pair. It is compared as text, so the order of keys and the spacing count too.
constexpr const char* kMediumDefault =
    R"({"0":[["upload","download"],["route"],["proxySelector"],["inbound"],["realmServer"]],)"
    R"("1":[["memory","connections"],["nodes"],["nodesHelper"]]})";

// Collects log lines in a vector shared with the test, because the logger takes ownership of the
// output and the test still has to read what was written.
class RecordedLines final : public utils::LogOutput {
 public:
  explicit RecordedLines(std::shared_ptr<std::vector<std::string>> lines)
      : lines_(std::move(lines)) {}
  void Write(utils::Level, const std::vector<std::string>& lines) override {
    std::lock_guard lock(mu_);
    lines_->insert(lines_->end(), lines.begin(), lines.end());
  }
  // Nothing is released here, so the lines stay readable through the test's own pointer.
  void Close() override {}

 private:
  std::mutex mu_;
  std::shared_ptr<std::vector<std::string>> lines_;
};

// Runs the real store, preferences, repository and editor over a file in a fresh directory. Tests
// put text in with `Store`, call `Reopen` to have it read, and compare the file's side with
// `Stored`.
class HomeLayoutFixture : public ::testing::Test {
 protected:
  HomeLayoutFixture() {
    // mkdtemp writes the chosen name over the X's, so this has to be a writable array and not a
    // pointer to a literal.
    char tmpl[] = "/tmp/corvane-home-layout-XXXXXX";
    dir_ = mkdtemp(tmpl);
    Reopen();
  }
  // Each object refers to the one released after it: the editor to the repository, that to the
  // preferences, those to the store. The directory is removed only once the store is gone.
  ~HomeLayoutFixture() override {
    editor_.reset();
    repo_.reset();
    prefs_.reset();
    store_.reset();
    fs::remove_all(dir_);
  }

  // A new start over the same file: nothing cached.
  void Reopen() {
    // The old chain is taken down completely before the file is opened again, so two stores are
    // not open on it at the same time.
    editor_.reset();
    repo_.reset();
    prefs_.reset();
    store_.reset();
    store_ = PreferenceStore::Open((dir_ / "shared_preferences.json").string());
    prefs_ = std::make_unique<PrefHelperExtension>(*store_);
    repo_ = std::make_unique<HomeLayoutRepo>(loop_, *prefs_);
    editor_ = std::make_unique<CustomizeHomeWidgetNotifier>(loop_, *repo_);
    editor_->AddListener([this] { ++notified_; });
    // The count starts anew, so a test sees only the notifications caused after its last `Reopen`.
    notified_ = 0;
  }

  // Writes past the repository, which therefore neither notifies nor drops a layout it has already
  // cached. Follow it with `Reopen` when the text is meant to be seen.
  void Store(P preset, const std::string& text) {
    store_->setString(PrefHelperExtension::homeWidgetRowsKey(preset), text);
  }
  // An absent key gives no value, which tells a default that is merely shown from one that was
  // written.
  std::optional<std::string> Stored(P preset) const {
    return store_->getString(PrefHelperExtension::homeWidgetRowsKey(preset));
  }

  // Declared before the objects that hold a reference to it, so it is destroyed after them.
  runtime::FakeLoop loop_;
  fs::path dir_;
  std::unique_ptr<PreferenceStore> store_;
  std::unique_ptr<PrefHelperExtension> prefs_;
  std::unique_ptr<HomeLayoutRepo> repo_;
  std::unique_ptr<CustomizeHomeWidgetNotifier> editor_;
  int notified_ = 0;
};

// A case gives the text before the edit and the exact text after it. When reading a result,
// flatten the layout row by row across the columns, apply the edit, then deal the rows out in
// turn.
TEST_F(HomeLayoutFixture, EveryEditStoresTheDealtRows) {
  struct Case {
    const char* name;
    P preset;
    std::optional<std::string> stored;  // the preset's text before the edit; none: the default
    std::function<void(CustomizeHomeWidgetNotifier&)> edit;
    std::optional<std::string> want;  // the text after it; none: nothing stored
  };
  // A medium layout in which route is one of several absent cards and both pairs are whole. It
  // serves the edits that bring a card in and those that must find nothing to do.
  const std::string kRouteHidden =
      R"({"0":[["upload","download"],["nodes"]],"1":[["memory","connections"]]})";
  // Here upload and download stand alone and memory is absent, so a statistic card from the tray
  // can either form a pair or come in as its own row.
  const std::string kMemoryHidden = R"({"0":[["upload"],["route"]],"1":[["download"],["nodes"]]})";
  const Case cases[] = {
      {"hiding route in medium deals the other rows anew", P::medium, std::nullopt,
       [](auto& e) { e.hide(P::medium, "route"); },
       R"({"0":[["upload","download"],["nodes"],["nodesHelper"],["realmServer"]],)"
       R"("1":[["memory","connections"],["proxySelector"],["inbound"]]})"},
      {"hiding route in compact keeps one column", P::compact, std::nullopt,
       [](auto& e) { e.hide(P::compact, "route"); },
       R"({"0":[["upload","download"],["memory","connections"],["nodes"],["nodesHelper"],)"
       R"(["proxySelector"],["inbound"],["realmServer"]]})"},
      {"hiding route in large", P::large, std::nullopt, [](auto& e) { e.hide(P::large, "route"); },
       R"({"0":[["upload","download"],["proxySelector"],["realmServer"]],)"
       R"("1":[["memory","connections"],["nodesHelper"]],"2":[["nodes"],["inbound"]]})"},
      {"hiding one card of a pair leaves the other alone", P::medium, std::nullopt,
       [](auto& e) { e.hide(P::medium, "download"); },
       R"({"0":[["upload"],["route"],["proxySelector"],["inbound"]],)"
       R"("1":[["memory","connections"],["nodes"],["nodesHelper"],["realmServer"]]})"},
      {"hiding a card that is not shown stores nothing", P::medium, kRouteHidden,
       [](auto& e) { e.hide(P::medium, "route"); }, kRouteHidden},
      {"dragging route onto nodes exchanges the two rows", P::medium, std::nullopt,
       [](auto& e) { e.moveItemsBefore(P::medium, "nodes", {"route"}); },
       R"({"0":[["upload","download"],["nodes"],["proxySelector"],["inbound"]],)"
       R"("1":[["memory","connections"],["route"],["nodesHelper"],["realmServer"]]})"},
      {"dragging a pair onto a card exchanges the whole rows", P::medium, std::nullopt,
       [](auto& e) {
         // The pair is row 0 of the sequence and realmServer row 7, the last. After the swap the
         // pair is dealt to column 1, since 7 % 2 is 1, although realmServer stood in column 0
         // before.
         e.moveItemsBefore(P::medium, "realmServer", {"upload", "download"});
       },
       R"({"0":[["realmServer"],["route"],["proxySelector"],["inbound"]],)"
       R"("1":[["memory","connections"],["nodes"],["nodesHelper"],["upload","download"]]})"},
      {"a card dropped on its own row stores nothing", P::medium, std::nullopt,
       [](auto& e) { e.moveItemsBefore(P::medium, "download", {"upload"}); }, std::nullopt},
      {"a target among the dragged ids stores nothing", P::medium, std::nullopt,
       [](auto& e) { e.moveItemsBefore(P::medium, "route", {"route"}); }, std::nullopt},
      {"a hidden target stores nothing", P::medium, kRouteHidden,
       [](auto& e) { e.moveItemsBefore(P::medium, "route", {"nodes"}); }, kRouteHidden},
      {"tray memory onto a lone upload makes the pair", P::medium, kMemoryHidden,
       [](auto& e) { e.showItemsBefore(P::medium, "upload", {"memory"}); },
       R"({"0":[["memory","upload"],["route"]],"1":[["download"],["nodes"]]})"},
      {"a tray statistic card onto another card comes in before it", P::medium, kMemoryHidden,
       [](auto& e) { e.showItemsBefore(P::medium, "nodes", {"memory"}); },
       R"({"0":[["upload"],["route"],["nodes"]],"1":[["download"],["memory"]]})"},
      {"a tray card onto a pair comes in just before it", P::medium, kRouteHidden,
       [](auto& e) { e.showItemsBefore(P::medium, "upload", {"route"}); },
       R"({"0":[["route"],["memory","connections"]],"1":[["upload","download"],["nodes"]]})"},
      {"the tray drops ids it cannot offer", P::medium, kRouteHidden,
       [](auto& e) {
         // Neither id is in a row and neither can be offered, so no rows are taken or created and
         // the edit ends before saving.
         e.showItemsBefore(P::medium, "nodes", {"SELECTOR_Proxy", "subscription"});
       },
       kRouteHidden},
      {"the eye of the tray card nodes puts it first", P::medium,
       R"({"0":[["upload","download"],["route"],["nodesHelper"]],)"
       R"("1":[["memory","connections"],["proxySelector"]]})",
       [](auto& e) { e.toggle(P::medium, "nodes"); },
       R"({"0":[["nodes"],["memory","connections"],["proxySelector"]],)"
       R"("1":[["upload","download"],["route"],["nodesHelper"]]})"},
      {"the eye of a shown card hides it", P::medium, std::nullopt,
       [](auto& e) { e.toggle(P::medium, "route"); },
       R"({"0":[["upload","download"],["nodes"],["nodesHelper"],["realmServer"]],)"
       R"("1":[["memory","connections"],["proxySelector"],["inbound"]]})"},
      {"showing a card that is shown stores nothing", P::medium, std::nullopt,
       [](auto& e) { e.show(P::medium, "nodes"); }, std::nullopt},
      {"showing writes every column of a layout that lacks some", P::large, R"({"0":[["route"]]})",
       [](auto& e) { e.show(P::large, "nodes"); }, R"({"0":[["nodes"]],"1":[["route"]],"2":[]})"},
      {"a pair dropped on its own column's bottom ends it one per row", P::medium, std::nullopt,
       [](auto& e) {
         // Nothing is dealt here: column 0 ends with six rows and column 1 keeps its three. The
         // pair is broken up because each dragged id is appended as a row of its own.
         e.dropAtColumnBottom(P::medium, 0, {"upload", "download"});
       },
       R"({"0":[["route"],["proxySelector"],["inbound"],["realmServer"],["upload"],)"
       R"(["download"]],"1":[["memory","connections"],["nodes"],["nodesHelper"]]})"},
      {"a tray card on column 1's bottom changes no other column", P::medium, kRouteHidden,
       [](auto& e) { e.dropAtColumnBottom(P::medium, 1, {"route"}); },
       R"({"0":[["upload","download"],["nodes"]],"1":[["memory","connections"],["route"]]})"},
      {"a card moved to another column's bottom leaves its old row", P::medium, std::nullopt,
       [](auto& e) { e.dropAtColumnBottom(P::medium, 1, {"route"}); },
       R"({"0":[["upload","download"],["proxySelector"],["inbound"],["realmServer"]],)"
       R"("1":[["memory","connections"],["nodes"],["nodesHelper"],["route"]]})"},
      {"a pinned card may move to a bottom", P::compact, R"({"0":[["SUBSCRIPTION_7"],["route"]]})",
       [](auto& e) { e.dropAtColumnBottom(P::compact, 0, {"SUBSCRIPTION_7"}); },
       R"({"0":[["route"],["SUBSCRIPTION_7"]]})"},
      {"the bottom ignores ids that name no card", P::medium, kRouteHidden,
       [](auto& e) { e.dropAtColumnBottom(P::medium, 1, {"bogus"}); }, kRouteHidden},
      {"merging upload with memory inside a pair changes nothing", P::medium, std::nullopt,
       [](auto& e) { e.mergeItems("upload", P::medium, "memory"); }, std::nullopt},
      {"merging two lone statistic cards takes the upper row's place", P::medium,
       R"({"0":[["upload"],["route"]],"1":[["memory"]]})",
       [](auto& e) { e.mergeItems("memory", P::medium, "upload"); },
       R"({"0":[["memory","upload"]],"1":[["route"]]})"},
      {"merging with a card that is not a statistic changes nothing", P::medium,
       R"({"0":[["upload"],["route"]],"1":[["memory"]]})",
       [](auto& e) { e.mergeItems("upload", P::medium, "route"); },
       R"({"0":[["upload"],["route"]],"1":[["memory"]]})"},
      {"merging a card with itself changes nothing", P::medium,
       R"({"0":[["upload"],["route"]],"1":[["memory"]]})",
       [](auto& e) { e.mergeItems("upload", P::medium, "upload"); },
       R"({"0":[["upload"],["route"]],"1":[["memory"]]})"},
      {"split of memory and connections gives two rows in the pair's place", P::medium,
       std::nullopt, [](auto& e) { e.splitBefore(P::medium, "connections"); },
       R"({"0":[["upload","download"],["connections"],["nodes"],["nodesHelper"],)"
       R"(["realmServer"]],"1":[["memory"],["route"],["proxySelector"],["inbound"]]})"},
      {"the first card of a pair splits nothing", P::medium, std::nullopt,
       [](auto& e) { e.splitBefore(P::medium, "memory"); }, std::nullopt},
      {"reset order removes the stored layout", P::medium, kRouteHidden,
       [](auto& e) { e.resetLayout(P::medium); }, std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The cases share one file, so what the last one stored is wiped first. `Reopen` must come
    // after `Store`, or the editor could answer from an earlier layout.
    store_->clear();
    if (c.stored) Store(c.preset, *c.stored);
    Reopen();
    c.edit(*editor_);
    EXPECT_EQ(Stored(c.preset), c.want);
    // What is stored is what the page shows, and another start reads the same.
    const HomeLayout shown = editor_->layoutFor(c.preset);
    // One edit notifies once, and only if the stored text changed. A reset counts as a change,
    // because it goes from a text to none.
    EXPECT_EQ(notified_, c.want != c.stored ? 1 : 0);
    // `shown` is a copy, so it stays valid when the repository it came from is destroyed here.
    Reopen();
    EXPECT_EQ(editor_->layoutFor(c.preset), shown);
    // With no text stored, the page must have fallen back to the preset's default.
    if (!c.want) {
      EXPECT_EQ(shown, DefaultHomeWidgetRows(c.preset));
    }
  }
}

// Reading a preset must not write it: the key stays absent and no listener is called.
TEST_F(HomeLayoutFixture, WithNothingStoredEachPresetShowsItsDefaultUnwritten) {
  for (P preset : kHomeLayoutPresets) {
    EXPECT_EQ(repo_->getHomeWidgets(preset), DefaultHomeWidgetRows(preset));
    EXPECT_EQ(Stored(preset), std::nullopt);
    // Each default holds all the offerable cards, so the tray starts empty. The subscription card
    // is in none of the defaults and is not reported as hidden either.
    EXPECT_TRUE(editor_->hiddenIdsFor(preset).empty());
    for (const std::string& id : AllIds(DefaultHomeWidgetRows(preset))) {
      EXPECT_NE(id, "subscription");
    }
  }
  EXPECT_EQ(repo_->getHomeWidgets(P::medium).toJson(), kMediumDefault);
  EXPECT_EQ(notified_, 0);
}

TEST_F(HomeLayoutFixture, ADamagedStoredLayoutIsLoggedRemovedAndTheDefaultShown) {
  auto lines = std::make_shared<std::vector<std::string>>();
  // The logger is shared by the whole process, so the recording one is taken out again at the end
  // of the test.
  utils::Logger().Set(std::make_shared<utils::LevelLogger>(
      utils::Level::kDebug, std::make_unique<utils::SimplePrinter>(false, false),
      std::make_unique<RecordedLines>(lines)));
  // The texts fail at different depths: valid JSON that is a list and not an object, no JSON at
  // all, and an object with one good column and one that is a number. The good column is not kept.
  for (const char* text : {R"([["upload"]])", "not json", R"({"0":[["upload"]],"1":7})"}) {
    SCOPED_TRACE(text);
    // Emptied for each text, so the count below covers that text alone.
    lines->clear();
    Store(P::large, text);
    Reopen();
    EXPECT_EQ(repo_->getHomeWidgets(P::large), DefaultHomeWidgetRows(P::large));
    // The damaged text is removed when it is read, not just ignored.
    EXPECT_EQ(Stored(P::large), std::nullopt);
    // ASSERT stops here when nothing was logged, since `front` must not be called on an empty
    // vector.
    ASSERT_EQ(lines->size(), 1u);
    EXPECT_NE(lines->front().find("Error parsing home widget rows: Invalid JSON"),
              std::string::npos)
        << lines->front();
  }
  utils::Logger().Set(nullptr);
}

TEST_F(HomeLayoutFixture, ANullColumnIsEmptyAndTheTextIsReadOnce) {
  Store(P::medium, R"({"0":null,"1":[["route"]]})");
  Reopen();
  // The null column is kept as an empty one and is not left out of the layout.
  EXPECT_EQ(repo_->getHomeWidgets(P::medium), (HomeLayout{{{0, {}}, {1, {{"route"}}}}}));
  // Changed behind the repository's back: not seen until the preset is cleared or a new start.
  Store(P::medium, R"({"0":[["nodes"]]})");
  EXPECT_EQ(AllIds(repo_->getHomeWidgets(P::medium)), std::vector<std::string>{"route"});
  Reopen();
  EXPECT_EQ(AllIds(repo_->getHomeWidgets(P::medium)), std::vector<std::string>{"nodes"});
}

TEST_F(HomeLayoutFixture, PinningAppendsToColumnZeroOfEveryPresetEachTime) {
  // Column 1 is missing on purpose. Pinning appends to column 0 without dealing the rows, so the
  // stored text still lacks column 1 afterwards.
  Store(P::large, R"({"0":[["route"]],"2":[["nodes"]]})");
  Reopen();
  repo_->addWidgetIdToHome("SUBSCRIPTION_7");
  // One notification for each of the three presets.
  EXPECT_EQ(notified_, 3);
  // Pinning does not look for an existing card, so the second call adds a second row with the same
  // id and notifies three times again.
  repo_->addWidgetIdToHome("SUBSCRIPTION_7");
  EXPECT_EQ(notified_, 6);
  EXPECT_EQ(Stored(P::large),
            R"({"0":[["route"],["SUBSCRIPTION_7"],["SUBSCRIPTION_7"]],"2":[["nodes"]]})");
  // These presets had nothing stored, so pinning writes their default out with the new rows at the
  // end of column 0.
  for (P preset : {P::compact, P::medium}) {
    HomeLayout want = DefaultHomeWidgetRows(preset);
    want.columns[0].push_back({"SUBSCRIPTION_7"});
    want.columns[0].push_back({"SUBSCRIPTION_7"});
    EXPECT_EQ(Stored(preset), want.toJson());
  }
  // A pinned card is no tray card.
  EXPECT_TRUE(editor_->hiddenIdsFor(P::compact).empty());
}

TEST_F(HomeLayoutFixture, HidingAPinnedSelectorLeavesTheOtherPresets) {
  repo_->addWidgetIdToHome("SELECTOR_Proxy");
  // `hide` takes any id it finds in a row, so it also removes a pinned card that the tray does not
  // offer.
  editor_->hide(P::medium, "SELECTOR_Proxy");
  EXPECT_FALSE(LayoutHolds(repo_->getHomeWidgets(P::medium), "SELECTOR_Proxy"));
  // The rows are dealt anew: realmServer moves over to column 1.
  EXPECT_EQ(Stored(P::medium),
            R"({"0":[["upload","download"],["route"],["proxySelector"],["inbound"]],)"
            R"("1":[["memory","connections"],["nodes"],["nodesHelper"],["realmServer"]]})");
  EXPECT_TRUE(LayoutHolds(repo_->getHomeWidgets(P::compact), "SELECTOR_Proxy"));
  EXPECT_TRUE(LayoutHolds(repo_->getHomeWidgets(P::large), "SELECTOR_Proxy"));
  // Once hidden, the pinned card does not turn up in the tray, so it cannot be brought back from
  // there.
  EXPECT_TRUE(editor_->hiddenIdsFor(P::medium).empty());
}

// The result follows the fixed order of the offerable ids and not that of the layout. The layout
// holds connections and route, and the other eight are listed; the subscription card takes no
// part.
TEST_F(HomeLayoutFixture, TheTrayListsHiddenOfferableCardsInOrder) {
  Store(P::compact, R"({"0":[["connections"],["route"],["subscription"]]})");
  Reopen();
  EXPECT_EQ(editor_->hiddenIdsFor(P::compact),
            (std::vector<std::string>{"upload", "download", "memory", "nodes", "proxySelector",
                                      "nodesHelper", "inbound", "realmServer"}));
}

TEST_F(HomeLayoutFixture, AnEditorGoneOrDisposedHearsNoMore) {
  // After this the editor still exists, but a change in the repository no longer reaches its
  // listeners.
  editor_->dispose();
  repo_->clearHomeWidgets(P::compact);
  EXPECT_EQ(notified_, 0);
  int page = 0;
  {
    // The inner scope ends the provider while the repository lives on. `page` is declared outside
    // so that it can still be read afterwards.
    CustomHomePageLayoutProvider provider(loop_, *repo_);
    provider.AddListener([&page] { ++page; });
    repo_->addWidgetIdToHome("SELECTOR_x");
    // Pinning touches the three presets, so the provider passes on three notifications.
    EXPECT_EQ(page, 3);
  }
  // Were the provider's listener still connected, this would call into a destroyed object. The
  // count staying at 3 shows that its destructor cut the connection.
  repo_->clearHomeWidgets(P::compact);
  EXPECT_EQ(page, 3);
}

// Covers how an id is resolved: names are matched with their case, a subscription prefix needs a
// whole number that fits 64 bits and nothing after it, and a selector prefix needs a name that is
// not empty.
TEST(HomeWidgetsTest, WhatAnIdShows) {
  using K = HomeCardRef::Kind;
  struct Case {
    const char* id;
    K kind;
    // The defaults are what a result must hold when the id is of another kind, so the rows above
    // need no values for them.
    int64_t subscription = 0;
    const char* selector = "";
  };
  const Case cases[] = {
      {"upload", K::builtIn},
      {"subscription", K::builtIn},
      {"realmServer", K::builtIn},
      {"Upload", K::none},
      {"", K::none},
      {"SUBSCRIPTION_7", K::subscription, 7},
      {"SUBSCRIPTION_x7", K::none},
      {"SUBSCRIPTION_7x", K::none},
      {"SUBSCRIPTION_", K::none},
      {"SUBSCRIPTION_99999999999999999999", K::none},
      {"SELECTOR_", K::none},
      {"SELECTOR_Proxy", K::selector, 0, "Proxy"},
      {"SELECTOR_代理", K::selector, 0, "代理"},
      {"selector_Proxy", K::none},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.id);
    const HomeCardRef ref = ResolveHomeCard(c.id);
    EXPECT_EQ(ref.kind, c.kind);
    // The built-in id is compared only for this kind; for the others its value is not checked.
    if (c.kind == K::builtIn) {
      EXPECT_EQ(HomeWidgetIdText(ref.builtIn), c.id);
    }
    EXPECT_EQ(ref.subscriptionId, c.subscription);
    EXPECT_EQ(ref.selectorName, c.selector);
  }
}

TEST(HomeWidgetsTest, IdsRoundTripAndHaveLabelsInEveryLanguage) {
  for (HomeWidgetId id : kHomeWidgetIds) {
    // Text and enum value must convert both ways without loss, because layouts are stored as text.
    EXPECT_EQ(HomeWidgetIdFromId(HomeWidgetIdText(id)), id);
    for (l10n::Language language : l10n::kLanguages) {
      EXPECT_FALSE(HomeWidgetLabel(id, l10n::AppLocalizations::Of(language)).empty());
    }
  }
  const auto& en = l10n::AppLocalizations::Of(l10n::Language::en);
  EXPECT_EQ(HomeWidgetLabel(HomeWidgetId::nodes, en), "Current nodes");
  EXPECT_EQ(HomeWidgetLabel(HomeWidgetId::proxySelector, en), "Node Selection");
  EXPECT_EQ(HomeWidgetLabel(HomeWidgetId::route, en), "Routing");
}

TEST(HomeWidgetsTest, ThePresetFollowsTheWholeWindowWidth) {
  // Each limit is tested from both sides: 600 is already medium and 1600 already large.
  const std::pair<int, P> cases[] = {{0, P::compact},   {599, P::compact}, {600, P::medium},
                                     {1599, P::medium}, {1600, P::large},  {4000, P::large}};
  for (const auto& [width, preset] : cases) {
    EXPECT_EQ(HomeLayoutPresetForWidth(width), preset) << width;
  }
}

// Gives the tests of the page's holders a suite name of their own over the same file-backed setup.
class HomeHoldersTest : public HomeLayoutFixture {};

// The order matters to listeners: during the callback the preference still has its old value, and
// only after the setter returns does it match.
TEST_F(HomeHoldersTest, ThePageChoiceIsWrittenAfterItIsShown) {
  HomePageCubit absent(loop_, *prefs_);
  EXPECT_FALSE(absent.State());
  std::vector<bool> seen;
  absent.Listen([&seen, this](bool v) {
    seen.push_back(v);
    // The new page is chosen before the preference follows.
    EXPECT_NE(prefs_->useCustomizableHomePage(), v);
  });
  absent.setUseCustomizableHomePage(true);
  EXPECT_EQ(seen, std::vector<bool>{true});
  EXPECT_TRUE(prefs_->useCustomizableHomePage());
  // A second holder reads the choice from the preferences, which shows that it was stored and not
  // just kept in the first one.
  HomePageCubit again(loop_, *prefs_);
  EXPECT_TRUE(again.State());
}

TEST_F(HomeHoldersTest, TheStandardPageReadsItsHiddenCardsOnEveryAccess) {
  StandardHomeWidgetVisibilityNotifier hidden(loop_, *prefs_);
  int notified = 0;
  hidden.AddListener([&notified] { ++notified; });
  EXPECT_TRUE(hidden.hiddenIds().empty());
  for (const char* id : {"upload", "download", "memory"}) hidden.hide(id);
  // Three of the four statistic cards are hidden, so the fourth still counts as shown. Hiding
  // connections below turns the answer.
  EXPECT_TRUE(hidden.anyStatisticShown());
  hidden.hide("connections");
  EXPECT_FALSE(hidden.anyStatisticShown());
  // One notification for each call of `hide`.
  EXPECT_EQ(notified, 4);
  // The list is stored in alphabetical order, not in the order of hiding, which began with upload.
  EXPECT_EQ(store_->getStringList("hiddenHomeWidgetIds"),
            (pref_helper::PrefList{"connections", "download", "memory", "upload"}));
  hidden.show("memory");
  EXPECT_TRUE(hidden.anyStatisticShown());
  EXPECT_FALSE(hidden.isHidden(HomeWidgetId::memory));
  // No copy is kept: a change behind its back is seen at once.
  store_->setStringList("hiddenHomeWidgetIds", {"nodes"});
  EXPECT_TRUE(hidden.isHidden(HomeWidgetId::nodes));
  // The list written directly replaces the old one, so the statistic cards hidden before are shown
  // again.
  EXPECT_TRUE(hidden.anyStatisticShown());
}

}  // namespace
}  // namespace corvane::home

namespace corvane::home {
namespace {

// The three inputs are compact width, manual mode and connected, in that order. The expected lists
// are the single compact list and then the two halves of the wide page, and the form not in use
// stays empty.
TEST(StandardHomePageTest, CardsByWidthHiddenSetModeAndConnection) {
  using V = std::vector<std::string>;
  struct Case {
    const char* name;
    std::set<std::string> hidden;
    StandardHomeInputs in;
    StandardHomeArrangement want;
  };
  const Case cases[] = {
      {"compact, manual, connected: everything in one list",
       {},
       {true, true, true},
       {V{"nodes", "nodesHelper", "route", "proxySelector", "inbound", "subscription",
          "realmServer"},
        {},
        {}}},
      {"compact in automatic selection leaves out the recommended nodes",
       {},
       {true, false, false},
       {V{"nodes", "route", "proxySelector", "inbound", "subscription"}, {}, {}}},
      {"wide: two halves, the recommended nodes whatever the mode",
       {},
       {false, false, true},
       {{},
        V{"route", "proxySelector", "inbound", "subscription", "realmServer"},
        V{"nodes", "nodesHelper"}}},
      {"hidden cards take no place",
       {"nodes", "route", "realmServer", "upload"},
       {false, true, true},
       {{}, V{"proxySelector", "inbound", "subscription"}, V{"nodesHelper"}}},
      {"the realm card waits for a connection",
       {},
       {false, true, false},
       {{}, V{"route", "proxySelector", "inbound", "subscription"}, V{"nodes", "nodesHelper"}}},
  };
  // Hiding upload in one case changes none of the lists, as statistic cards are not part of this
  // arrangement.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(StandardHomeCards(c.hidden, c.in), c.want);
  }
}

TEST(StandardHomePageTest, StatisticsInView) {
  // The argument is the set of hidden ids. "nodes" is no statistic card, so only download drops
  // out of the four.
  EXPECT_EQ(StandardStatCards({"download", "nodes"}),
            (std::vector<std::string>{"upload", "memory", "connections"}));
  EXPECT_TRUE(StandardStatCards({"upload", "download", "memory", "connections"}).empty());
  EXPECT_TRUE(StatsInLayout(DefaultHomeWidgetRows(HomeLayoutPreset::large)));
  // A statistic card is found in any column, here column 2 with no columns before it.
  EXPECT_TRUE(StatsInLayout(HomeLayout{{{2, {{"route"}, {"connections"}}}}}));
  // Neither a built-in card such as route, nor a pinned subscription, nor an empty column counts
  // as a statistic.
  EXPECT_FALSE(StatsInLayout(HomeLayout{{{0, {{"route"}, {"SUBSCRIPTION_1"}}}, {1, {}}}}));
}

}  // namespace
}  // namespace corvane::home
