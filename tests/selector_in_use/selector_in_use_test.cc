// "Handlers in use" over a running `quarl run`: the core's control channel reports the nodes each
// selector uses, the real controller reads the stream, and the view names the stored node behind
// the core's tag. The core listens on grpc.sock in the test's folder; nothing leaves loopback.

#include "common/testutil/process.h"
#include "common/testutil/testutil.h"
#include "ui/app/controller/testing/controller_fakes.h"
#include "ui/app/routing/selector/selector_cubit.h"
#include "ui/app/routing/selector_widget/selector_widget_view.h"
#include "ui/common/snowflake_id.h"
#include "ui/data/database/testing.h"
#include "ui/data/database_provider/database_provider.h"
#include "ui/pref_helper/preference_store.h"
#include "ui/runtime/fake_loop.h"
#include "ui/testkit/testkit.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sstream>

namespace corvane::selector_widget {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using quarl::Error;
using runtime::Task;

// A file that is missing or can't be opened gives an empty string, not an error, so this can be
// streamed into a failure message before the core has written any log.
std::string Slurp(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// Members are destroyed in reverse order of declaration: life_ goes first and dir_ last, so the
// temporary folder outlives the database opened inside it.
class SelectorInUseTest : public testkit::DisplayTest {
 protected:
  void SetUp() override {
    DisplayTest::SetUp();
    // A skip in the base SetUp returns only from that function, so it has to be checked again here
    // before anything is built.
    if (IsSkipped()) return;
    if (quarl::testutil::UnderEmulator()) GTEST_SKIP() << "the quarl executable: native only";
    dir_ = std::make_unique<database::testing::TempDir>();
    db_ = std::make_shared<database::AppDatabase>(loop(), dir_->File("quarl_database.sqlite"));
    provider_ = std::make_unique<database_provider::DatabaseProvider>(loop(), db_);
    outbounds_ = std::make_unique<outbound_repo::OutboundRepo>(*provider_, ids_);
    store_ = pref_helper::PreferenceStore::InMemory();
    prefs_ = std::make_unique<pref_helper::PrefHelperExtension>(*store_);
    prefs_->setInboundMode(tm::InboundMode::tun);
    builder_.config = controller::testing::ConfigWithInbounds(10801, 10800);
    commands_.Exit("resolvectl", 0);
    platform_ = std::make_unique<controller::testing::FakePlatform>(loop());
    controller::ControllerDeps deps{loop(),
                                    *platform_,
                                    builder_,
                                    *prefs_,
                                    notices_,
                                    dialogs_,
                                    proxy_,
                                    commands_,
                                    pool_,
                                    dir_->File("grpc.sock"),
                                    dir_->File("config")};
    deps.is_rpm = [] { return false; };
    deps.is_admin = [] { return true; };
    // The stub finishes without suspending and writes no geo files, so start() does not depend on
    // them.
    deps.write_static_geo = []() -> Task<Error> { co_return Error(); };
    // The controller gets the same database object that provider_ and outbounds_ work on, so a
    // node inserted by the test is visible to it.
    deps.database = [this] { return db_.get(); };
    controller_ = std::make_unique<controller::QuarlController>(std::move(deps));
  }
  // Runs after a skipped SetUp too, when both pointers are still null and the resets do nothing.
  // The controller goes before the core, so it is never left reading from a process that has
  // ended, and the base comes last because loop() is inherited.
  void TearDown() override {
    controller_.reset();
    core_.reset();
    DisplayTest::TearDown();
  }
  // The core with two direct handlers, one named by the stored node's id, and the selector
  // "Streaming" that may use only that one.
  void StartCore(int64_t node) {
    // The core knows the node only by its decimal row id: row 42 becomes the tag "42". That number
    // is what leads back from the core's report to the stored row.
    const std::string tag = std::to_string(node);
    // A bare key and value without outer braces, so it can be spliced into both handler objects
    // below.
    const std::string freedom =
        R"("protocol": {"@type": "type.googleapis.com/kivo.proxy.freedom.FreedomConfig"})";
    std::ofstream conf(dir_->File("quarl.json"));
    conf << "{\n  \"log\": {\"logLevel\": \"DEBUG\", \"consoleWriter\": true},\n"
         << "  \"outbound\": {\"handlers\": [\n"
         << "    {\"outbound\": {\"tag\": \"direct\", " << freedom << "}},\n"
         << "    {\"outbound\": {\"tag\": \"" << tag << "\", " << freedom << "}}\n  ]},\n"
         << "  \"selectors\": {\"selectors\": [{\"tag\": \"Streaming\", \"selectFromOm\": true, "
         << "\"filter\": {\"tags\": [\"" << tag << "\"]}}]},\n"
         << "  \"grpc\": {\"address\": \"" << dir_->File("grpc.sock") << "\"},\n"
         << "  \"grpcService\": {}\n}\n";
    // Closing flushes the buffered text; the process started next must find the whole file.
    conf.close();
    core_ = std::make_unique<quarl::testutil::Process>(
        std::vector<std::string>{QUARL_BINARY, "run", "--config", dir_->File("quarl.json")},
        dir_->File("quarl.log"));
    // A failed ASSERT in a helper returns only from the helper, which is why the test checks
    // HasFatalFailure() after StartCore and Connect.
    ASSERT_TRUE(core_->Ok());
    ASSERT_TRUE(
        quarl::testutil::Eventually([&] { return fs::exists(dir_->File("grpc.sock")); }, 20000ms))
        << Slurp(dir_->File("quarl.log"));
  }
  void Connect() {
    // Empty means start() is still running; once filled, it holds the result, which may itself be
    // an error.
    std::optional<Error> err;
    // The lambda captures nothing and takes pointers as parameters, because a coroutine copies its
    // parameters into its frame but reaches captures through the lambda object.
    auto start = [](controller::QuarlController* c, std::optional<Error>* out) -> Task<void> {
      out->emplace(co_await c->start());
    };
    runtime::Spawn(loop(), life_.Ref(), start(controller_.get(), &err));
    ASSERT_TRUE(loop().RunUntil([&] { return err.has_value(); }));
    ASSERT_FALSE(*err) << err->Message();
  }
  // Work in GTK can queue work on the loop and the reverse, so the two are drained in turn; the
  // last pass lets GTK handle what the final loop round queued.
  void Pump() {
    for (int i = 0; i < 4; ++i) {
      testkit::PumpToIdle();
      loop().RunUntilIdle();
    }
    testkit::PumpToIdle();
  }

  std::unique_ptr<database::testing::TempDir> dir_;
  std::shared_ptr<database::AppDatabase> db_;
  std::unique_ptr<database_provider::DatabaseProvider> provider_;
  common::SnowflakeId ids_{5};
  std::unique_ptr<outbound_repo::OutboundRepo> outbounds_;
  std::unique_ptr<pref_helper::PreferenceStore> store_;
  std::unique_ptr<pref_helper::PrefHelperExtension> prefs_;
  controller::testing::FakeConfigBuilder builder_;
  common::RootNotices notices_;
  std::unique_ptr<controller::testing::FakePlatform> platform_;
  controller::testing::FakeDialogs dialogs_;
  controller::testing::FakeSystemProxy proxy_;
  controller::testing::FakeCommands commands_;
  runtime::BlockingPool pool_{1, "selector-in-use"};
  std::unique_ptr<controller::QuarlController> controller_;
  std::unique_ptr<quarl::testutil::Process> core_;
  runtime::Lifetime life_;
};

TEST_F(SelectorInUseTest, TheDialogListsTheNodeTheRunningCoreUses) {
  if (IsSkipped()) return;
  // Only the row's id is passed on to the core. The name "Tokyo" and the address stay in the
  // database, so seeing "Tokyo" in the view proves the lookup by id.
  auto nodes = database::testing::Await(loop(), outbounds_->insertHandlersWithGroup({[] {
    kivo::outbound::HandlerConfig c;
    c.mutable_outbound()->set_tag("Tokyo");
    c.mutable_outbound()->set_address("h.example");
    return c;
  }()}));
  ASSERT_TRUE(nodes.has_value());
  StartCore(nodes->front().id);
  if (HasFatalFailure()) return;
  Connect();
  if (HasFatalFailure()) return;
  // The name must equal the selector's tag written by StartCore.
  selector::SelectorBeingUsedCubit cubit(loop(), *outbounds_, "Streaming", *controller_);
  Gtk::Window& window = Window(600, 400);
  SelectorBeingUsedView view(cubit, testkit::En(), "selector-in-use");
  window.add(view);
  Show(window);
  // The stream opens with each selector's choice; the stored node's name stands for its tag.
  ASSERT_TRUE(loop().RunUntil([&] {
    // GTK's own queue is drained on every check, since the condition is evaluated while the loop
    // is being run.
    testkit::PumpToIdle();
    // Exact equality: an empty list keeps waiting, and a raw id or an extra "direct" entry would
    // never match.
    return cubit.State().names == std::vector<std::string>{"Tokyo"};
  })) << Slurp(dir_->File("quarl.log"));
  Pump();
  auto& chip = testkit::Get<Gtk::Button>(window, "selector-in-use");
  EXPECT_TRUE(chip.is_visible());
  EXPECT_EQ(chip.get_tooltip_text(), "Tokyo");
  testkit::Click(chip);
  Pump();
  auto& dialog = testkit::Get<Gtk::Dialog>("handlers-in-use");
  EXPECT_EQ(dialog.get_title(), "Handlers in use");
  // Every label under the list is collected, so a second row or a stray caption would fail the
  // comparison as well.
  std::vector<std::string> lines;
  for (Gtk::Widget* w : testkit::Descendants(testkit::Get(dialog, "handlers-in-use-list"))) {
    if (auto* l = dynamic_cast<Gtk::Label*>(w)) lines.push_back(l->get_text());
  }
  EXPECT_EQ(lines, std::vector<std::string>{"Tokyo"});
  testkit::Click(dialog, "handlers-in-use-close");
  Pump();
  EXPECT_FALSE(dialog.is_visible());
  // Closed while the controller it was built on still exists; TearDown destroys that controller
  // after the test body.
  cubit.Close();
}

}  // namespace
}  // namespace corvane::selector_widget
