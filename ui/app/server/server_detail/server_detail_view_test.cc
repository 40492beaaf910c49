#include "ui/app/server/server_detail/server_detail_view.h"

#include "ui/app/server/server_api/server_api_testing.h"
#include "ui/runtime/fake_loop.h"
#include "ui/testkit/testkit.h"

#include <gtest/gtest.h>

namespace corvane::server_detail {
namespace {

using testkit::En;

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
  void Open(int width) {
    window_ = &Window(width, 720);
    stack_ = std::make_unique<Gtk::Stack>();
    pages_ = std::make_unique<widgets::StackPageHost>(*stack_);
    api_ = std::make_unique<server_api::testing::FakeServerApi>(loop());
    api_->check_pin = false;
    api_->status.set_installed(true);
    api_->status.set_version("1.2.0");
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
    window_->add(*stack_);
    Show(*window_);
  }
  void TearDown() override {
    view_.reset();
    pages_.reset();
    stack_.reset();
    DisplayTest::TearDown();
  }
  void Pump() {
    for (int i = 0; i < 4; ++i) {
      testkit::PumpToIdle();
      loop().RunUntilIdle();
    }
  }

  common::MyLayout layout_;
  Gtk::Window* window_ = nullptr;
  std::unique_ptr<Gtk::Stack> stack_;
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

}  // namespace
}  // namespace corvane::server_detail
