// The realm server's settings page and its editor on a display: the controls reach the holder,
// the preview card follows it, the editor is a page below 600 pixels and a dialog from 600, and
// the page opened from the advanced settings has one bar, its own, at every width.

#include "ui/app/realm_server/hysteria_realm_setting_view.h"

#include "ui/app/settings/advanced_setting_view.h"
#include "ui/app/settings/settings_view.h"
#include "ui/pref_helper/preference_store.h"
#include "ui/runtime/fake_loop.h"
#include "ui/testkit/sub_pages.h"
#include "ui/testkit/testkit.h"
#include "ui/widgets/style.h"

#include <memory>
#include <regex>
#include <string>
#include <vector>

namespace corvane::realm_server {
namespace {

using runtime::Task;

class HysteriaRealmSettingViewTest : public testkit::DisplayTest {
 protected:
  void Open(int width) {
    RealmSettingPorts p = Ports(width);
    page_ = std::make_unique<HysteriaRealmSettingPage>(loop(), std::move(p), testkit::En(),
                                                       Place(), nullptr);
    stack_->add(*page_, "content");
    window_->add(*stack_);
    Show(*window_);
    Pump();
  }
  // The page as the advanced settings open it: below 600 the advanced page is a page of its own
  // under its entry's bar (as the settings' route shows it); from 600 it stands as in the
  // settings' pane, without a bar above it.
  settings::AdvancedSettingPage& OpenFromAdvanced(int width) {
    RealmSettingPorts p = Ports(width);
    settings::AdvancedPorts ports{.prefs = prefs_.get(), .notices = &notices_};
    settings::AdvancedPageDeps deps{loop(), testkit::En(), std::move(ports), [] {}, Place()};
    deps.hysteria_realm = [this, p]() -> Gtk::Widget* {
      return Gtk::make_managed<HysteriaRealmSettingPage>(loop(), p, testkit::En(), Place(),
                                                         nullptr);
    };
    auto* advanced = Gtk::make_managed<settings::AdvancedSettingPage>(std::move(deps));
    Gtk::Widget* content = advanced;
    if (width < 600) {
      content = settings::MakeFullScreenEntryPage(testkit::En(), settings::SettingItem::advanced,
                                                  advanced, [] {});
    }
    stack_->add(*content, "content");
    window_->add(*stack_);
    Show(*window_);
    Pump();
    return *advanced;
  }
  std::function<widgets::EditorPlace()> Place() {
    return [this] { return widgets::EditorPlace{*window_, *pages_, layout_, loop(), testkit::En()}; };
  }
  // The stack goes before the navigator: a page on it may still take a page off the navigator.
  void Clear() {
    if (window_ != nullptr && stack_) window_->remove();
    page_.reset();
    stack_.reset();
    pages_.reset();
  }
  RealmSettingPorts Ports(int width) {
    Clear();
    store_ = pref_helper::PreferenceStore::InMemory();
    store_->setString("unique_device_id", "0f8fad5b-d9cb-469f-a165-70867728950e");
    prefs_ = std::make_unique<pref_helper::PrefHelperExtension>(*store_);
    window_ = &Window(width, 720);
    stack_ = std::make_unique<Gtk::Stack>();
    pages_ = std::make_unique<widgets::StackPageHost>(*stack_);
    layout_.setFields(width, 720);
    RealmSettingPorts p;
    p.prefs = prefs_.get();
    p.secrets = &secrets_;
    p.l10n = &testkit::En();
    p.servers = [] {
      utils::RealmRendezvous s;
      s.makerRealmHost = "maker.test";
      return s;
    };
    p.signed_in = [] { return false; };
    p.generate_cert = [](std::string) -> Task<quarl::Result<kivo::api::GenerateCertResponse>> {
      kivo::api::GenerateCertResponse r;
      r.set_cert("CERT");
      r.set_key("KEY");
      co_return r;
    };
    p.inbound_to_outbound = [](std::string, kivo::inbound::ProxyInboundConfig)
        -> Task<quarl::Result<std::vector<kivo::outbound::OutboundHandlerConfig>>> {
      co_return std::vector<kivo::outbound::OutboundHandlerConfig>(1);
    };
    p.to_url = [](std::vector<kivo::outbound::OutboundHandlerConfig>)
        -> Task<quarl::Result<kivo::api::ToUrlResponse>> {
      kivo::api::ToUrlResponse r;
      r.add_urls("hysteria2+realm://pw@maker.test/r");
      co_return r;
    };
    p.copy = [this](const std::string& t) { copied_.push_back(t); };
    p.root_snack = [this](const std::string& t) { root_snacks_.push_back(t); };
    p.default_device_name = []() -> Task<std::string> { co_return std::string("Debian laptop"); };
    return p;
  }
  void TearDown() override {
    Clear();
    DisplayTest::TearDown();
  }
  void Pump() {
    for (int i = 0; i < 4; ++i) {
      testkit::PumpToIdle();
      loop().RunUntilIdle();
    }
  }
  const RealmSettingState& S() { return page_->Cubit().State(); }
  std::string Label(const std::string& name) {
    return testkit::Get<Gtk::Label>(*window_, name).get_text();
  }
  std::vector<std::string> ShownBackArrows() { return testkit::ShownBackArrows(*window_); }
  std::vector<Gtk::Label*> ShownLabels(const std::string& text) {
    return testkit::ShownLabels(*window_, text);
  }
  static bool Shown(Gtk::Widget& w) { return testkit::Shown(w); }

