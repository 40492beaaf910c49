#include "ui/app/server/kivo_bloc/kivo_bloc.h"

#include "ui/app/server/server_api/server_api_testing.h"
#include "ui/data/ssh_server/secure_storage.h"
#include "ui/runtime/fake_loop.h"

#include <gtest/gtest.h>

namespace corvane::kivo_bloc {
namespace {

using std::chrono::seconds;

const std::chrono::system_clock::time_point kNow{seconds(1767000000)};

TEST(DurationUntilNowTest, DecimalSecondsSinceTheEpoch) {
  struct Case {
    const char* text;
    std::optional<seconds> want;
  };
  const Case cases[] = {{"1766999910", seconds(90)},    {" 1766999910\n", seconds(90)},
                        {"1767000000", seconds(0)},     {"", std::nullopt},
                        {"1766999910.5", std::nullopt}, {"abc", std::nullopt},
                        {"17669 99910", std::nullopt}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(durationUntilNow(c.text, kNow), c.want);
  }
}

class RecordingDialogs final : public KivoDialogs {
 public:
  void ShowOperationResult(KivoOperation op, std::optional<std::string> error) override {
    shown.emplace_back(op, error);
  }
  std::vector<std::pair<KivoOperation, std::optional<std::string>>> shown;
};

class RecordingNodes final : public NodeSink {
 public:
  void AddHandlers(std::vector<kivo::outbound::HandlerConfig> configs, std::string group) override {
    added.emplace_back(std::move(configs), std::move(group));
  }
  std::vector<std::pair<std::vector<kivo::outbound::HandlerConfig>, std::string>> added;
};

kivo::inbound::ProxyInboundConfig Inbound(const std::string& tag) {
  kivo::inbound::ProxyInboundConfig in;
  in.set_tag(tag);
  return in;
}

class KivoBlocTest : public ::testing::Test {
 protected:
  KivoBlocTest() : api_(loop_), prompt_(loop_), gateway_(loop_, storage_, api_, prompt_) {
    notices_.MountMessageArea(&host_);
    row_.id = 7;
    row_.name = "lab";
    row_.address = "203.0.113.7";
    row_.storageKey = "server_lab_1";
    storage_.values["server_lab_1"] =
        R"({"user":"root","password":"pw","pubKey":"AAAAC3NzaC1lZDI1NTE5AAAAC0tFWQ=="})";
    api_.check_pin = false;
    api_.status.set_installed(true);
    api_.status.set_version("1.2.0");
    api_.status.set_start_time("1766999910");
    api_.status.set_memory(12.5);
    *api_.server_config.add_inbounds() = Inbound("a");
  }
  ~KivoBlocTest() override { notices_.MountMessageArea(nullptr); }
  std::unique_ptr<KivoBloc> Make() {
    auto b = std::make_unique<KivoBloc>(loop_, gateway_, row_, notices_, dialogs_, nodes_,
                                        [] { return kNow; });
    b->Initial();
    loop_.RunUntilIdle();
    return b;
  }
  static const KivoInstalledState& In(const KivoBloc& b) {
    const auto* s = std::get_if<KivoInstalledState>(&b.State());
    if (!s) throw std::runtime_error("not installed");
    return *s;
  }

