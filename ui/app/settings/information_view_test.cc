// The information pages on a display: the contact page's copy button, the notice's rows opening a
// licence as a 600 by 500 dialog on a wide window and as a page at 600, and the promotion list's
// ad cards and invitation, or the error of a failed fetch. Pictures at the four widths.

#include "ui/app/settings/information_view.h"

#include "ui/runtime/fake_loop.h"
#include "ui/testkit/fake_ports.h"
#include "ui/testkit/testkit.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <unistd.h>

#include <filesystem>
#include <fstream>

namespace corvane::settings {
namespace {

namespace fs = std::filesystem;

// Puts a page into a real window and drives it by clicks: the window holds the snack overlay, the
// overlay holds the stack, and the page host works on that same stack. Open has to run before
// Place, which dereferences what Open made. Opened links are recorded by `urls_`, where a test
// reads them back.
class InformationViewTest : public testkit::DisplayTest {
 protected:
  // The provider was given the loop and paths under `root_`, so it goes before the folder is
  // deleted and before the base class tears down. `root_` stays empty in tests that do not call
  // Provider.
  void TearDown() override {
    provider_.reset();
    if (!root_.empty()) fs::remove_all(root_);
    DisplayTest::TearDown();
  }
  Gtk::Window& Open(int width, int height = 720) {
    window_ = &Window(width, height);
    stack_ = std::make_unique<Gtk::Stack>();
    snacks_ = std::make_unique<widgets::SnackOverlay>(loop());
    snacks_->add(*stack_);
    pages_ = std::make_unique<widgets::StackPageHost>(*stack_);
    window_->add(*snacks_);
    // Set by hand, as no application root measures here. A later resize of the window does not
    // reach `layout_`, so a test that resizes sets it again before opening a licence.
    layout_.setFields(width, height);
    notices_.MountMessageArea(snacks_.get());
    return *window_;
  }
  widgets::EditorPlace Place() {
    return widgets::EditorPlace{*window_, *pages_, layout_, loop(), testkit::En()};
  }
  // The dialog is a toplevel of its own, so it is looked for among the toplevels and not below
  // `window_`. One that is hidden but not yet destroyed by the idle callback does not count.
  Gtk::Dialog* LicenceDialog() {
    for (Gtk::Window* w : Gtk::Window::list_toplevels()) {
      if (w->get_name() == "licence-dialog" && w->get_visible()) return dynamic_cast<Gtk::Dialog*>(w);
    }
    return nullptr;
  }
  // `show` is left empty for the page to fill in. A library carries its text, a component only a
  // path, and the fake read_asset returns the same text for whatever path it is given.
  OssNoticePorts NoticePorts() {
    OssNoticePorts p{.urls = &urls_, .notices = &notices_, .l10n = &testkit::En()};
    p.libraries = {{"gtkmm", "GNU Lesser General Public License"}, {"SQLite", "public domain"}};
    p.components = {{"OpenSSL", "assets/oss/openssl.txt"}};
    p.read_asset = [](std::string) -> runtime::Task<quarl::Result<std::string>> {
      co_return std::string("Apache License 2.0");
    };
    return p;
  }
  // Writes `count` pictures and their ads.json into a fresh folder and makes a provider over it
  // whose download fails with "offline". With `started` it also starts the provider and waits
  // until adsLen reaches `count`.
  ads::AdsProvider& Provider(int count, bool started) {
    // An array and not a pointer to a literal, because mkdtemp writes the final name into it.
    char tmpl[] = "/tmp/kivo-promov-XXXXXX";
    root_ = ::mkdtemp(tmpl);
    fs::create_directories(root_ + "/bundled");
    fs::create_directories(root_ + "/ads");
    nlohmann::json list = nlohmann::json::array();
    for (int i = 0; i < count; ++i) {
      const std::string name = "ad" + std::to_string(i) + ".png";
      auto pixbuf = Gdk::Pixbuf::create(Gdk::COLORSPACE_RGB, false, 8, 30, 10);
      pixbuf->fill(0x208efdff);
      pixbuf->save(root_ + "/bundled/" + name, "png");
      // An expiry in 2999 keeps the ads current whenever the test runs.
      list.push_back({{"name", name},
                      {"website", "https://ads.example/" + name},
                      {"expiresAt", "2999-01-01T00:00:00Z"},
                      {"width", 300},
                      {"height", 100},
                      {"imageType", "png"}});
    }
    // The temporary stream closes at the end of the statement, so the file is complete before the
    // provider is made.
    std::ofstream(root_ + "/bundled/ads.json") << list.dump();
    auto download = [](std::string, std::string) -> runtime::Task<quarl::Error> {
      co_return quarl::errors::New("offline");
    };
    provider_ = std::make_unique<ads::AdsProvider>(loop(), jobs_, *prefs_, root_ + "/bundled",
                                                   root_ + "/ads", "http://127.0.0.1:9/ads.zip",
                                                   download, 7);
    if (started) {
      provider_->start();
      EXPECT_TRUE(loop().RunUntil([&] { return provider_->adsLen() == size_t(count); }));
    }
    return *provider_;
  }
  // Counts the mapped widgets of type W below `root`; one that exists but is not on show is left
  // out.
  template <class W>
  size_t Mapped(Gtk::Widget& root) {
    size_t n = 0;
    for (Gtk::Widget* w : testkit::Descendants(root)) {
      if (dynamic_cast<W*>(w) != nullptr && w->get_mapped()) ++n;
    }
    return n;
  }
  // GTK's queue and the application loop can each give the other work, so they are run in turn,
  // four times over.
  void Pump() {
    for (int i = 0; i < 4; ++i) {
      testkit::PumpToIdle();
      loop().RunUntilIdle();
    }
  }

