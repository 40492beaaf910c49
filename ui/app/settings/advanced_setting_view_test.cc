// The advanced page on a display: the switches and fields reach the holder, the port chips hide
// and show the fields, the policy field keeps its leading digits and says "Field Required", the
// TUN entry opens the editor (a dialog from 600, a page below), and the sharing page checks its
// fields, warns while open to the network and goes back to the list on "Save".

#include "ui/app/settings/advanced_setting_view.h"

#include "ui/runtime/fake_loop.h"
#include "ui/testkit/testkit.h"

#include <gtest/gtest.h>

namespace corvane::settings {
namespace {

// Restarts and live changes of the shared inbound are only counted here, so a test can tell which
// of the two a setting sets off. The preferences live in memory and start empty for each test.
class AdvancedViewTest : public testkit::DisplayTest {
 protected:
  // The returned page belongs to stack_, so the reference is good only until the next Open, which
  // destroys that stack.
  AdvancedSettingPage& Open(int width) {
    // On a second Open the old window still holds the old stack, which has to be taken out before
    // it is destroyed.
    if (window_ != nullptr && stack_) window_->remove();
    // The page host was built on *stack_, so it goes before the stack does.
    pages_.reset();
    stack_.reset();
    window_ = &Window(width, 900);
    stack_ = std::make_unique<Gtk::Stack>();
    pages_ = std::make_unique<widgets::StackPageHost>(*stack_);
    // The editor's place carries this layout beside the window, so both are given the same size.
    layout_.setFields(width, 900);
    AdvancedPorts ports;
    ports.prefs = &prefs_;
    ports.notices = &notices_;
    ports.restart = [this]() -> runtime::Task<quarl::Error> {
      ++restarts_;
      co_return quarl::Error();
    };
    AdvancedPageDeps deps{
        loop(), testkit::En(), std::move(ports), [this] { ++share_changes_; },
        [this] {
          // Runs when the TUN entry is tapped, not here, and so reads the window and page host of
          // that moment.
          return widgets::EditorPlace{*window_, *pages_, layout_, loop(), testkit::En()};
        }};
    auto* page = Gtk::make_managed<AdvancedSettingPage>(std::move(deps));
    stack_->add(*page, "content");
    window_->add(*stack_);
    Show(*window_);
    return *page;
  }
  // GTK events and the fake loop's tasks can each queue work for the other, so the two are drained
  // in turn, three times over.
  void Pump() {
    for (int i = 0; i < 3; ++i) {
      testkit::PumpToIdle();
      loop().RunUntilIdle();
    }
  }
  // Finds the first label whose whole text matches, hidden ones included: the sharing page's
  // warning is looked up while it is still invisible.
  Gtk::Label* LabelWith(Gtk::Widget& root, const std::string& text) {
    for (Gtk::Widget* w : testkit::Descendants(root)) {
      auto* l = dynamic_cast<Gtk::Label*>(w);
      if (l && l->get_text() == text) return l;
    }
    return nullptr;
  }

