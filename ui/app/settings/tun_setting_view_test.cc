// The TUN editor on a display: a dialog from 600 and a page below, the description following the
// menu, "Cancel" storing nothing and "Save" storing what was typed and closing.

#include "ui/app/settings/tun_setting_view.h"

#include "ui/runtime/fake_loop.h"
#include "ui/testkit/testkit.h"

#include <gtest/gtest.h>

namespace corvane::settings {
namespace {

// Run is spawned on the fixture's loop as a coroutine that stays suspended while the editor is
// open. The tests drive the controls by name through Editor(), call Pump, and then read done_ (the
// coroutine has finished) and saved_ (what the editor returned). Open does not reset done_, so a
// test that opens the editor again clears it first.
class TunSettingViewTest : public testkit::DisplayTest {
 protected:
  // Can be called repeatedly within a test. The old page host is dropped before the stack it was
  // built on, and both before the new window and content take their place.
  void Open(int width) {
    pages_.reset();
    stack_.reset();
    window_ = &Window(width, 900);
    content_ = std::make_unique<Gtk::Label>("the settings");
    stack_ = std::make_unique<Gtk::Stack>();
    stack_->add(*content_, "content");
    pages_ = std::make_unique<widgets::StackPageHost>(*stack_);
    window_->add(*stack_);
    Show(*window_);
    layout_.setFields(width, 900);
  }
  runtime::Task<> Run() {
    widgets::EditorPlace place{*window_, *pages_, layout_, loop(), testkit::En()};
    // The restart callback just counts, so a save shows as one more call and a cancel as none.
    saved_ = co_await ShowTunSettings(place, prefs_, [this] { ++restarts_; });
    done_ = true;
  }
  // Throws when no editor is open, so the test fails with a message instead of reading through
  // null.
  Gtk::Widget& Editor() {
    widgets::AdaptiveFrame* f = widgets::LastEditor();
    if (!f) throw testkit::ControlError("no editor open");
    return f->root();
  }
  // GTK events and tasks on the fixture's loop can each queue work for the other, so the two are
  // drained in turn, three rounds long.
  void Pump() {
    for (int i = 0; i < 3; ++i) {
      testkit::PumpToIdle();
      loop().RunUntilIdle();
    }
  }