  Gtk::Window* window_ = nullptr;
  std::unique_ptr<Gtk::Stack> stack_;
  std::unique_ptr<widgets::SnackOverlay> snacks_;
  std::unique_ptr<widgets::StackPageHost> pages_;
  common::MyLayout layout_;
  common::RootNotices notices_;
  testkit::FakeUrlOpener urls_;
  runtime::JobThread jobs_{"promotion-view"};
  std::unique_ptr<pref_helper::PreferenceStore> prefs_ = pref_helper::PreferenceStore::InMemory();
  std::string root_;
  std::unique_ptr<ads::AdsProvider> provider_;
};

TEST_F(InformationViewTest, ContactCopiesTheAddress) {
  if (IsSkipped()) return;
  testkit::FakeClipboard clipboard;
  Gtk::Window& window = Open(1280);
  auto* page = Gtk::make_managed<ContactSettingPage>(ContactPageDeps{
      loop(), testkit::En(),
      ContactPorts{.clipboard = &clipboard, .notices = &notices_, .l10n = &testkit::En()}});
  stack_->add(*page);
  Show(window);
  EXPECT_EQ(testkit::Get<Gtk::Label>(window, "contact-email").get_text(),
            std::string(ContactEmail()));
  testkit::Click(window, "contact-copy-email");
  Pump();
  EXPECT_EQ(clipboard.text, std::string(ContactEmail()));
  testkit::ExpectAllNamed(window);
  ScreenshotsAtWidths(window, "settings-contact");
}

// Opens a library's licence at 1280 and a component's at 600 from the same notice page, so the
// form has to be chosen anew each time. The dialog leaves the page host's depth at 0; the licence
// page makes it 1 until its back button pops it.
TEST_F(InformationViewTest, ALicenceIsADialogOnAWideWindowAndAPageAt600) {
  if (IsSkipped()) return;
  Gtk::Window& window = Open(1280);
  auto* page = Gtk::make_managed<OssNoticeSettingPage>(
      OssNoticePageDeps{loop(), testkit::En(), NoticePorts(), [this] { return Place(); }});
  stack_->add(*page);
  Show(window);
  testkit::ExpectAllNamed(window);
  ScreenshotsAtWidths(window, "settings-oss-notice");

  testkit::ResizeAndSettle(window, 1280, 720);
  testkit::Click(window, "oss-source-code");
  EXPECT_EQ(urls_.opened, (std::vector<std::string>{std::string(SourceCodeUrl())}));

  testkit::Click(window, "oss-library-0");
  Pump();
  Gtk::Dialog* dialog = LicenceDialog();
  ASSERT_NE(dialog, nullptr);
  testkit::Settle(*dialog);
  EXPECT_EQ(dialog->get_width(), 600);
  EXPECT_EQ(dialog->get_height(), 500);
  EXPECT_EQ(dialog->get_title(), "gtkmm");
  EXPECT_EQ(testkit::Get<Gtk::TextView>(*dialog, "licence-text").get_buffer()->get_text(),
            "GNU Lesser General Public License");
  testkit::ExpectAllNamed(*dialog);
  testkit::Screenshot(*dialog, "settings-licence-dialog");
  testkit::Click(*dialog, "licence-close");
  Pump();
  EXPECT_EQ(LicenceDialog(), nullptr);
  EXPECT_EQ(pages_->Depth(), 0u);

  testkit::ResizeAndSettle(window, 600, 720);
  layout_.setFields(600, 720);  // as the application root measures it
  testkit::Click(window, "oss-component-0");
  Pump();
  EXPECT_EQ(LicenceDialog(), nullptr);
  ASSERT_EQ(pages_->Depth(), 1u);
  auto* shown = stack_->get_visible_child();
  ASSERT_NE(shown, nullptr);
  EXPECT_EQ(shown->get_name(), "licence-page");
  EXPECT_EQ(testkit::Get<Gtk::TextView>(*shown, "licence-text").get_buffer()->get_text(),
            "Apache License 2.0");
  testkit::ExpectAllNamed(window);
  testkit::Screenshot(window, "settings-licence-page-600");
  testkit::Click(*shown, "app-bar-back");
  Pump();
  EXPECT_EQ(pages_->Depth(), 0u);
  EXPECT_EQ(stack_->get_visible_child(), page);
}

// Two ads and the invitation make three rows. The click on the invitation must pass the
// advertising address to `open`.
TEST_F(InformationViewTest, PromotionShowsEveryAdThenTheInvitation) {
  if (IsSkipped()) return;
  ads::AdsProvider& provider = Provider(2, /*started=*/true);
  Gtk::Window& window = Open(1280);
  std::vector<std::string> opened;
  auto* page = Gtk::make_managed<PromotionSettingPage>(PromotionPageDeps{
      loop(), testkit::En(), provider, [&opened](const std::string& u) { opened.push_back(u); },
      "https://ads.example/advertise"});
  stack_->add(*page);
  Show(window);
  Pump();
  EXPECT_EQ(page->Rows(), 3u);
  EXPECT_EQ(Mapped<ads_views::AdWidget>(window), 2u);
  EXPECT_EQ(Mapped<ads_views::AdWantedCard>(window), 1u);
  testkit::Click(window, "ad-wanted");
  EXPECT_EQ(opened, (std::vector<std::string>{"https://ads.example/advertise"}));
  testkit::ExpectAllNamed(window);
  ScreenshotsAtWidths(window, "settings-promotion");
  Pump();
  EXPECT_EQ(Mapped<ads_views::AdWidget>(window), 2u);  // laid out again at the last width
}

// The provider is not started, and the download's "offline" must reach the label unchanged.
TEST_F(InformationViewTest, PromotionWithoutTheDailyDownloadShowsTheFetchsError) {
  if (IsSkipped()) return;
  ads::AdsProvider& provider = Provider(1, /*started=*/false);
  Gtk::Window& window = Open(1280);
  auto* page = Gtk::make_managed<PromotionSettingPage>(
      PromotionPageDeps{loop(), testkit::En(), provider, [](const std::string&) {}, ""});
  stack_->add(*page);
  Show(window);
  // GTK is pumped inside the condition, so both queues move on while the test waits.
  ASSERT_TRUE(loop().RunUntil([&] {
    testkit::PumpToIdle();
    return page->Cubit().State().phase == PromotionState::Phase::failed;
  }));
  Pump();
  auto& error = testkit::Get<Gtk::Label>(window, "promotion-error");
  EXPECT_TRUE(error.get_mapped());
  EXPECT_EQ(error.get_text(), "offline");
  // A failure takes the place of the whole column, the invitation included.
  EXPECT_EQ(Mapped<ads_views::AdWantedCard>(window), 0u);
}

}  // namespace
}  // namespace corvane::settings