  std::unique_ptr<pref_helper::PreferenceStore> store_ = pref_helper::PreferenceStore::InMemory();
  pref_helper::PrefHelperExtension prefs_{*store_};
  common::RootNotices notices_;
  common::MyLayout layout_;
  Gtk::Window* window_ = nullptr;
  std::unique_ptr<Gtk::Stack> stack_;
  std::unique_ptr<widgets::StackPageHost> pages_;
  int restarts_ = 0;
  int share_changes_ = 0;
};

TEST_F(AdvancedViewTest, SwitchesFieldsAndChipsReachTheHolder) {
  if (IsSkipped()) return;
  AdvancedSettingPage& page = Open(1280);
  // Opening stores nothing.
  EXPECT_FALSE(store_->containsKey("fallbackTimeout"));
  EXPECT_FALSE(store_->containsKey("policyConnectionIdleTimeout"));

  testkit::Get<Gtk::Switch>(*window_, "adv-sniff").set_active(false);
  Pump();
  EXPECT_FALSE(prefs_.sniff());
  EXPECT_EQ(restarts_, 1);

  // The pair: IPv6 on, then IPv4 on turns IPv6 off on screen too.
  testkit::Get<Gtk::Switch>(*window_, "adv-domain-to-ipv6").set_active(true);
  Pump();
  // Turning IPv4 on must clear IPv6 in the holder, and that must come back to the other switch;
  // hence the checks of both the widget and the stored value.
  testkit::Get<Gtk::Switch>(*window_, "adv-domain-to-ipv4").set_active(true);
  Pump();
  EXPECT_FALSE(testkit::Get<Gtk::Switch>(*window_, "adv-domain-to-ipv6").get_active());
  EXPECT_FALSE(prefs_.changeDomainToIpv6());
  EXPECT_TRUE(prefs_.changeDomainToIpv4());

  // The same entry is watched through both chip presses, which shows that the field is hidden and
  // shown again, not built anew, and keeps its "10800".
  auto& ports_field = testkit::Get<Gtk::Entry>(*window_, "adv-socks-port");
  EXPECT_TRUE(ports_field.is_visible());
  testkit::Click(*window_, "adv-random-ports");
  Pump();
  EXPECT_TRUE(prefs_.dynamicSystemProxyPorts());
  EXPECT_FALSE(ports_field.is_visible());
  EXPECT_TRUE(page.Cubit().State().dynamic_ports);
  testkit::Click(*window_, "adv-static-ports");
  Pump();
  EXPECT_TRUE(ports_field.is_visible());
  EXPECT_EQ(ports_field.get_text(), "10800");

  auto& tcp = testkit::Get<Gtk::Entry>(*window_, "adv-policy-tcp-idle");
  EXPECT_EQ(tcp.get_text(), "60");
  // "0" consists of digits but is no valid time-out: the error appears and the key stays absent
  // from the store.
  tcp.set_text("0");
  Pump();
  EXPECT_FALSE(store_->containsKey("policyConnectionIdleTimeout"));
  EXPECT_TRUE(testkit::Get<Gtk::Label>(*window_, "adv-policy-tcp-idle-error").is_visible());
  // The leading digits of "45x" are kept: the field is rewritten to "45", 45 is stored and the
  // error goes away.
  tcp.set_text("45x");
  Pump();
  EXPECT_EQ(tcp.get_text(), "45");
  EXPECT_EQ(prefs_.policyConnectionIdleTimeout(), 45);
  EXPECT_FALSE(testkit::Get<Gtk::Label>(*window_, "adv-policy-tcp-idle-error").is_visible());

  // Digits only: a letter never reaches the dial field.
  auto& global = testkit::Get<Gtk::Entry>(*window_, "adv-global-dial-timeout");
  // The letter goes in at the end, after "16"; if it were let through, the text would read "16a".
  int pos = global.get_text_length();
  global.insert_text("a", 1, pos);
  EXPECT_EQ(global.get_text(), "16");
  // Unlike the policy field, an emptied dial field is accepted and reads back as 0.
  global.set_text("");
  Pump();
  EXPECT_EQ(store_->getInt("globalDialTimeout"), 0);

  testkit::ExpectAllNamed(*window_);
  ScreenshotsAtWidths(*window_, "settings-advanced");
}

TEST_F(AdvancedViewTest, TheTunEntryOpensTheEditorAsADialogFrom600AndAPageBelow) {
  if (IsSkipped()) return;
  struct Case {
    int width;
    bool full_page;
  };
  // 599 is the widest page case, one below the limit of 600.
  for (const Case c : {Case{1280, false}, Case{599, true}}) {
    SCOPED_TRACE(c.width);
    Open(c.width);
    testkit::Click(*window_, "adv-tun-settings");
    Pump();
    widgets::AdaptiveFrame* editor = widgets::LastEditor();
    ASSERT_NE(editor, nullptr);
    EXPECT_EQ(editor->FullPage(), c.full_page);
    // Lookups start at the editor's own root, so the same steps serve dialog and page; only the
    // save button's name differs.
    testkit::Type(editor->root(), "tun-mtu", "1400");
    testkit::Click(editor->root(), c.full_page ? "page-save" : "dialog-save");
    Pump();
    EXPECT_EQ(prefs_.tunMtu(), 1400);
    EXPECT_EQ(restarts_, 1);
    // Both rounds share one store and one counter. Without this the second would open with 1400
    // already stored and count two restarts.
    restarts_ = 0;
    store_->remove("tunMtu");
  }
}

TEST_F(AdvancedViewTest, TheSharingPageChecksWarnsAndSaves) {
  if (IsSkipped()) return;
  Open(1280);
  testkit::Click(*window_, "adv-proxy-share");
  Pump();
  auto& on = testkit::Get<Gtk::Switch>(*window_, "share-enabled");
  auto& address = testkit::Get<Gtk::Entry>(*window_, "share-address");
  EXPECT_FALSE(on.get_active());
  EXPECT_FALSE(address.is_visible());
  Gtk::Label* warning = LabelWith(*window_, testkit::En().Text(l10n::TextId::kShareOpenWarning));
  ASSERT_NE(warning, nullptr);
  EXPECT_FALSE(warning->is_visible());

  on.set_active(true);
  Pump();
  EXPECT_TRUE(address.is_visible());
  EXPECT_TRUE(warning->is_visible());  // "0.0.0.0" without a password
  // A loopback address ends the warning although there is still no password.
  address.set_text("127.0.0.1");
  Pump();
  EXPECT_FALSE(warning->is_visible());

  // Both fields are wrong at once, a host name instead of an IP and a port above 65535, and each
  // must show its own error while nothing is stored.
  address.set_text("localhost");
  testkit::Get<Gtk::Entry>(*window_, "share-port").set_text("70000");
  testkit::Click(*window_, "share-save");
  Pump();
  EXPECT_EQ(testkit::Get<Gtk::Label>(*window_, "share-address-error").get_text(), "Invalid IP");
  EXPECT_EQ(testkit::Get<Gtk::Label>(*window_, "share-port-error").get_text(), "Invalid Port");
  EXPECT_FALSE(prefs_.proxyShare());
  EXPECT_EQ(share_changes_, 0);
  testkit::ExpectAllNamed(*window_);
  ScreenshotsAtWidths(*window_, "settings-proxy-share");

  address.set_text("0.0.0.0");
  testkit::Get<Gtk::Entry>(*window_, "share-port").set_text("1080");
  // Saving removes the sharing page, so the references to its widgets taken above must not be used
  // after this.
  testkit::Click(*window_, "share-save");
  Pump();
  EXPECT_TRUE(prefs_.proxyShare());
  EXPECT_EQ(share_changes_, 1);
  // Sharing is applied through the live change alone, without a restart.
  EXPECT_EQ(restarts_, 0);
  // Back on the list, and the page is gone.
  EXPECT_EQ(testkit::Find(*window_, "share-save"), nullptr);
  EXPECT_NE(testkit::Find(*window_, "adv-sniff"), nullptr);
}

}  // namespace
}  // namespace corvane::settings