  std::unique_ptr<pref_helper::PreferenceStore> store_;
  std::unique_ptr<pref_helper::PrefHelperExtension> prefs_;
  common::RootNotices notices_;
  ssh_server::MemorySecureStorage secrets_;
  common::MyLayout layout_;
  Gtk::Window* window_ = nullptr;
  std::unique_ptr<Gtk::Stack> stack_;
  std::unique_ptr<widgets::StackPageHost> pages_;
  std::unique_ptr<HysteriaRealmSettingPage> page_;
  std::vector<std::string> copied_, root_snacks_;
};

TEST_F(HysteriaRealmSettingViewTest, ThePageShowsThePreviewAndSendsTheControls) {
  if (IsSkipped()) return;
  Open(1280);
  EXPECT_EQ(Label("realm-preview-Auth"), "Configured");
  EXPECT_EQ(Label("realm-preview-Rendezvous"), "maker.test");
  EXPECT_EQ(Label("realm-preview-Realm ID"), "0f8fad5bd9cb469fa16570867728950e");
  EXPECT_EQ(testkit::Get<Gtk::Entry>(*window_, "realm-device-name").get_text(), "Debian laptop");
  EXPECT_EQ(testkit::Get<Gtk::Entry>(*window_, "realm-device-name").get_placeholder_text(),
            "My phone");
  EXPECT_FALSE(testkit::Get<Gtk::Entry>(*window_, "realm-cloud-password").get_visibility());
  testkit::ExpectAllNamed(*window_);
  ScreenshotsAtWidths(*window_, "realm-settings");

  // Switching on with everything in place stores the switch and the settings.
  testkit::Click(*window_, "realm-enabled");
  Pump();
  EXPECT_TRUE(prefs_->realmServerEnabled());
  EXPECT_TRUE(store_->containsKey("realmServerHysteriaConfigBase64"));
  EXPECT_EQ(secrets_.values.at("realmServerAuth"), S().secret);

  testkit::Click(*window_, "realm-copy");
  Pump();
  EXPECT_EQ(copied_, std::vector<std::string>{"hysteria2+realm://pw@maker.test/r"});
  ASSERT_FALSE(root_snacks_.empty());
  EXPECT_EQ(root_snacks_.back(), "Copied to clipboard");
}

TEST_F(HysteriaRealmSettingViewTest, TheEditorIsAPageBelow600AndADialogFrom600) {
  if (IsSkipped()) return;
  for (int width : testkit::kScreenshotWidths) {
    SCOPED_TRACE(width);
    Open(width);
    // A server needs a certificate: auto-configure makes one.
    testkit::Click(*window_, "realm-auto-configure");
    Pump();
    ASSERT_EQ(S().config.tls_config().certificates_size(), 1);
    testkit::Click(*window_, "realm-server-config");
    Pump();
    widgets::AdaptiveFrame* editor = widgets::LastEditor();
    ASSERT_NE(editor, nullptr);
    EXPECT_EQ(editor->FullPage(), width < 600);
    Gtk::Widget& root = editor->root();
    testkit::ExpectAllNamed(root);
    const std::string before = testkit::Get<Gtk::Entry>(root, "realm/password").get_text();
    EXPECT_EQ(before, S().secret);
    if (editor->FullPage()) {
      testkit::Screenshot(*window_, "realm-editor-" + std::to_string(width));
    } else {
      auto* dialog = dynamic_cast<Gtk::Window*>(&root);
      ASSERT_NE(dialog, nullptr);
      testkit::Screenshot(*dialog, "realm-editor-" + std::to_string(width));
    }
    const std::string save = editor->FullPage() ? "page-save" : "dialog-save";

    // An empty password is refused and the editor stays.
    testkit::Type(root, "realm/password", "   ");
    testkit::Click(root, save);
    Pump();
    // Spaces pass the field's check and become an empty secret on the page.
    EXPECT_EQ(widgets::LastEditor(), nullptr);
    EXPECT_EQ(S().secret, "");
    EXPECT_EQ(Label("realm-preview-Auth"), "Not set");

    testkit::Click(*window_, "realm-server-config");
    Pump();
    editor = widgets::LastEditor();
    ASSERT_NE(editor, nullptr);
    Gtk::Widget& again = editor->root();
    testkit::Type(again, "realm/password", "");
    testkit::Click(again, save);
    Pump();
    ASSERT_NE(widgets::LastEditor(), nullptr) << "an empty password keeps the editor open";
    testkit::Click(again, "realm/generate-password");
    Pump();
    const std::string made = testkit::Get<Gtk::Entry>(again, "realm/password").get_text();
    EXPECT_TRUE(std::regex_match(made, std::regex("^[0-9a-f-]{36}$"))) << made;
    testkit::Click(again, save);
    Pump();
    EXPECT_EQ(widgets::LastEditor(), nullptr);
    EXPECT_EQ(S().secret, made);
    // With the switch off the dialog's save stores at once.
    EXPECT_EQ(secrets_.values.at("realmServerAuth"), made);
    page_.reset();
    pages_.reset();
    stack_.reset();
    secrets_.values.clear();
  }
}

TEST_F(HysteriaRealmSettingViewTest, OneBarWithThePagesTitleAndItsBackAtEveryWidth) {
  if (IsSkipped()) return;
  for (int width : testkit::kScreenshotWidths) {
    for (bool keyboard : {true, false}) {
      SCOPED_TRACE(testing::Message() << width << (keyboard ? " keyboard" : " pointer"));
      settings::AdvancedSettingPage& advanced = OpenFromAdvanced(width);
      testkit::Click(*window_, "adv-hysteria-realm");
      Pump();
      ASSERT_NE(testkit::Find(*window_, "realm-enabled"), nullptr);
      EXPECT_TRUE(Shown(testkit::Get(*window_, "realm-enabled")));
      // One bar: the page's back arrow beside its title, and no "Advanced" bar above it.
      EXPECT_EQ(ShownBackArrows(), std::vector<std::string>{"realm-back"});
      EXPECT_TRUE(ShownLabels("Advanced").empty());
      std::vector<Gtk::Label*> titles = ShownLabels("Hysteria Realm");
      ASSERT_EQ(titles.size(), 1u);
      Gtk::Widget& back = testkit::Get(*window_, "realm-back");
      EXPECT_EQ(titles[0]->get_parent(), back.get_parent());
      testkit::ExpectSubPagePlace(width, *pages_, *window_, *titles[0], back, advanced,
                                  "hysteria-realm");
      testkit::ExpectAllNamed(*window_);
      if (keyboard) testkit::Screenshot(*window_, "realm-from-advanced-" + std::to_string(width));

      if (keyboard) {
        testkit::Activate(*window_, "realm-back");
      } else {
        testkit::Click(*window_, "realm-back");
      }
      Pump();
      EXPECT_EQ(pages_->Depth(), 0u);
      EXPECT_EQ(advanced.get_visible_child_name(), "list");
      EXPECT_TRUE(Shown(testkit::Get(*window_, "adv-hysteria-realm")));
      EXPECT_EQ(testkit::Find(*window_, "realm-enabled"), nullptr) << "the page went";
      EXPECT_EQ(ShownBackArrows(),
                width < 600 ? std::vector<std::string>{"app-bar-back"} : std::vector<std::string>{});
      // It opens again after going back.
      testkit::Click(*window_, "adv-hysteria-realm");
      Pump();
      EXPECT_EQ(ShownBackArrows(), std::vector<std::string>{"realm-back"});
      testkit::Click(*window_, "realm-back");
      Pump();
      EXPECT_EQ(testkit::Find(*window_, "realm-enabled"), nullptr);
    }
  }
}

// The page over the window goes with the advanced page it was opened from: the route popped (the
// back button of a mouse) or the window widened into the wide settings takes that page out of the
// window, and the realm page must not stay over what is shown then.
TEST_F(HysteriaRealmSettingViewTest, ThePageOverTheWindowGoesWithTheAdvancedPage) {
  if (IsSkipped()) return;
  OpenFromAdvanced(599);
  testkit::Click(*window_, "adv-hysteria-realm");
  Pump();
  ASSERT_EQ(pages_->Depth(), 1u);
  testkit::ExpectThePageGoesWithTheEntry(*window_, *stack_, *pages_, "realm-enabled",
                                                   [this] { Pump(); });
}

}  // namespace
}  // namespace corvane::realm_server
