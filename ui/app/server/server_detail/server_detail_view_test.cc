#include "ui/app/server/server_detail/server_detail_view.h"

#include "ui/app/server/server_api/server_api_testing.h"
#include "ui/runtime/fake_loop.h"
#include "ui/testkit/testkit.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>

namespace corvane::server_detail {
namespace {

using testkit::En;

// Whether assistive tools reach an object named `name`: walked down from the accessibility root,
// as a screen reader finds the program's windows and menus.
bool ReachableByName(AtkObject* at, const std::string& name, int depth = 0) {
  if (at == nullptr || depth > 60) return false;
  const char* own = atk_object_get_name(at);
  if (own != nullptr && name == own) return true;
  const int n = atk_object_get_n_accessible_children(at);
  for (int i = 0; i < n; ++i) {
    AtkObject* child = atk_object_ref_accessible_child(at, i);
    const bool found = ReachableByName(child, name, depth + 1);
    if (child != nullptr) g_object_unref(child);
    if (found) return true;
  }
  return false;
}

class NoDialogs final : public kivo_bloc::KivoDialogs {
 public:
  void ShowOperationResult(kivo_bloc::KivoOperation, std::optional<std::string>) override {}
};
class Nodes final : public kivo_bloc::NodeSink {
 public:
  void AddHandlers(std::vector<kivo::outbound::HandlerConfig> configs, std::string group) override {
    added.emplace_back(configs.size(), group);
  }
  std::vector<std::pair<size_t, std::string>> added;
};

class ServerDetailViewTest : public testkit::DisplayTest {
 protected:
  // `rail`: a column that far across before the detail, as the shell's navigation rail.
  void Open(int width, int rail = 0) {
    window_ = &Window(width, 720);
    stack_ = std::make_unique<Gtk::Stack>();
    pages_ = std::make_unique<widgets::StackPageHost>(*stack_);
    api_ = std::make_unique<server_api::testing::FakeServerApi>(loop());
    api_->check_pin = false;
    api_->status.set_installed(true);
    api_->status.set_version("1.2.0");
    api_->server_config = api_server_config_;
    prompt_ = std::make_unique<server_api::testing::FakeHostKeyPrompt>(loop());
    storage_.values["server_lab_1"] = R"({"user":"root","password":"pw","pubKey":"AAEC"})";
    gateway_ = std::make_unique<server_api::ServerGateway>(loop(), storage_, *api_, *prompt_);
    deployer_ = std::make_unique<deploy::Deployer>(loop());
    layout_.setFields(width, 720);
    database::SshServer row;
    row.id = 9;
    row.name = "lab";
    row.address = "203.0.113.7";
    row.storageKey = "server_lab_1";
    view_ = std::make_unique<ServerDetailView>(
        ServerDetailDeps{loop(), *gateway_, storage_, notices_, dialogs_, nodes_, *deployer_, {}},
        widgets::EditorPlace{*window_, *pages_, layout_, loop(), En()}, row);
    stack_->add(*view_, "content");
    if (rail > 0) {
      row_ = std::make_unique<Gtk::Box>(Gtk::ORIENTATION_HORIZONTAL, 0);
      rail_ = std::make_unique<Gtk::Box>();
      rail_->set_size_request(rail, -1);
      row_->pack_start(*rail_, Gtk::PACK_SHRINK);
      row_->pack_start(*stack_, Gtk::PACK_EXPAND_WIDGET);
      window_->add(*row_);
    } else {
      window_->add(*stack_);
    }
    Show(*window_);
  }
  void TearDown() override {
    view_.reset();
    pages_.reset();
    row_.reset();
    rail_.reset();
    stack_.reset();
    DisplayTest::TearDown();
  }
  void Pump() {
    for (int i = 0; i < 4; ++i) {
      testkit::PumpToIdle();
      loop().RunUntilIdle();
    }
  }

