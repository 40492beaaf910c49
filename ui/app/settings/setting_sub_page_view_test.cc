// The pages the advanced and general settings open from their lists (proxy sharing, the language,
// "Sync & Backup") on a display: at every width one bar, the page's own, with its title and its
// back control; below 600 over the window with the keyboard on it, from 600 on the settings
// page's own stack; back by keyboard and pointer; and the page over the window goes with the
// settings page it was opened from.

#include "ui/app/settings/advanced_setting_view.h"
#include "ui/app/settings/general_setting_view.h"
#include "ui/app/settings/setting_item.h"
#include "ui/app/settings/settings_view.h"
#include "ui/pref_helper/preference_store.h"
#include "ui/runtime/fake_loop.h"
#include "ui/testkit/sub_pages.h"
#include "ui/testkit/testkit.h"
#include "ui/widgets/style.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

namespace corvane::settings {
namespace {

using l10n::TextId;
using testkit::Shown;

struct SubPageCase {
  const char* label;
  SettingItem item;  // the settings page that opens it
  const char* entry;
  TextId title;
  const char* back;
  const char* stack_name;
  const char* content;  // a control of the page; none: the title alone marks it
};

const SubPageCase kCases[] = {
    {"proxy share", SettingItem::advanced, "adv-proxy-share", TextId::kShareTitle, "share-back",
     "proxy-share", "share-save"},
    {"language", SettingItem::general, "general-language", TextId::kGeneralLanguage,
     "language-back", "language", "language-en"},
    {"sync and backup", SettingItem::general, "general-sync-backup", TextId::kBackupSyncTitle,
     "sync-back", "sync", nullptr},
};

class SettingSubPageViewTest : public testkit::DisplayTest {
 protected:
  // The settings page of `c` as the settings open it: below 600 a page of its own under its
  // entry's bar (as the settings' route shows it); from 600 as in the settings' pane, without a
  // bar above it.
  Gtk::Stack& OpenSettingsPage(const SubPageCase& c, int width) {
    Clear();
    store_ = pref_helper::PreferenceStore::InMemory();
    prefs_ = std::make_unique<pref_helper::PrefHelperExtension>(*store_);
    window_ = &Window(width, 720);
    stack_ = std::make_unique<Gtk::Stack>();
    pages_ = std::make_unique<widgets::StackPageHost>(*stack_);
    layout_.setFields(width, 720);
    auto place = [this] {
      return widgets::EditorPlace{*window_, *pages_, layout_, loop(), testkit::En()};
    };
    Gtk::Stack* page = nullptr;
    if (c.item == SettingItem::advanced) {
      AdvancedPorts ports{.prefs = prefs_.get(), .notices = &notices_};
      page = Gtk::make_managed<AdvancedSettingPage>(
          AdvancedPageDeps{loop(), testkit::En(), std::move(ports), [] {}, place});
    } else {
      GeneralPorts ports;
      ports.prefs = prefs_.get();
      GeneralPageDeps deps{loop(), testkit::En(), std::move(ports), std::nullopt};
      deps.editor_place = place;
      page = Gtk::make_managed<GeneralSettingPage>(std::move(deps));
    }
    Gtk::Widget* content = page;
    if (width < 600) content = MakeFullScreenEntryPage(testkit::En(), c.item, page, [] {});
    stack_->add(*content, "content");
    window_->add(*stack_);
    Show(*window_);
    Pump();
    return *page;
  }
  void OpenOverTheWindow(const SubPageCase& c) {
    OpenSettingsPage(c, 599);
    testkit::Click(*window_, c.entry);
    Pump();
  }
  // The stack goes before the navigator: a page on it may still take a page off the navigator.
  void Clear() {
    if (window_ != nullptr && stack_) window_->remove();
    stack_.reset();
    pages_.reset();
  }
  void TearDown() override {
    Clear();
    DisplayTest::TearDown();
  }
  void Pump() {
    for (int i = 0; i < 3; ++i) {
      testkit::PumpToIdle();
      loop().RunUntilIdle();
    }
  }
  std::string Title(const SubPageCase& c) { return testkit::En().Text(c.title); }
  std::string EntryTitle(const SubPageCase& c) { return testkit::En().Text(TitleText(c.item)); }
  bool PageShown(const SubPageCase& c) {
    if (c.content != nullptr && testkit::Find(*window_, c.content) == nullptr) return false;
    return !testkit::ShownLabels(*window_, Title(c)).empty() &&
           testkit::Find(*window_, c.back) != nullptr;
  }