  runtime::FakeLoop loop_;
  ssh_server::MemorySecureStorage storage_;
  server_api::testing::FakeServerApi api_;
  server_api::testing::FakeHostKeyPrompt prompt_;
  server_api::ServerGateway gateway_;
  common::RecordingNoticeHost host_;
  common::RootNotices notices_;
  RecordingDialogs dialogs_;
  RecordingNodes nodes_;
  database::SshServer row_;
};

TEST_F(KivoBlocTest, NeverInstalledReadsNoConfiguration) {
  api_.status.set_installed(false);
  auto b = Make();
  EXPECT_TRUE(std::holds_alternative<KivoNotInstalledState>(b->State()));
  EXPECT_EQ(api_.config_reads, 0);
}

TEST_F(KivoBlocTest, InstalledReadsTheConfigurationOnceAndRefreshesEveryTenSeconds) {
  auto b = Make();
  const auto& s = In(*b);
  EXPECT_EQ(s.version, "1.2.0");
  EXPECT_EQ(s.uptime, seconds(90));
  EXPECT_EQ(s.memory, 12.5);
  ASSERT_TRUE(s.config);
  EXPECT_EQ(s.config->inbounds_size(), 1);
  EXPECT_FALSE(s.configUnsaved);
  EXPECT_EQ(api_.status_requests.size(), 1u);
  loop_.Advance(seconds(9));
  EXPECT_EQ(api_.status_requests.size(), 1u);
  loop_.Advance(seconds(1));
  EXPECT_EQ(api_.status_requests.size(), 2u);
  api_.status.set_memory(0);
  api_.status.set_start_time("");  // stopped
  loop_.Advance(seconds(10));
  EXPECT_EQ(api_.status_requests.size(), 3u);
  EXPECT_EQ(In(*b).memory, std::nullopt);
  EXPECT_EQ(In(*b).uptime, std::nullopt);
  EXPECT_EQ(api_.config_reads, 1);
}

TEST_F(KivoBlocTest, AFailingStatusShowsTheLatestErrorAndRecovers) {
  auto b = Make();
  api_.status_error = quarl::errors::New("first");
  loop_.Advance(seconds(10));
  EXPECT_EQ(b->State(), KivoState(KivoErrorState{"first"}));
  api_.status_error = quarl::errors::New("second");
  loop_.Advance(seconds(10));
  EXPECT_EQ(b->State(), KivoState(KivoErrorState{"second"}));
  api_.status_error = {};
  loop_.Advance(seconds(10));
  EXPECT_EQ(In(*b).version, "1.2.0");
}

TEST_F(KivoBlocTest, OperationsSendOneFlagAndReportTheirOutcome) {
  struct Case {
    KivoOperation op;
    server_api::KivoFlags flags;
  };
  const Case cases[] = {{KivoOperation::start, {false, true, false, false, false}},
                        {KivoOperation::stop, {false, false, true, false, false}},
                        {KivoOperation::restart, {true, false, false, false, false}},
                        {KivoOperation::update, {false, false, false, false, true}},
                        {KivoOperation::uninstall, {false, false, false, true, false}}};
  auto b = Make();
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(OperationName(c.op)));
    const size_t refreshes = api_.status_requests.size();
    b->Operate(c.op);
    loop_.RunUntilIdle();
    EXPECT_EQ(api_.kivo_calls.back(), c.flags);
    EXPECT_EQ(dialogs_.shown.back(), std::make_pair(c.op, std::optional<std::string>()));
    EXPECT_EQ(api_.status_requests.size(), refreshes + 1);  // a refresh follows success
    EXPECT_EQ(In(*b).operationInProgress, std::nullopt);
  }
}

TEST_F(KivoBlocTest, AFailedOperationShowsItsErrorUntilTheNextRefresh) {
  auto b = Make();
  api_.kivo_error = quarl::errors::New("failed to restart kivo: exit status 1");
  const size_t refreshes = api_.status_requests.size();
  b->Operate(KivoOperation::restart);
  loop_.RunUntilIdle();
  EXPECT_EQ(In(*b).lastError, "failed to restart kivo: exit status 1");
  EXPECT_EQ(dialogs_.shown.back().second, "failed to restart kivo: exit status 1");
  EXPECT_EQ(api_.status_requests.size(), refreshes);  // no refresh after a failure
  loop_.Advance(seconds(10));
  EXPECT_EQ(In(*b).lastError, std::nullopt);
}

TEST_F(KivoBlocTest, EditsTrackWhetherTheCopyDiffersFromTheServer) {
  auto b = Make();
  b->AddInbound(Inbound("b"));
  EXPECT_TRUE(In(*b).configUnsaved);
  b->RemoveInbound("b");
  EXPECT_FALSE(In(*b).configUnsaved);  // back to what the server has
  b->AddInbound(Inbound("a"));
  b->RemoveInbound("a");  // both entries tagged "a"
  EXPECT_EQ(In(*b).config->inbounds_size(), 0);
  EXPECT_TRUE(In(*b).configUnsaved);
  b->EditInbound(5, Inbound("x"));  // outside the list: no change
  EXPECT_EQ(In(*b).config->inbounds_size(), 0);
  kivo::inbound::MultiProxyInboundConfig m;
  m.set_tag("multi");
  b->AddMultiInbound(m);
  b->EditMultiInbound(0, m);
  EXPECT_EQ(In(*b).config->multi_inbounds_size(), 1);
  b->RemoveMultiInbound("multi");
  kivo::log::LoggerConfig log;
  log.set_log_level(kivo::log::WARN);
  b->SetLoggerConfig(log);
  EXPECT_TRUE(In(*b).config->has_log());
  // The server's copy never changed.
  EXPECT_EQ(api_.server_config.inbounds_size(), 1);
}