  kivo::ServerConfig api_server_config_;
  common::MyLayout layout_;
  Gtk::Window* window_ = nullptr;
  std::unique_ptr<Gtk::Stack> stack_;
  std::unique_ptr<Gtk::Box> row_;
  std::unique_ptr<Gtk::Box> rail_;
  std::unique_ptr<widgets::StackPageHost> pages_;
  ssh_server::MemorySecureStorage storage_;
  std::unique_ptr<server_api::testing::FakeServerApi> api_;
  std::unique_ptr<server_api::testing::FakeHostKeyPrompt> prompt_;
  std::unique_ptr<server_api::ServerGateway> gateway_;
  std::unique_ptr<deploy::Deployer> deployer_;
  common::RootNotices notices_;
  NoDialogs dialogs_;
  Nodes nodes_;
  std::unique_ptr<ServerDetailView> view_;
};

TEST_F(ServerDetailViewTest, StatusServiceAndADeploymentOfRealityXhttp) {
  if (IsSkipped()) return;
  Open(1280);
  Pump();
  ASSERT_EQ(api_->monitor_streams.size(), 1u);
  kivo::api::MonitorServerResponse sample;
  sample.set_cpu(42);
  sample.set_used_memory(1);
  sample.set_total_memory(3);
  sample.set_net_out_speed(1536);
  api_->monitor_streams[0]->Push(sample);
  Pump();
  EXPECT_EQ(testkit::Get<Gtk::Label>(*window_, "server-cpu").get_text(), "CPU 42%");
  EXPECT_EQ(testkit::Get<Gtk::Label>(*window_, "server-memory").get_text(), "Memory 33%");
  EXPECT_EQ(testkit::Get<Gtk::Label>(*window_, "kivo-version").get_text(), "1.2.0");
  EXPECT_EQ(testkit::Get<Gtk::Label>(*window_, "kivo-status-text").get_text(),
            "Kivo is not running");
  testkit::Click(*window_, "server-power");
  Pump();
  EXPECT_EQ(api_->shutdowns.size(), 1u);
  testkit::ExpectAllNamed(*window_);
  ScreenshotsAtWidths(*window_, "server-detail");

  testkit::Click(*window_, "deploy-reality-xhttp");
  Pump();
  ASSERT_NE(widgets::LastEditor(), nullptr);
  Gtk::Widget& editor = widgets::LastEditor()->root();
  testkit::ExpectAllNamed(editor);
  std::string texts;
  for (Gtk::Widget* w : testkit::Descendants(editor)) {
    if (auto* l = dynamic_cast<Gtk::Label*>(w)) texts += l->get_text() + "\n";
  }
  EXPECT_NE(texts.find("The following nodes will be generated:\n• Reality/XHTTP/VLESS packet-up"),
            std::string::npos);
  EXPECT_NE(texts.find("• TLS/XHTTP/VMess(CDN) upload, Reality download"), std::string::npos);
  EXPECT_NE(texts.find("Many cloud providers disable the OS firewall"), std::string::npos);
  EXPECT_EQ(texts.find("GCP"), std::string::npos);
  testkit::Type(editor, "deploy-target-site", "exa\"mple.com");
  testkit::Click(editor, "dialog-save");
  Pump();
  ASSERT_NE(widgets::LastEditor(), nullptr);  // refused in the form: nothing sent
  EXPECT_TRUE(api_->deploys.empty());
  testkit::Type(editor, "deploy-target-site", "www.example.com");
  testkit::Click(editor, "dialog-save");
  Pump();
  ASSERT_EQ(api_->deploys.size(), 1u);
  EXPECT_TRUE(api_->deploys[0].disable_firewall());
  ASSERT_EQ(nodes_.added.size(), 1u);
  EXPECT_EQ(nodes_.added[0], std::make_pair(size_t{4}, std::string("default")));
}


// The configuration tab: an inbound made in the inbound form is added and saved, a taken tag is
// refused with the form still open, a card's menu deletes at once, the log switches edit the
// working copy, and the raw file saves text that Python's JSON reader takes.
// The server card and the service card: side by side where both fit, the service card under the
// server card where the wide arrangement leaves the detail too little room (a window a little over
// 600 with the rail), and a sideways strip on a narrow window. The service card's menu button is
// always inside the window but in the strip.
TEST_F(ServerDetailViewTest, TheTwoCardsStandSideBySideOrOneAboveTheOther) {
  if (IsSkipped()) return;
  Open(1280, 100);
  Pump();
  struct Case {
    int width;
    bool stacked;
    bool menu_inside;
  };
  for (const Case& c : {Case{1280, false, true}, Case{640, true, true}, Case{599, false, false},
                        Case{1280, false, true}}) {
    SCOPED_TRACE(c.width);
    testkit::ResizeAndSettle(*window_, c.width, 720);
    Pump();  // the arrangement changes after the allocation that measured the width
    testkit::Settle(*window_);
    int power_x = 0, power_y = 0, menu_x = 0, menu_y = 0;
    auto& power = testkit::Get<Gtk::Button>(*window_, "server-power");
    auto& menu = testkit::Get<Gtk::Button>(*window_, "kivo-actions");
    ASSERT_TRUE(power.translate_coordinates(*window_, 0, 0, power_x, power_y));
    ASSERT_TRUE(menu.translate_coordinates(*window_, 0, 0, menu_x, menu_y));
    // Quick deploy follows the cards after the gap, as high as one row of them or two.
    int deploy_x = 0, deploy_y = 0;
    ASSERT_TRUE(testkit::Get<Gtk::Button>(*window_, "deploy-all-in-one")
                    .translate_coordinates(*window_, 0, 0, deploy_x, deploy_y));
    if (c.stacked) {
      EXPECT_GE(menu_y, power_y + 174);  // a whole card lower
      EXPECT_LT(deploy_y, power_y + 2 * 174 + 80);
    } else {
      EXPECT_EQ(menu_y, power_y);
      EXPECT_LT(deploy_y, power_y + 174 + 60);
    }
    EXPECT_EQ(menu_x + menu.get_allocated_width() <= window_->get_width(), c.menu_inside)
        << menu_x << " + " << menu.get_allocated_width() << " in " << window_->get_width();
  }
}

TEST_F(ServerDetailViewTest, ConfigurationEditorAddsSavesAndWritesTheRawFile) {
  if (IsSkipped()) return;
  {
    kivo::inbound::ProxyInboundConfig in;
    in.set_tag("ws-in");
    in.set_port(443);
    in.mutable_transport()->mutable_websocket();
    in.mutable_transport()->mutable_tls();
    *api_server_config_.add_inbounds() = in;
    auto* m = api_server_config_.add_multi_inbounds();
    m->set_tag("multi");
    m->add_ports(8443);
    m->add_transport_protocols()->mutable_websocket();
    m->add_transport_protocols()->mutable_grpc();
    m->add_security_configs()->mutable_tls();
  }
  Open(1280);
  Pump();
  EXPECT_EQ(testkit::Get<Gtk::Stack>(*window_, "server-detail-tabs").get_visible_child_name(),
            "overview");
  testkit::Click(*window_, "server-detail-kivo");
  Pump();
  EXPECT_TRUE(testkit::Find(*window_, "kivo-inbound-0") != nullptr);
  EXPECT_TRUE(testkit::Find(*window_, "kivo-multi-inbound-0") != nullptr);
  auto& bar = testkit::Get<Gtk::Revealer>(*window_, "kivo-config-unsaved");
  EXPECT_FALSE(bar.get_reveal_child());
  testkit::ExpectAllNamed(*window_);
  ScreenshotsAtWidths(*window_, "server-kivo-config");
  testkit::ResizeAndSettle(*window_, 1280, 720);

  // A normal inbound through the form. The "Add" menu's entries are reachable by assistive
  // tools, as its screen's own controls are.
  testkit::Click(*window_, "kivo-inbound-add");
  Pump();
  EXPECT_TRUE(ReachableByName(atk_get_root(), "kivo-add-multi-inbound"));
  EXPECT_TRUE(ReachableByName(atk_get_root(), "kivo-add-normal-inbound"));
  testkit::Click("kivo-add-normal-inbound");
  Pump();
  ASSERT_NE(widgets::LastEditor(), nullptr);
  {
    Gtk::Widget& editor = widgets::LastEditor()->root();
    testkit::ExpectAllNamed(editor);
    if (auto* w = dynamic_cast<Gtk::Window*>(&editor)) testkit::Screenshot(*w, "server-kivo-add-inbound");
    testkit::Type(editor, "form/inbound/name", "ws-in");  // taken by the first card
    testkit::Type(editor, "form/inbound/port", "8080");
    testkit::Click(editor, "dialog-save");
    Pump();
    ASSERT_NE(widgets::LastEditor(), nullptr);  // still open: "Duplicate inbound tag name"
    testkit::Type(editor, "form/inbound/name", "added");
    // VMess in place of the first protocol offered, whose TLS needs a certificate.
    testkit::Choose(editor, "form/inbound/protocols/add", "vmess");
    Pump();
    testkit::Click(editor, "form/inbound/protocols/remove");
    Pump();
    testkit::Click(editor, "dialog-save");
    Pump();
  }
  const auto* in = std::get_if<kivo_bloc::KivoInstalledState>(&view_->kivo().State());
  ASSERT_TRUE(in && in->config);
  ASSERT_EQ(in->config->inbounds_size(), 2);
  EXPECT_EQ(in->config->inbounds(1).tag(), "added");
  EXPECT_EQ(in->config->inbounds(1).ports(0), 8080u);
  EXPECT_TRUE(in->configUnsaved);
  EXPECT_TRUE(bar.get_reveal_child());
  EXPECT_TRUE(testkit::Find(*window_, "kivo-inbound-1") != nullptr);
  testkit::Click(*window_, "kivo-config-save");
  Pump();
  EXPECT_EQ(api_->config_saves, 1);
  ASSERT_EQ(api_->server_config.inbounds_size(), 2);
  EXPECT_EQ(api_->server_config.inbounds(1).tag(), "added");
  EXPECT_FALSE(bar.get_reveal_child());

  // The log settings: without any, DISABLED stays as the level when colour is switched on.
  testkit::Click(*window_, "kivo-config-others");
  testkit::Get<Gtk::Expander>(*window_, "kivo-log-panel").set_expanded(true);
  Pump();
  EXPECT_TRUE(testkit::Get<Gtk::ToggleButton>(*window_, "kivo-log-level-DISABLED").get_active());
  testkit::Click(*window_, "kivo-log-show-color");
  Pump();
  in = std::get_if<kivo_bloc::KivoInstalledState>(&view_->kivo().State());
  ASSERT_TRUE(in && in->config);
  EXPECT_TRUE(in->config->log().show_color());
  EXPECT_EQ(in->config->log().log_level(), kivo::log::DISABLED);
  testkit::Click(*window_, "kivo-config-discard");
  Pump();

  // The raw file: read on expanding, clean until changed, saved as valid JSON.
  api_->config_json = "{\"inbounds\":[]}";
  testkit::Get<Gtk::Expander>(*window_, "kivo-raw-panel").set_expanded(true);
  Pump();
  EXPECT_FALSE(testkit::Get<Gtk::Button>(*window_, "kivo-raw-save").get_sensitive());
  Gtk::TextView* text = nullptr;
  for (Gtk::Widget* w : testkit::Descendants(*window_)) {
    if (auto* t = dynamic_cast<Gtk::TextView*>(w); t && t->get_toplevel() == window_) text = t;
  }
  ASSERT_NE(text, nullptr);
  testkit::ExpectAllNamed(*window_);
  ScreenshotsAtWidths(*window_, "server-kivo-raw", 900);
  testkit::ResizeAndSettle(*window_, 1280, 720);
  text->get_buffer()->set_text("{\"inbounds\": [], \"log\": {\"showColor\": true}}");
  Advance(spectre_json::JsonEditorCubit::kDebounce);
  Pump();
  ASSERT_TRUE(testkit::Get<Gtk::Button>(*window_, "kivo-raw-save").get_sensitive());
  const int reads = api_->config_reads;
  testkit::Click(*window_, "kivo-raw-save");
  Pump();
  EXPECT_EQ(api_->config_writes, 1);
  EXPECT_GT(api_->config_reads, reads);  // the working copy is read again
  char path[] = "/tmp/kivo_raw_config_XXXXXX";
  const int fd = mkstemp(path);
  ASSERT_GE(fd, 0);
  std::ofstream(path) << api_->config_json;
  const int rc = std::system(("python3 -m json.tool " + std::string(path) + " >/dev/null").c_str());
  std::remove(path);
  EXPECT_EQ(rc, 0) << api_->config_json;
  EXPECT_FALSE(testkit::Get<Gtk::Button>(*window_, "kivo-raw-save").get_sensitive());

  // A card's menu deletes at once.
  testkit::Click(*window_, "kivo-config-inbound");
  Pump();
  auto& card = testkit::Get<widgets::Clickable>(*window_, "kivo-inbound-0");
  testkit::Press(card, 3);
  testkit::Release(card, 3);
  Pump();
  ASSERT_TRUE(card.context_menu().IsOpen());
  testkit::Click(card.context_menu().menu(), "kivo-inbound-0-delete");
  Pump();
  in = std::get_if<kivo_bloc::KivoInstalledState>(&view_->kivo().State());
  ASSERT_TRUE(in && in->config);
  EXPECT_TRUE(in->configUnsaved);
  for (const auto& i : in->config->inbounds()) EXPECT_NE(i.tag(), "ws-in");
}

}  // namespace
}  // namespace corvane::server_detail