  std::unique_ptr<pref_helper::PreferenceStore> store_;
  std::unique_ptr<pref_helper::PrefHelperExtension> prefs_;
  common::RootNotices notices_;
  common::MyLayout layout_;
  Gtk::Window* window_ = nullptr;
  std::unique_ptr<Gtk::Stack> stack_;
  std::unique_ptr<widgets::StackPageHost> pages_;
};

TEST_F(SettingSubPageViewTest, OneBarWithThePagesTitleAndItsBackAtEveryWidth) {
  if (IsSkipped()) return;
  for (const SubPageCase& c : kCases) {
    for (int width : testkit::kScreenshotWidths) {
      for (bool keyboard : {true, false}) {
        SCOPED_TRACE(::testing::Message() << c.label << " " << width
                                        << (keyboard ? " keyboard" : " pointer"));
        Gtk::Stack& settings = OpenSettingsPage(c, width);
        testkit::Click(*window_, c.entry);
        Pump();
        ASSERT_TRUE(PageShown(c));
        if (c.content != nullptr) {
          EXPECT_TRUE(Shown(testkit::Get(*window_, c.content)));
        }
        // One bar: the page's back arrow beside its title, and no entry bar above it.
        EXPECT_EQ(testkit::ShownBackArrows(*window_), std::vector<std::string>{c.back});
        EXPECT_TRUE(testkit::ShownLabels(*window_, EntryTitle(c)).empty());
        // The title beside the back arrow (the sharing page's switch bears the same words).
        Gtk::Widget& back = testkit::Get(*window_, c.back);
        std::vector<Gtk::Label*> titles;
        for (Gtk::Label* l : testkit::ShownLabels(*window_, Title(c))) {
          if (l->get_parent() == back.get_parent()) titles.push_back(l);
        }
        ASSERT_EQ(titles.size(), 1u);
        testkit::ExpectSubPagePlace(width, *pages_, *window_, *titles[0], back, settings,
                                    c.stack_name);
        testkit::ExpectAllNamed(*window_);
        if (keyboard) {
          testkit::Screenshot(*window_, std::string("sub-page-") + c.stack_name + "-" +
                                            std::to_string(width));
        }

        if (keyboard) {
          testkit::Activate(*window_, c.back);
        } else {
          testkit::Click(*window_, c.back);
        }
        Pump();
        EXPECT_EQ(pages_->Depth(), 0u);
        EXPECT_EQ(settings.get_visible_child_name(), "list");
        EXPECT_TRUE(Shown(testkit::Get(*window_, c.entry)));
        EXPECT_EQ(testkit::Find(*window_, c.back), nullptr) << "the page went";
        EXPECT_EQ(testkit::ShownBackArrows(*window_),
                  width < 600 ? std::vector<std::string>{"app-bar-back"}
                              : std::vector<std::string>{});
        // It opens again after going back.
        testkit::Click(*window_, c.entry);
        Pump();
        EXPECT_EQ(testkit::ShownBackArrows(*window_), std::vector<std::string>{c.back});
        testkit::Click(*window_, c.back);
        Pump();
        EXPECT_EQ(testkit::Find(*window_, c.back), nullptr);
      }
    }
  }
}

// The page over the window goes with the settings page it was opened from: the route popped or
// the window widened into the wide settings takes that page out of the window, and the page must
// not stay over what is shown then.
TEST_F(SettingSubPageViewTest, ThePageOverTheWindowGoesWithItsSettingsPage) {
  if (IsSkipped()) return;
  for (const SubPageCase& c : kCases) {
    SCOPED_TRACE(c.label);
    OpenOverTheWindow(c);
    testkit::ExpectThePageGoesWithTheEntry(*window_, *stack_, *pages_, c.back, [this] { Pump(); });
  }
}

// The window's content destroyed with a page over the window (the window closing): the page
// goes with its settings page, in whichever order GTK takes them, without a critical error.
TEST_F(SettingSubPageViewTest, ThePageOverTheWindowGoesWithTheWindowsContent) {
  if (IsSkipped()) return;
  for (const SubPageCase& c : kCases) {
    SCOPED_TRACE(c.label);
    OpenOverTheWindow(c);
    ASSERT_EQ(pages_->Depth(), 1u);
    Clear();
    Pump();
    EXPECT_EQ(testkit::Find(*window_, c.back), nullptr);
  }
}

}  // namespace
}  // namespace corvane::settings
