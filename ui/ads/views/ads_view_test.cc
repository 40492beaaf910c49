// The ads on a display over a provider loaded from a prepared folder: the invitation with no
// ads, one cell per ad plus the invitation in the grid, the columns by width, a cell keeping its
// ad until the keeping time ends, and the banner's rotation.

#include "ui/ads/views/ads_view.h"

#include "ui/runtime/fake_loop.h"
#include "ui/testkit/testkit.h"

#include <nlohmann/json.hpp>

#include <unistd.h>

#include <filesystem>
#include <fstream>

namespace corvane::ads_views {
namespace {

namespace fs = std::filesystem;

// Each test gets its own folder under /tmp, builds a provider over it with Provider() and hands
// the widgets Deps(), whose opener only notes addresses in `opened`, so no browser is started.
class AdsViewTest : public testkit::DisplayTest {
 protected:
  void SetUp() override {
    DisplayTest::SetUp();
    // A skip in the base SetUp only leaves that function, so it has to be asked for here too,
    // before the folder is made.
    if (IsSkipped()) return;
    // mkdtemp writes the chosen name over the X's, so the template must be a writable array and
    // not a pointer to a literal.
    char tmpl[] = "/tmp/kivo-adsv-XXXXXX";
    root_ = ::mkdtemp(tmpl);
    fs::create_directories(root_ + "/bundled");
    fs::create_directories(root_ + "/ads");
  }
  void TearDown() override {
    // The provider was given paths inside the folder, so it goes before the folder does. After a
    // skip root_ is still empty and nothing is removed.
    provider_.reset();
    if (!root_.empty()) fs::remove_all(root_);
    DisplayTest::TearDown();
  }
  // A provider with `count` built-in ads, each with a small picture, loaded.
  ads::AdsProvider& Provider(int count) {
    // Starting from array() makes a count of 0 write "[]"; a default json value would write
    // "null".
    nlohmann::json list = nlohmann::json::array();
    for (int i = 0; i < count; ++i) {
      const std::string name = "ad" + std::to_string(i) + ".png";
      auto pixbuf = Gdk::Pixbuf::create(Gdk::COLORSPACE_RGB, false, 8, 30, 10);
      pixbuf->fill(0x208efdff);
      pixbuf->save(root_ + "/bundled/" + name, "png");
      list.push_back({{"name", name},
                      {"website", "https://ads.example/" + name},
                      {"expiresAt", "2999-01-01T00:00:00Z"},
                      {"width", 300},
                      {"height", 100},
                      {"imageType", "png"}});
    }
    // The stream is a temporary: it is flushed and closed at the end of this statement, before the
    // provider can read the file.
    std::ofstream(root_ + "/bundled/ads.json") << list.dump();
    // A download always fails here, so the ads can only come from the bundled folder.
    auto download = [](std::string, std::string) -> runtime::Task<quarl::Error> {
      co_return quarl::errors::New("offline");
    };
    provider_ = std::make_unique<ads::AdsProvider>(loop(), jobs_, *prefs_, root_ + "/bundled",
                                                   root_ + "/ads", "http://127.0.0.1:9/ads.zip",
                                                   download, 7);
    bool done = false;
    // The pointers are parameters, not captures, because a coroutine keeps its parameters in its
    // own frame while captures stay in the lambda object.
    auto run = [](ads::AdsProvider* p, bool* done) -> runtime::Task<void> {
      co_await p->LoadAds();
      *done = true;
    };
    runtime::Spawn(loop(), run(provider_.get(), &done));
    // `done` lives on this stack and the task writes to it, so the loop has to run until the load
    // ends before this returns.
    EXPECT_TRUE(loop().RunUntil([&] { return done; }));
    EXPECT_EQ(provider_->adsLen(), static_cast<size_t>(count));
    // A second call in one test would destroy the provider that the first reference points to.
    return *provider_;
  }
  AdsViewDeps Deps(ads::AdsProvider& p) {
    return AdsViewDeps{loop(), p, testkit::En(),
                       [this](const std::string& u) { opened.push_back(u); },
                       "http://127.0.0.1:9/zh/advertise"};
  }
  // Counts only mapped cards, so an invitation that exists but is not on screen does not count.
  size_t Wanted(Gtk::Widget& root) {
    size_t n = 0;
    for (Gtk::Widget* w : testkit::Descendants(root)) {
      if (dynamic_cast<AdWantedCard*>(w) != nullptr && w->get_mapped()) ++n;
    }
    return n;
  }