  // The order of the fields matters. prefs_ is built on store_, and destruction runs from the last
  // field up: lifetime_ goes first, then the page host, the stack and the content label.
  std::unique_ptr<pref_helper::PreferenceStore> store_ = pref_helper::PreferenceStore::InMemory();
  pref_helper::PrefHelperExtension prefs_{*store_};
  common::MyLayout layout_;
  Gtk::Window* window_ = nullptr;
  std::unique_ptr<Gtk::Label> content_;
  std::unique_ptr<Gtk::Stack> stack_;
  std::unique_ptr<widgets::StackPageHost> pages_;
  bool saved_ = false, done_ = false;
  int restarts_ = 0;
  runtime::Lifetime lifetime_;
};

TEST_F(TunSettingViewTest, TheDialogSavesWhatWasTypedAndCancelStoresNothing) {
  if (IsSkipped()) return;
  Open(1280);
  runtime::Spawn(loop(), lifetime_.Ref(), Run(), "tun settings");
  Pump();
  ASSERT_FALSE(widgets::LastEditor()->FullPage());
  EXPECT_LE(widgets::LastEditor()->dialog()->get_allocated_width(), 450);
  Gtk::Widget& editor = Editor();
  EXPECT_EQ(testkit::Get<Gtk::Entry>(editor, "tun-cidr4").get_text(), "172.23.27.1/24");
  EXPECT_EQ(testkit::Get<Gtk::Entry>(editor, "tun-mtu").get_text(), "8000");
  // The label is found by a piece of its text. The reference is kept, so the checks below follow
  // the same widget while the menu hides and shows it.
  auto& description = [&]() -> Gtk::Label& {
    for (Gtk::Widget* w : testkit::Descendants(editor)) {
      auto* l = dynamic_cast<Gtk::Label*>(w);
      if (l && l->get_text().find("default physical NIC supports IPv6") != std::string::npos) {
        return *l;
      }
    }
    throw testkit::ControlError("no description");
  }();
  EXPECT_TRUE(description.get_visible());
  testkit::Choose(editor, "tun-46-setting", "1");  // IPv4 and IPv6
  Pump();
  EXPECT_FALSE(description.get_visible());
  testkit::Choose(editor, "tun-46-setting", "0");  // IPv4 only
  Pump();
  EXPECT_TRUE(description.get_visible());
  EXPECT_EQ(description.get_text(),
            "If your physical NIC supports IPv6, IPv6 traffic will not be handled by Kivo TUN; "
            "your physical NIC handles it.");
  // The outer blanks are expected to be trimmed before storing, while the empty item between the
  // commas stays as typed.
  testkit::Type(editor, "tun-routes4", " 10.0.0.0/8, ,192.168.0.0/16 ");
  // Text that is no number must leave the MTU at 8000, the value the field opened with.
  testkit::Type(editor, "tun-mtu", "abc");
  // One click has to end in false, so this also shows that the switch starts on.
  testkit::Click(editor, "tun-reject-ipv6");
  testkit::ExpectAllNamed(editor);
  testkit::Click(editor, "dialog-save");
  Pump();
  ASSERT_TRUE(done_);
  EXPECT_TRUE(saved_);
  EXPECT_EQ(restarts_, 1);
  EXPECT_EQ(prefs_.tun46Setting(), kivo::tun::TunConfig_TUN46Setting_FOUR_ONLY);
  EXPECT_EQ(prefs_.tunRoutes4(), "10.0.0.0/8, ,192.168.0.0/16");
  EXPECT_EQ(prefs_.tunMtu(), 8000);
  EXPECT_FALSE(prefs_.rejectIpv6());

  // Opened again and cancelled: the stored values stay.
  done_ = false;
  runtime::Spawn(loop(), lifetime_.Ref(), Run(), "tun settings");
  Pump();
  // Editor() is asked again because `editor` belongs to the dialog that was closed by the save.
  testkit::Type(Editor(), "tun-cidr4", "10.9.9.9/24");
  testkit::Click(Editor(), "dialog-cancel");
  Pump();
  ASSERT_TRUE(done_);
  EXPECT_FALSE(saved_);
  EXPECT_EQ(prefs_.tunCidr4(), "172.23.27.1/24");
  // Still the one restart from the first save.
  EXPECT_EQ(restarts_, 1);
}

TEST_F(TunSettingViewTest, BelowSixHundredItIsAPageWhoseSaveStores) {
  if (IsSkipped()) return;
  // 599 is the last whole width that gives a page, where the button is "page-save" instead of
  // "dialog-save".
  Open(599);
  runtime::Spawn(loop(), lifetime_.Ref(), Run(), "tun settings");
  Pump();
  ASSERT_TRUE(widgets::LastEditor()->FullPage());
  testkit::Type(Editor(), "tun-dns4", " 10.1.0.2 ");
  testkit::ExpectAllNamed(Editor());
  testkit::Click(Editor(), "page-save");
  Pump();
  ASSERT_TRUE(done_);
  EXPECT_TRUE(saved_);
  EXPECT_EQ(prefs_.tunDns4(), "10.1.0.2");
}

TEST_F(TunSettingViewTest, Pictures) {
  if (IsSkipped()) return;
  for (int width : testkit::kScreenshotWidths) {
    done_ = false;
    Open(width);
    runtime::Spawn(loop(), lifetime_.Ref(), Run(), "tun settings");
    Pump();
    Gtk::Widget& editor = Editor();
    if (auto* d = widgets::LastEditor()->dialog()) {
      d->resize(450, 860);
      testkit::Settle(*d);
      testkit::Screenshot(*d, "tun-settings-dialog-" + std::to_string(width));
    } else {
      testkit::Settle(*window_);
      testkit::Screenshot(*window_, "tun-settings-page-" + std::to_string(width));
    }
    // The editor is closed before the next round, since Open drops the stack and page host it was
    // opened over.
    testkit::Click(editor, widgets::LastEditor()->FullPage() ? "page-close" : "dialog-cancel");
    Pump();
    EXPECT_TRUE(done_);
  }
}

}  // namespace
}  // namespace corvane::settings