TEST_F(KivoBlocTest, WithoutAReferenceEveryEditIsUnsaved) {
  api_.config_error = quarl::errors::New("read failed");
  auto b = Make();
  ASSERT_TRUE(In(*b).config);
  EXPECT_EQ(In(*b).config->inbounds_size(), 0);
  b->AddInbound(Inbound("a"));
  b->RemoveInbound("a");
  EXPECT_TRUE(In(*b).configUnsaved);
}

TEST_F(KivoBlocTest, SaveKeepsItsStateThroughARefreshAndReportsTheOutcome) {
  auto b = Make();
  b->AddInbound(Inbound("b"));
  std::optional<runtime::Completion<bool>> gate;
  api_.save_gate = &gate;
  b->SaveConfig();
  loop_.RunUntilIdle();
  EXPECT_TRUE(In(*b).isSavingConfig);
  loop_.Advance(seconds(10));  // a refresh while saving
  EXPECT_TRUE(In(*b).isSavingConfig);
  EXPECT_TRUE(In(*b).configUnsaved);
  EXPECT_EQ(In(*b).config->inbounds_size(), 2);
  ASSERT_TRUE(gate);
  gate->Complete(true);
  loop_.RunUntilIdle();
  EXPECT_FALSE(In(*b).isSavingConfig);
  EXPECT_FALSE(In(*b).configUnsaved);
  EXPECT_EQ(api_.server_config.inbounds_size(), 2);
  ASSERT_EQ(host_.snacks.size(), 1u);
  EXPECT_EQ(host_.snacks[0].message, "Saved successfully");

  api_.save_gate = nullptr;
  b->AddInbound(Inbound("c"));
  api_.config_error = quarl::errors::New("failed to update kivo config: disk full");
  b->SaveConfig();
  loop_.RunUntilIdle();
  EXPECT_EQ(host_.snacks.back().message,
            "Failed to apply: failed to update kivo config: disk full");
  EXPECT_TRUE(In(*b).configUnsaved);
  EXPECT_EQ(In(*b).config->inbounds_size(), 3);
}

TEST_F(KivoBlocTest, DiscardAndReload) {
  auto b = Make();
  b->AddInbound(Inbound("b"));
  b->DiscardChanges();
  loop_.RunUntilIdle();
  EXPECT_FALSE(In(*b).configUnsaved);
  EXPECT_EQ(In(*b).config->inbounds_size(), 1);

  api_.config_error = quarl::errors::New("down");
  b->ReloadConfig();  // fails: unchanged
  loop_.RunUntilIdle();
  EXPECT_EQ(In(*b).config->inbounds_size(), 1);
  b->AddInbound(Inbound("b"));
  b->DiscardChanges();  // fails: no configuration until the next refresh reads it
  loop_.RunUntilIdle();
  EXPECT_FALSE(In(*b).config);
  EXPECT_FALSE(In(*b).configUnsaved);
  api_.config_error = {};
  const int reads = api_.config_reads;
  loop_.Advance(seconds(10));
  EXPECT_EQ(api_.config_reads, reads + 1);
  EXPECT_EQ(In(*b).config->inbounds_size(), 1);
}

TEST_F(KivoBlocTest, AddToNodesPutsThemInTheServersGroupEachTime) {
  auto b = Make();
  b->AddToNodes(Inbound("a"));
  b->AddToNodes(Inbound("a"));
  loop_.RunUntilIdle();
  ASSERT_EQ(nodes_.added.size(), 2u);
  EXPECT_EQ(nodes_.added[0].second, "lab");
  ASSERT_EQ(nodes_.added[0].first.size(), 2u);
  EXPECT_EQ(nodes_.added[0].first[0].outbound().tag(), "lab vmess");
  EXPECT_EQ(api_.converted_single.size(), 2u);
  api_.convert_error = quarl::errors::New("bad");
  b->AddToNodes(Inbound("a"));
  loop_.RunUntilIdle();
  EXPECT_EQ(nodes_.added.size(), 2u);
}

TEST_F(KivoBlocTest, AfterCloseTheTimerIsGoneAndNothingIsPublished) {
  auto b = Make();
  const size_t requests = api_.status_requests.size();
  b->Close();
  loop_.Advance(seconds(30));
  EXPECT_EQ(api_.status_requests.size(), requests);
  EXPECT_EQ(loop_.PendingTimers(), 0);
}

}  // namespace
}  // namespace corvane::kivo_bloc