  std::string root_;
  // provider_ holds on to the job thread and the preferences, so it is declared after both and
  // destroyed before them.
  runtime::JobThread jobs_;
  std::unique_ptr<pref_helper::PreferenceStore> prefs_ = pref_helper::PreferenceStore::InMemory();
  std::unique_ptr<ads::AdsProvider> provider_;
  std::vector<std::string> opened;
};

TEST_F(AdsViewTest, WithNoAdsTheBannerAndTheGridInviteAdvertisers) {
  if (IsSkipped()) return;
  ads::AdsProvider& p = Provider(0);
  Gtk::Window& window = Window(1280, 600);
  Gtk::Box box(Gtk::ORIENTATION_VERTICAL, 10);
  BannerAdWidget banner(Deps(p));
  AdsGrid grid(Deps(p));
  box.pack_start(banner, Gtk::PACK_SHRINK);
  box.pack_start(grid, Gtk::PACK_SHRINK);
  window.add(box);
  Show(window);
  testkit::PumpToIdle();
  EXPECT_EQ(banner.Current(), nullptr);
  EXPECT_EQ(grid.Cells(), 1u);
  // One in the banner and one as the grid's only cell.
  EXPECT_EQ(Wanted(window), 2u);
  auto& card = testkit::Get<Gtk::Widget>(banner, "ad-wanted");
  EXPECT_EQ(card.get_allocated_height(), AdWantedCard::kHeight);
  testkit::PressAt(card, 1);
  EXPECT_EQ(opened, std::vector<std::string>{"http://127.0.0.1:9/zh/advertise"});
  EXPECT_EQ(AdWantedText(l10n::AppLocalizations::Of(l10n::Language::zh)), "发布广告");
  EXPECT_EQ(AdWantedText(l10n::AppLocalizations::Of(l10n::Language::ru)), "Ad Wanted");
  testkit::ExpectAllNamed(window);
}

TEST_F(AdsViewTest, TenAdsOnAWideWindowGiveElevenCellsTheLastAnInvitation) {
  if (IsSkipped()) return;
  ads::AdsProvider& p = Provider(10);
  Gtk::Window& window = Window(1280, 900);
  Gtk::ScrolledWindow scroll;
  AdsGrid grid(Deps(p));
  scroll.add(grid);
  window.add(scroll);
  Show(window);
  testkit::Settle(window);
  testkit::PumpToIdle();
  EXPECT_EQ(grid.Cells(), 11u);
  // The window is 1280 wide, which is at least 840; after the resize, 700 lies between 600 and 839
  // and gives 2.
  EXPECT_EQ(grid.Columns(), 3);
  EXPECT_EQ(Wanted(window), 1u);
  EXPECT_NE(dynamic_cast<AdWantedCard*>(&testkit::Get<Gtk::Widget>(window, "ads-cell-10")),
            nullptr);
  auto* first = dynamic_cast<AdWidget*>(&testkit::Get<Gtk::Widget>(window, "ads-cell-0"));
  ASSERT_NE(first, nullptr);
  const std::string kept = first->ad().name;
  // A rebuild for another width keeps each cell's ad.
  testkit::ResizeAndSettle(window, 700, 900);
  testkit::PumpToIdle();
  EXPECT_EQ(grid.Columns(), 2);
  first = dynamic_cast<AdWidget*>(&testkit::Get<Gtk::Widget>(window, "ads-cell-0"));
  ASSERT_NE(first, nullptr);
  EXPECT_EQ(first->ad().name, kept);
  // The cell keeps its ad until the keeping time ends; then every cell asks anew.
  bool remade = false;
  first->signal_unrealize().connect([&remade] { remade = true; });
  // 299 seconds pass without a change, and the 300th takes the old cell down. The resize before
  // must not have replaced the kept ad either.
  Advance(AdsGrid::kKeep - std::chrono::seconds(1));
  EXPECT_FALSE(remade);
  Advance(std::chrono::seconds(1));
  EXPECT_TRUE(remade);
  EXPECT_EQ(grid.Cells(), 11u);
  testkit::ExpectAllNamed(window);
  ScreenshotsAtWidths(window, "ads-grid", 900);
}

TEST_F(AdsViewTest, TheGridsColumnsFollowItsWidth) {
  // Both sides of each border are tried, and 0, the width a grid starts with.
  const std::pair<int, int> cases[] = {{0, 1}, {599, 1}, {600, 2}, {839, 2}, {840, 3}, {2000, 3}};
  for (auto [width, columns] : cases) EXPECT_EQ(AdsGrid::ColumnsFor(width), columns) << width;
}

TEST_F(AdsViewTest, TheBannerShowsAnAdAndRotatesEveryThirtySeconds) {
  if (IsSkipped()) return;
  ads::AdsProvider& p = Provider(3);
  Gtk::Window& window = Window(600, 300);
  BannerAdWidget banner(Deps(p));
  window.add(banner);
  Show(window);
  testkit::PumpToIdle();
  ASSERT_NE(banner.Current(), nullptr);
  // Copied, because Current() points into the banner's own optional, which the rotation fills
  // anew.
  const std::string first = banner.Current()->name;
  Advance(BannerAdWidget::kRotation);
  ASSERT_NE(banner.Current(), nullptr);
  EXPECT_NE(banner.Current()->name, first);
  // The widget's name is "ad-" before the ad's name, so ad1.png is found as "ad-ad1.png".
  testkit::PressAt(testkit::Get<Gtk::Widget>(banner, "ad-" + banner.Current()->name), 1);
  EXPECT_EQ(opened, std::vector<std::string>{"https://ads.example/" + banner.Current()->name});
}

}  // namespace
}  // namespace corvane::ads_views
