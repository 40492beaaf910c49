#include "ui/app/start_close/start_close_cubit.h"

#include "ui/app/controller/testing/controller_fakes.h"
#include "ui/data/database/app_database.h"
#include "ui/runtime/fake_loop.h"
#include "ui/runtime/grpc_bridge/testing/fake_grpc_service.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

namespace corvane::start_close {
namespace {

using namespace std::chrono_literals;
using controller::testing::ConfigWithInbounds;
using tm::InboundMode;
using tm::QuarlStatus;

class StartCloseTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/start-close-XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
    fake_ = std::make_unique<grpc_testing::FakeGrpcService>(dir_ + "/grpc.sock");
    store_ = pref_helper::PreferenceStore::InMemory();
    prefs_ = std::make_unique<pref_helper::PrefHelperExtension>(*store_);
    prefs_->setRoutingMode("Default");
    notices_.MountMessageArea(&host_);
    builder_.config = ConfigWithInbounds(10801, 10800);
    commands_.Exit("resolvectl", 0);
    controller::ControllerDeps deps{
        loop_, platform_,           builder_,        *prefs_, notices_, dialogs_, proxy_, commands_,
        pool_, dir_ + "/grpc.sock", dir_ + "/config"};
    deps.is_admin = [] { return true; };
    controller_ = std::make_unique<controller::QuarlController>(std::move(deps));
  }
  void TearDown() override {
    controller_.reset();
    fake_.reset();
    std::filesystem::remove_all(dir_);
  }
  void Language(l10n::Language language) {
    notices_.MountNavigator(&host_, &l10n::AppLocalizations::Of(language));
  }
  void Settle() {
    loop_.RunUntilIdle();
    loop_.RunUntil([] { return false; }, 20ms);
    loop_.RunUntilIdle();
  }

  runtime::FakeLoop loop_;
  std::string dir_;
  std::unique_ptr<grpc_testing::FakeGrpcService> fake_;
  std::unique_ptr<pref_helper::PreferenceStore> store_;
  std::unique_ptr<pref_helper::PrefHelperExtension> prefs_;
  common::RecordingNoticeHost host_;
  common::RootNotices notices_;
  controller::testing::FakePlatform platform_{loop_};
  controller::testing::FakeConfigBuilder builder_;
  controller::testing::FakeDialogs dialogs_;
  controller::testing::FakeSystemProxy proxy_;
  controller::testing::FakeCommands commands_;
  // After the fakes its jobs call (the DNS flush runs the command runner here): the pool ends and
  // joins its thread before they go.
  runtime::BlockingPool pool_{1, "start-close-test"};
  std::unique_ptr<controller::QuarlController> controller_;
};

TEST_F(StartCloseTest, TheButtonFollowsTheControllersStatus) {
  StartCloseCubit cubit(loop_, *prefs_, *controller_, notices_);
  std::vector<QuarlStatus> seen;
  cubit.Listen([&](const StartCloseState& s) { seen.push_back(s.status); });
  EXPECT_EQ(cubit.State().status, QuarlStatus::disconnected);
  cubit.start();
  ASSERT_TRUE(loop_.RunUntil([&] { return cubit.State().status == QuarlStatus::connected; }));
  EXPECT_EQ(seen, (std::vector<QuarlStatus>{QuarlStatus::preparing, QuarlStatus::connecting,
                                            QuarlStatus::connected}));
  EXPECT_TRUE(prefs_->connect());
  cubit.stop();
  ASSERT_TRUE(loop_.RunUntil([&] { return cubit.State().status == QuarlStatus::disconnected; }));
  EXPECT_FALSE(prefs_->connect());
  EXPECT_TRUE(host_.snacks.empty());
}

TEST_F(StartCloseTest, FailedStartsShowTheirSnackForAMinuteInEachLanguage) {
  struct Case {
    const char* name;
    l10n::Language language;
    bool no_routing_mode;
    std::optional<quarl::Error> build_failure;
    std::vector<std::string> platform_failures;
    std::string snack;
    bool connect_after;
  };
  const quarl::Error busy = database::SqliteError(5, "database is locked");
  const quarl::Error readonly = database::SqliteError(8, "attempt to write a readonly database");
  const quarl::Error config = controller::MakeConfigException("Routing mode Default not found");
  using L = l10n::Language;
  const std::vector<Case> cases = {
      {"no routing mode",
       L::en,
       true,
       std::nullopt,
       {},
       "Failed to start: Please select a routing mode. StackTrace: ",
       false},
      {"no routing mode, Russian",
       L::ru,
       true,
       std::nullopt,
       {},
       "Не удалось запустить: Выберите режим маршрутизации. Трассировка стека: ",
       false},
      {"no routing mode, Chinese",
       L::zh,
       true,
       std::nullopt,
       {},
       "启动失败：请选择路由模式。堆栈跟踪：",
       false},
      {"busy database",
       L::en,
       false,
       busy,
       {},
       "Something wrong with database: database is locked (SQLITE_BUSY, code 5). Restart Kivo "
       "might help.",
       true},
      {"busy database, Chinese",
       L::zh,
       false,
       busy,
       {},
       "数据库出错：database is locked (SQLITE_BUSY, code 5)。重启 Kivo 或许有帮助。",
       true},
      {"another database error",
       L::en,
       false,
       readonly,
       {},
       "Failed to start: attempt to write a readonly database (SQLITE_READONLY, code 8). "
       "StackTrace: ",
       true},
      {"configuration error",
       L::en,
       false,
       config,
       {},
       "Failed to start: Routing mode Default not found. StackTrace: ",
       true},
      {"configuration error, Russian",
       L::ru,
       false,
       config,
       {},
       "Не удалось запустить: Routing mode Default not found. Трассировка стека: ",
       true},
      {"the core's failure",
       L::en,
       false,
       std::nullopt,
       {"Process exited with code 1"},
       "Failed to start: Process exited with code 1. StackTrace: ",
       true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    host_.snacks.clear();
    store_->remove("connect");
    Language(c.language);
    prefs_->setRoutingMode(c.no_routing_mode ? std::nullopt
                                             : std::optional<std::string>("Default"));
    builder_.failure = c.build_failure;
    platform_.start_failures.assign(c.platform_failures.begin(), c.platform_failures.end());
    StartCloseCubit cubit(loop_, *prefs_, *controller_, notices_);
    cubit.start();
    Settle();
    ASSERT_EQ(host_.snacks.size(), 1u);
    EXPECT_EQ(host_.snacks[0].message, c.snack);
    EXPECT_EQ(host_.snacks[0].duration, kStartFailureSnack);
    EXPECT_EQ(prefs_->connect(), c.connect_after);
    EXPECT_EQ(cubit.State().status, QuarlStatus::disconnected);
  }
}

TEST(StartCloseLookTest, DisabledInExactlyTheFourPassingStatuses) {
  using C = StartCloseLook::Content;
  using K = StartCloseLook::Command;
  struct Case {
    QuarlStatus status;
    C content;
    K command;
    const char* label;
    bool error_colours;
  };
  const std::vector<Case> cases = {
      {QuarlStatus::disconnected, C::play, K::start, "Start", false},
      {QuarlStatus::connecting, C::ring, K::none, "Connecting", false},
      {QuarlStatus::connected, C::stop, K::stop, "Disconnect", true},
      {QuarlStatus::disconnecting, C::ring, K::none, "Disconnecting", true},
      {QuarlStatus::reconnecting, C::ring, K::none, "Reconnecting", false},
      {QuarlStatus::unknown, C::play, K::start, "Unknown", false},
      {QuarlStatus::preparing, C::ring, K::none, "Preparing", false},
  };
  const auto& en = l10n::AppLocalizations::Of(l10n::Language::en);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    StartCloseLook look = LookOf(c.status);
    EXPECT_EQ(look.content, c.content);
    EXPECT_EQ(look.command, c.command);
    EXPECT_EQ(look.enabled(), c.command != K::none);
    EXPECT_EQ(en.Text(look.label), c.label);
    EXPECT_EQ(look.error_colours, c.error_colours);
    EXPECT_EQ(look.default_icon_size, c.status == QuarlStatus::unknown);
  }
}

TEST_F(StartCloseTest, TheSqliteCodeIsReadFromTheDatabasesErrorText) {
  EXPECT_EQ(SqliteExtendedCode(database::SqliteError(5, "database is locked")), 5);
  EXPECT_EQ(SqliteExtendedCode(database::SqliteError(517, "locked")), 517);
  EXPECT_EQ(SqliteExtendedCode(quarl::errors::New("code 5")), std::nullopt);
  EXPECT_EQ(SqliteExtendedCode(quarl::errors::New("x (SQLITE_BUSY, code )")), std::nullopt);
}

TEST_F(StartCloseTest, TheInboundModeIsStoredAndRestartsOnlyAConnectedCore) {
  store_->remove("inboundMode");
  InboundCubit inbound(loop_, *prefs_, *controller_, notices_);
  EXPECT_EQ(inbound.State(), InboundMode::tun);
  inbound.setInboundMode(InboundMode::systemProxy);
  Settle();
  EXPECT_EQ(inbound.State(), InboundMode::systemProxy);
  EXPECT_EQ(store_->getInt("inboundMode"), std::optional<int64_t>(1));
  EXPECT_TRUE(platform_.starts.empty());

  StartCloseCubit cubit(loop_, *prefs_, *controller_, notices_);
  cubit.start();
  ASSERT_TRUE(loop_.RunUntil([&] { return cubit.State().status == QuarlStatus::connected; }));
  EXPECT_EQ(proxy_.sets.size(), 1u);
  inbound.setInboundMode(InboundMode::tun);
  ASSERT_TRUE(loop_.RunUntil([&] { return platform_.starts.size() == 2; }));
  Settle();
  EXPECT_EQ(platform_.stops, 1);
  EXPECT_EQ(proxy_.removes, 1);
  EXPECT_EQ(cubit.State().status, QuarlStatus::connected);

  // A failed restart keeps the new mode and says so.
  platform_.start_failures.push_back("Process exited with code 1");
  inbound.setInboundMode(InboundMode::systemProxy);
  ASSERT_TRUE(loop_.RunUntil([&] { return !host_.snacks.empty(); }));
  EXPECT_EQ(host_.snacks.back().message, "Failed to change inbound");
  EXPECT_EQ(inbound.State(), InboundMode::systemProxy);
  EXPECT_EQ(prefs_->inboundMode(), InboundMode::systemProxy);
}

}  // namespace
}  // namespace corvane::start_close
