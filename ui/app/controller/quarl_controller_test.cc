/*
 * Drives `QuarlController` through its public tasks on a fake loop and checks what reaches the
 * world around it. The platform, config builder, dialogs, desktop proxy and command runner are
 * mostly recording fakes, while the control channel is a gRPC service on a socket in a temporary
 * folder. A test sets the fakes up, connects through the fixture, triggers one operation, then
 * compares recorded calls, the published status and the returned `Error`. Time moves when a test
 * advances the loop's clock, so deadlines, retries and slow proxy changes are stepped through by
 * hand. The last tests put real process runners and the real desktop proxy class in place of the
 * fakes.
 */
#include "ui/app/controller/quarl_controller.h"

#include "ui/app/controller/desktop_system_proxy.h"
#include "ui/app/controller/testing/controller_fakes.h"
#include "ui/runtime/fake_loop.h"
#include "ui/runtime/grpc_bridge/testing/fake_grpc_service.h"
#include "ui/utils/static_geo.h"

#include <gtest/gtest.h>

#include <condition_variable>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

namespace corvane::controller {
namespace {

using namespace std::chrono_literals;
namespace gs = kivo::grpcservice;
using quarl::Error;
using runtime::Task;
using testing::ConfigWithInbounds;
using tm::InboundMode;
using tm::TmStatus;

// The controller is built at the first `Controller()` call and not in `SetUp`, so a test can
// change the preferences, fakes and flags first. The fakes outlive a replaced controller and keep
// their counts, which is why table tests clear the counters they compare.
class ControllerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // `mkdtemp` writes the unique suffix over the six X's, so the template has to be a writable
    // array and not a string literal.
    char tmpl[] = "/tmp/quarl-controller-XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
    // The service listens at the very path that `Controller()` hands over as `socket_path`; the
    // two have to stay equal or no call arrives.
    fake_ = std::make_unique<grpc_testing::FakeGrpcService>(dir_ + "/grpc.sock");
    ASSERT_TRUE(fake_->Ok());
    store_ = pref_helper::PreferenceStore::InMemory();
    prefs_ = std::make_unique<pref_helper::PrefHelperExtension>(*store_);
    // Tun mode together with `admin_` being true is the plain case: a start shows no sudo dialog
    // and leaves the desktop's proxy alone.
    prefs_->setInboundMode(InboundMode::tun);
    notices_.MountMessageArea(&host_);
    builder_.config = ConfigWithInbounds(10801, 10800);
    // With the first flush tool succeeding, a start runs exactly one command.
    commands_.Exit("resolvectl", 0);
  }
  // The controller goes before the service it is connected to, and the folder holding the socket
  // and the config goes last.
  void TearDown() override {
    controller_.reset();
    fake_.reset();
    std::filesystem::remove_all(dir_);
  }

  // A table's next row: a new controller over a core that is down, the old one's work done.
  void NextRow() {
    // Dropping the controller first keeps it from reacting to the status change below, which an
    // always-on controller would answer with a start. The fakes' counters are not touched here.
    controller_.reset();
    platform_.Set(TmStatus::disconnected);
    loop_.RunUntilIdle();
  }

  // The reference is good until `controller_` is reset, so tests call this again after `NextRow`
  // and do not keep the result. A test that fills `controller_` itself gets its own controller
  // back from here and from `Connect`.
  QuarlController& Controller() {
    if (!controller_) {
      // The values are matched to `ControllerDeps` by position, ending with `socket_path` and
      // `config_path`; a member inserted earlier in that struct shifts them. The callbacks are set
      // by name below, and `subscription_updater` stays null.
      ControllerDeps deps{loop_,           platform_, builder_,  *prefs_, notices_,
                          dialogs_,        proxy_,    commands_, pool_,   dir_ + "/grpc.sock",
                          dir_ + "/config"};
      // The callbacks read the fixture's fields when they are called, so a test may flip `rpm_`,
      // `admin_` or `db_` after the controller exists.
      deps.is_rpm = [this] { return rpm_; };
      deps.is_admin = [this] { return admin_; };
      // Besides counting, this writes real files into the test's folder, which lets
      // `StartOutcomes` check that they are there.
      deps.write_static_geo = [this]() -> Task<Error> {
        ++static_geo_writes_;
        co_return co_await utils::writeStaticGeoOn(pool_, dir_);
      };
      deps.database = [this] { return db_; };
      controller_ = std::make_unique<QuarlController>(std::move(deps));
    }
    return *controller_;
  }

  // Runs a task to its end from ordinary test code and hands back its result. The loop then runs
  // until idle, so work the task left behind, such as a status delivery, is done before the caller
  // checks anything.
  template <class T>
  T Await(Task<T> task) {
    std::optional<T> out;
    // The lambda captures nothing and takes the task and the target as parameters, because a
    // coroutine copies its parameters into its frame while captures stay in the lambda object.
    auto wrap = [](Task<T> t, std::optional<T>* o) -> Task<void> {
      o->emplace(co_await std::move(t));
    };
    runtime::Spawn(loop_, life_.Ref(), wrap(std::move(task), &out));
    EXPECT_TRUE(loop_.RunUntil([&] { return out.has_value(); }));
    loop_.RunUntilIdle();
    return std::move(*out);
  }
  // The counterpart of `Await` for tasks without a result: a flag takes the place of the stored
  // value.
  void AwaitVoid(Task<void> task) {
    bool done = false;
    auto wrap = [](Task<void> t, bool* d) -> Task<void> {
      co_await std::move(t);
      *d = true;
    };
    runtime::Spawn(loop_, life_.Ref(), wrap(std::move(task), &done));
    EXPECT_TRUE(loop_.RunUntil([&] { return done; }));
    loop_.RunUntilIdle();
  }
  // Brings the core up and proves it. A failed `ASSERT` here leaves this helper and not the
  // calling test, which goes on with its next line.
  void Connect() {
    Error err = Await(Controller().start());
    ASSERT_FALSE(err) << err.Message();
    ASSERT_EQ(Controller().status(), tm::QuarlStatus::connected);
    // The Communicate stream opens on connected.
    ASSERT_TRUE(fake_->WaitForStreams("Communicate", 1));
  }
  // The comparison binds tighter than `+=`, so a matching name adds 1 and another adds 0.
  size_t CallsOf(const std::string& method) {
    size_t n = 0;
    for (const auto& m : fake_->Calls()) n += m == method;
    return n;
  }
  // Leaves out the event stream, which opens by itself on connecting, so that the list can be
  // compared with the calls an operation is expected to make, in their order.
  std::vector<std::string> UnaryCalls() {
    std::vector<std::string> out;
    for (const auto& m : fake_->Calls()) {
      if (m != "Communicate") out.push_back(m);
    }
    return out;
  }

  // Members are destroyed in reverse order, so the loop outlives the platform fake built on it,
  // the controller and the pool.
  runtime::FakeLoop loop_;
  std::string dir_;
  std::unique_ptr<grpc_testing::FakeGrpcService> fake_;
  std::unique_ptr<pref_helper::PreferenceStore> store_;
  std::unique_ptr<pref_helper::PrefHelperExtension> prefs_;
  common::RecordingNoticeHost host_;
  common::RootNotices notices_;
  testing::FakePlatform platform_{loop_};
  testing::FakeConfigBuilder builder_;
  testing::FakeDialogs dialogs_;
  testing::FakeSystemProxy proxy_;
  testing::FakeCommands commands_;
  // Not owned: it points at a database local to a test, which has to drop the controller and clear
  // this before the database goes.
  database::AppDatabase* db_ = nullptr;
  bool rpm_ = false;
  // True means a start needs no password; the sudo tests set it to false.
  bool admin_ = true;
  int static_geo_writes_ = 0;
  std::unique_ptr<QuarlController> controller_;
  runtime::Lifetime life_;
  // Last, so that it goes first: a job the controller left on it (a command of the DNS flush, a
  // write) ends while the fakes it calls are still there.
  runtime::BlockingPool pool_{1, "controller-test"};
};

// Checks the whole sequence of published statuses, not just the last one, so a skipped or doubled
// step fails the comparison. The subject's initial `unknown` is not among the statuses heard.
TEST_F(ControllerTest, AStartPassesThroughTheStatusesToConnected) {
  std::vector<tm::QuarlStatus> seen;
  // Listening begins before the start, otherwise the early statuses would be missed.
  Controller().statusStream().Listen([&](const tm::QuarlStatus& s) { seen.push_back(s); });
  Connect();
  using S = tm::QuarlStatus;
  // The platform's own status first (a new listener of the platform hears its latest change).
  EXPECT_EQ(seen, (std::vector<S>{S::disconnected, S::preparing, S::connecting, S::connected}));
  // One platform start, with the configured path, and no password because `admin_` is true.
  ASSERT_EQ(platform_.starts.size(), 1u);
  EXPECT_EQ(platform_.starts[0].path, dir_ + "/config");
  EXPECT_FALSE(platform_.starts[0].password.has_value());
  EXPECT_EQ(builder_.builds, 1);
  // The DNS cache was flushed by the first tool that worked.
  EXPECT_EQ(commands_.Ran(),
            (std::vector<std::vector<std::string>>{{"resolvectl", "flush-caches"}}));
}

// The refusal comes from the controller: the platform still has one recorded start, and the status
// of the running core is not disturbed.
TEST_F(ControllerTest, ASecondStartWhileTheFirstRunsIsRefused) {
  Connect();
  Error err = Await(Controller().start());
  EXPECT_EQ(err.Message(), "cannot start when not disconnected");
  EXPECT_EQ(platform_.starts.size(), 1u);
  EXPECT_EQ(Controller().status(), tm::QuarlStatus::connected);
}

// Which failures of a start are tried again and what the caller gets. In the first row the
// platform fails once with a geo error, the built-in files are written, and the second start
// works: 2 starts, 1 write, connected. When the second start fails as well, its message is the one
// returned.
TEST_F(ControllerTest, StartOutcomes) {
  struct Case {
    const char* name;
    // Messages for successive platform starts, one used up per start. Once they run out, a start
    // succeeds.
    std::vector<std::string> start_failures;
    bool build_fails;
    std::string error;
    // Failed attempts count too, so a retried start gives 2.
    size_t starts;
    int geo_writes;
    tm::QuarlStatus final_status;
    // Makes the platform report the core's end before `start` returns its failure. The outcome has
    // to match the row without it, whichever of the two arrives first.
    bool end_before_failure = false;
  };
  // The geo rows share the start of their message, "failed to UpdateGeo"; the process-exit rows
  // show that another text brings neither a write nor a second start.
  const std::vector<Case> cases = {
      {"geo retried once after the built-in files",
       {"failed to UpdateGeo: no file"},
       false,
       "",
       2,
       1,
       tm::QuarlStatus::connected},
      {"geo failing twice is passed on",
       {"failed to UpdateGeo: no file", "failed to UpdateGeo: still"},
       false,
       "failed to UpdateGeo: still",
       2,
       1,
       tm::QuarlStatus::disconnected},
      {"another failure reaches the caller unchanged",
       {"Process exited with code 1"},
       false,
       "Process exited with code 1",
       1,
       0,
       tm::QuarlStatus::disconnected},
      {"the core's end delivered before the start's failure",
       {"Process exited with code 1"},
       false,
       "Process exited with code 1",
       1,
       0,
       tm::QuarlStatus::disconnected,
       true},
      {"a failed build never starts the core",
       {},
       true,
       "bad config",
       0,
       0,
       tm::QuarlStatus::disconnected},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The old controller goes before the platform is put back, and the idle run then delivers that
    // change before a new controller is made.
    controller_.reset();
    platform_.starts.clear();
    platform_.Set(TmStatus::disconnected);
    loop_.RunUntilIdle();
    static_geo_writes_ = 0;
    platform_.start_failures.assign(c.start_failures.begin(), c.start_failures.end());
    platform_.end_before_failure = c.end_before_failure;
    // A failure set for a row stays in the builder until it is cleared.
    builder_.failure.reset();
    if (c.build_fails) builder_.failure = MakeConfigException("bad config");
    Error err = Await(Controller().start());
    // An `Error` converts to true when it holds a failure, so a successful start compares as the
    // empty string.
    EXPECT_EQ(err ? err.Message() : "", c.error);
    EXPECT_EQ(platform_.starts.size(), c.starts);
    EXPECT_EQ(static_geo_writes_, c.geo_writes);
    EXPECT_EQ(std::filesystem::exists(dir_ + "/geosite_simplified.dat") &&
                  std::filesystem::exists(dir_ + "/geoip_simplified.dat"),
              c.geo_writes > 0)
        << "the retry starts on the built-in files";
    // The folder is shared by the rows, so files left here would make the next row's existence
    // check true without a write. Removing a file that is not there is no error.
    std::filesystem::remove(dir_ + "/geosite_simplified.dat");
    std::filesystem::remove(dir_ + "/geoip_simplified.dat");
    EXPECT_EQ(Controller().status(), c.final_status);
    // The error keeps its type on the way out, not just its text, so a caller can still tell a bad
    // configuration from a failed process.
    if (c.build_fails) EXPECT_NE(AsConfigException(err), nullptr);
  }
}

// A port can be taken between the build and the core's listen. With dynamic ports the controller
// builds a new configuration and starts once more; the totals run through the test as 2, then 4,
// then 5 starts.
TEST_F(ControllerTest, AStartOnATakenDynamicPortTriesNewPortsOnce) {
  prefs_->setInboundMode(InboundMode::systemProxy);
  prefs_->setDynamicSystemProxyPorts(true);
  const std::string taken = "listen tcp 127.0.0.1:40001: bind: address already in use";
  // One failure is queued and two starts are recorded, with two builds: the retry does not reuse
  // the first configuration, which holds the taken port.
  platform_.start_failures = {taken};
  Connect();
  EXPECT_EQ(platform_.starts.size(), 2u);
  EXPECT_EQ(builder_.builds, 2);
  ASSERT_FALSE(Await(Controller().stop()));
  // Twice taken: the second failure is the start's.
  platform_.start_failures = {taken, taken};
  // Both queued failures are used up, so the count goes from 2 to 4 and there is no third try.
  Error err = Await(Controller().start());
  EXPECT_EQ(err.Message(), taken);
  EXPECT_EQ(platform_.starts.size(), 4u);
  // Fixed ports are the user's choice: no second try.
  prefs_->setDynamicSystemProxyPorts(false);
  // The same error under fixed ports adds a single start, 4 to 5, and is returned. The preference
  // changes between starts of one controller, so it takes effect without building a new one.
  platform_.start_failures = {taken};
  loop_.RunUntilIdle();
  // True here means that the start returned a failure.
  EXPECT_TRUE(Await(Controller().start()));
  EXPECT_EQ(platform_.starts.size(), 5u);
}

// Not being root in tun mode is what brings up the dialog. The test then stops and starts the same
// controller, since the remembered password lives in the controller and goes with it.
TEST_F(ControllerTest, TunModeAsksForTheSudoPasswordAndRemembersItWhenAsked) {
  admin_ = false;
  // The second value is `remember`; without it the password would not be there for the later
  // start.
  dialogs_.sudo_answer = SudoAnswer{"hunter2", true};
  Connect();
  EXPECT_EQ(dialogs_.sudo_shown, 1);
  ASSERT_EQ(platform_.starts.size(), 1u);
  EXPECT_EQ(platform_.starts[0].password.value_or(""), "hunter2");
  EXPECT_TRUE(Controller().hasRememberedPassword());
  ASSERT_FALSE(Await(Controller().stop()));
  // A later start, in system-proxy mode too, goes through the root process without the dialog.
  prefs_->setInboundMode(InboundMode::systemProxy);
  Connect();
  EXPECT_EQ(dialogs_.sudo_shown, 1);
  // Index 1 is the second start. The mode is system proxy by then, yet the remembered password is
  // still passed on, and the dialog count stays at 1.
  EXPECT_EQ(platform_.starts[1].password.value_or(""), "hunter2");
}

// Closing the dialog is not a failure: the start goes on, and the platform gets no password.
TEST_F(ControllerTest, AClosedSudoDialogStartsTheCoreInProcess) {
  admin_ = false;
  dialogs_.sudo_answer.reset();
  Connect();
  EXPECT_EQ(dialogs_.sudo_shown, 1);
  EXPECT_FALSE(platform_.starts[0].password.has_value());
  EXPECT_FALSE(Controller().hasRememberedPassword());
}

// Cancel gives an empty `Error` and a disconnected status, so a caller cannot tell it from success
// by the error alone.
TEST_F(ControllerTest, TheReversePathNoticeIsShownOnceAndCancelEndsTheStartQuietly) {
  rpm_ = true;
  dialogs_.rpm_answer = false;
  Error err = Await(Controller().start());
  EXPECT_FALSE(err);
  EXPECT_EQ(Controller().status(), tm::QuarlStatus::disconnected);
  EXPECT_TRUE(platform_.starts.empty());
  // The preference is cleared even though the answer was "Cancel", which is why the next start
  // does not ask again.
  EXPECT_FALSE(prefs_->showRpmNotice());
  dialogs_.rpm_answer = true;
  Connect();
  // Still 1 after two starts: the second one went through without asking.
  EXPECT_EQ(dialogs_.rpm_shown, 1);
}

// The addresses and ports come from the built configuration, not from the preferences: the builder
// is given 20801 and 20800, and these arrive as the HTTP and the SOCKS port.
TEST_F(ControllerTest, SystemProxyModePointsTheDesktopAtTheInboundsAndStopUndoesIt) {
  prefs_->setInboundMode(InboundMode::systemProxy);
  builder_.config = ConfigWithInbounds(20801, 20800);
  Connect();
  ASSERT_EQ(proxy_.sets.size(), 1u);
  EXPECT_EQ(proxy_.sets[0].http_proxy_address(), "127.0.0.1");
  EXPECT_EQ(proxy_.sets[0].http_proxy_port(), 20801u);
  EXPECT_EQ(proxy_.sets[0].socks_proxy_address(), "127.0.0.1");
  EXPECT_EQ(proxy_.sets[0].socks_proxy_port(), 20800u);
  EXPECT_TRUE(Controller().systemProxySet());
  EXPECT_FALSE(Await(Controller().stop()));
  EXPECT_EQ(proxy_.removes, 1);
  EXPECT_FALSE(Controller().systemProxySet());
  EXPECT_EQ(Controller().status(), tm::QuarlStatus::disconnected);
}

// An empty configuration has no inbound to point the desktop at. By the time this is noticed the
// core is already running, so the failed start also has to bring it down.
TEST_F(ControllerTest, SystemProxyModeWithoutItsInboundsFailsAndStopsTheCore) {
  prefs_->setInboundMode(InboundMode::systemProxy);
  builder_.config = kivo::TmConfig();
  Error err = Await(Controller().start());
  ASSERT_TRUE(err);
  EXPECT_TRUE(proxy_.sets.empty());
  // The start returns its error without waiting for the stop, so the stop has to be waited for
  // here.
  ASSERT_TRUE(loop_.RunUntil([&] { return platform_.stops == 1; }));
  loop_.RunUntilIdle();
  EXPECT_EQ(Controller().status(), tm::QuarlStatus::disconnected);
}

// `stop` itself succeeds, because the core did stop; the failed removal goes to the user as a
// notice. The flag stays true since the desktop is still pointed at the core.
TEST_F(ControllerTest, AFailedRemovalOfTheSystemProxyIsShownAndTheFlagKept) {
  prefs_->setInboundMode(InboundMode::systemProxy);
  Connect();
  proxy_.remove_failure = "gsettings failed";
  EXPECT_FALSE(Await(Controller().stop()));
  ASSERT_EQ(host_.snacks.size(), 1u);
  EXPECT_EQ(
      host_.snacks[0].message,
      "Failed to remove system proxy, please remove it mannually at Settings > System Proxy.");
  EXPECT_TRUE(Controller().systemProxySet());
}

// The ways are tried from the least to the most privileged. A program with no exit code set counts
// as failed here, as the row with an empty list shows: both plain tools run and nothing follows
// without a password.
TEST_F(ControllerTest, TheDnsFlushTriesEachWayInTurn) {
  struct Case {
    const char* name;
    // Program names with the exit code the fake returns for them.
    std::vector<std::pair<std::string, int>> programs;
    std::optional<std::string> password;
    std::vector<std::string> ran;  // first word of each program run (through sudo: sudo's)
  };
  const std::vector<Case> cases = {
      {"resolvectl works", {{"resolvectl", 0}}, std::nullopt, {"resolvectl"}},
      {"resolvectl fails, systemd-resolve works",
       {{"resolvectl", 1}, {"systemd-resolve", 0}},
       std::nullopt,
       {"resolvectl", "systemd-resolve"}},
      {"nothing without a password", {}, std::nullopt, {"resolvectl", "systemd-resolve"}},
      {"with a password, nscd through sudo",
       {{"sudo", 0}},
       "pw",
       {"resolvectl", "systemd-resolve", "sudo", "sudo"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A fresh runner per row, as the fake keeps the commands it has run.
    testing::FakeCommands commands;
    for (const auto& [p, code] : c.programs) commands.Exit(p, code);
    ControllerDeps deps{loop_,           platform_, builder_, *prefs_, notices_,
                        dialogs_,        proxy_,    commands, pool_,   dir_ + "/grpc.sock",
                        dir_ + "/config"};
    // Built directly and not through `Controller()`, to use the row's own runner. The callbacks
    // stay empty, which is enough because no start happens here.
    QuarlController controller(std::move(deps));
    AwaitVoid(controller.flushDnsCache(c.password));
    std::vector<std::string> ran;
    for (const auto& argv : commands.Ran()) ran.push_back(argv[0]);
    // In the last row `sudo` appears twice although the first run exits with 0: that step is two
    // commands, not two alternatives.
    EXPECT_EQ(ran, c.ran);
    if (c.password) {
      // The password reaches sudo on its input only.
      for (const auto& argv : commands.Ran()) {
        // Arguments can be read by other processes of the system, so the password must not appear
        // inside any of them.
        for (const auto& a : argv) EXPECT_EQ(a.find("pw"), std::string::npos);
      }
    }
  }
}

// The live changes, each disconnected, connected, and (for selectors) for a tag of another mode.
TEST_F(ControllerTest, LiveChangesReachOnlyAConnectedCoreAndOnlyForTheModeInForce) {
  using Op = std::function<Task<Error>(QuarlController&)>;
  // Turns an operation without a result into one returning an empty `Error`, so that a single
  // table holds both kinds. The inner lambda is a coroutine that reads its captured `f`, so it has
  // to outlive the task; it does, because it is stored in `cases`.
  auto v = [](std::function<Task<void>(QuarlController&)> f) -> Op {
    return [f](QuarlController& c) -> Task<Error> {
      co_await f(c);
      co_return Error();
    };
  };
  // The two configurations differ in their tag alone, so the mode check is the one thing that can
  // tell them apart.
  kivo::router::SelectorConfig in_mode;
  in_mode.set_tag("proxy-mode-selector");
  kivo::router::SelectorConfig other = in_mode;
  other.set_tag("another-mode");
  struct Case {
    const char* name;
    Op op;
    // The exact calls in their exact order; an empty list means that nothing may be sent even
    // while connected.
    std::vector<std::string> rpcs;  // when connected
    bool selector_of_other_mode = false;
  };
  // Adding or removing handlers sends three calls, the handler notice first and then the replaced
  // domain and IP sets. `selectorRemove` gets a tag that is not among the current mode's selectors
  // and still sends its call, unlike the other selector operations.
  const std::vector<Case> cases = {
      {"notifyHandlerChange",
       [](QuarlController& c) { return c.notifyHandlerChange(); },
       {"NotifyHandlerChange"}},
      {"handlerSelectedChange",
       [](QuarlController& c) { return c.handlerSelectedChange(); },
       {"NotifyHandlerChange"}},
      {"handlerAdded",
       [](QuarlController& c) { return c.handlerAdded(); },
       {"NotifyHandlerChange", "ReplaceGeoDomains", "ReplaceGeoIPs"}},
      {"handlersRemoved",
       [](QuarlController& c) { return c.handlersRemoved(); },
       {"NotifyHandlerChange", "ReplaceGeoDomains", "ReplaceGeoIPs"}},
      {"updateHandlerSpeed",
       v([](QuarlController& c) { return c.updateHandlerSpeed("7", 100); }),
       {"SetOutboundHandlerSpeed"}},
      {"selectorBalancingStrategyChange",
       [](QuarlController& c) {
         return c.selectorBalancingStrategyChange("proxy-mode-selector",
                                                  kivo::router::SelectorConfig::RANDOM);
       },
       {"UpdateSelectorBalancer"}},
      {"selectorBalancingStrategyChange, other mode",
       [](QuarlController& c) {
         return c.selectorBalancingStrategyChange("another-mode",
                                                  kivo::router::SelectorConfig::RANDOM);
       },
       {},
       true},
      {"selectorSelectStrategyOrLandhandlerChange",
       [in_mode](QuarlController& c) {
         return c.selectorSelectStrategyOrLandhandlerChange(in_mode);
       },
       {"ChangeSelector"}},
      {"selectorSelectStrategyOrLandhandlerChange, other mode",
       [other](QuarlController& c) { return c.selectorSelectStrategyOrLandhandlerChange(other); },
       {},
       true},
      {"selectorFilterChange",
       [in_mode](QuarlController& c) { return c.selectorFilterChange(in_mode); },
       {"UpdateSelectorFilter"}},
      {"selectorFilterChange, other mode",
       [other](QuarlController& c) { return c.selectorFilterChange(other); },
       {},
       true},
      {"selectorRemove",
       [](QuarlController& c) { return c.selectorRemove("gone"); },
       {"ChangeSelector"}},
      {"routingModeChange",
       [](QuarlController& c) { return c.routingModeChange(); },
       {"ChangeRoutingMode"}},
      {"resetUserLogging",
       [](QuarlController& c) { return c.resetUserLogging(true, true, false, true); },
       {"ResetUserLogging"}},
      {"setFakeDns", [](QuarlController& c) { return c.setFakeDns(true); }, {"SwitchFakeDns"}},
      {"addGeoDomain",
       v([](QuarlController& c) {
         kivo::common::geo::Domain d;
         d.set_value("example.com");
         return c.addGeoDomain("direct", d);
       }),
       {"AddGeoDomain"}},
      {"removeGeoDomain",
       v([](QuarlController& c) {
         kivo::common::geo::Domain d;
         d.set_value("example.com");
         return c.removeGeoDomain("direct", d);
       }),
       {"RemoveGeoDomain"}},
      {"setSubscriptionAutoUpdate",
       v([](QuarlController& c) { return c.setSubscriptionAutoUpdate(true); }),
       {"SetAutoSubscriptionUpdate"}},
      {"setSubscriptionInterval",
       v([](QuarlController& c) { return c.setSubscriptionInterval(30); }),
       {"SetSubscriptionInterval"}},
      {"onSystemProxyChange, sharing off",
       v([](QuarlController& c) { return c.onSystemProxyChange(); }),
       {"RemoveInbound"}},
  };
  // The builder reports this as the one selector of the mode in force; "another-mode" is therefore
  // turned away.
  builder_.selectors = {"proxy-mode-selector"};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Disconnected: nothing is sent and nothing fails.
    NextRow();
    fake_->ClearCalls();
    // An operation on a core that is down reports success, so callers need no status check of
    // their own.
    EXPECT_FALSE(Await(c.op(Controller())));
    EXPECT_TRUE(UnaryCalls().empty());
    // Connected.
    Connect();
    // Cleared after connecting, so that the list holds the operation's calls and none made while
    // the core came up.
    fake_->ClearCalls();
    Error err = Await(c.op(Controller()));
    EXPECT_FALSE(err) << err.Message();
    if (!c.rpcs.empty()) {
      // Waits for the last call of the row, so that the comparison below does not run before the
      // service has recorded it. With an empty list there is nothing to wait for.
      ASSERT_TRUE(fake_->WaitForCalls(c.rpcs.back(), 1));
    }
    EXPECT_EQ(UnaryCalls(), c.rpcs);
    EXPECT_EQ(platform_.stops, 0) << "a change that works never stops the core";
    EXPECT_FALSE(Await(Controller().stop()));
    // The row's own stop was counted, and the check above expects 0 in the next row.
    platform_.stops = 0;
  }
  // The requests carry the arguments.
  Connect();
  fake_->ClearCalls();
  // Alternating values show up two neighbouring flags that were swapped on the way, which four
  // equal ones would not.
  ASSERT_FALSE(Await(Controller().resetUserLogging(true, false, true, false)));
  auto reset = fake_->Requests<gs::ResetUserLoggingRequest>("ResetUserLogging");
  ASSERT_EQ(reset.size(), 1u);
  EXPECT_TRUE(reset[0].enable());
  EXPECT_FALSE(reset[0].app_id());
  EXPECT_TRUE(reset[0].session_end());
  EXPECT_FALSE(reset[0].realtime_usage());
}

// A live change the core refuses would leave it running on settings that differ from the user's,
// so the controller stops it. The table separates who hears of it: the selector operations return
// the error, while `addGeoDomain` returns nothing and shows a notice.
TEST_F(ControllerTest, FailedSelectorAndGeoChangesStopTheCore) {
  struct Case {
    const char* name;
    const char* method;
    std::function<Task<Error>(QuarlController&)> op;
    bool error_passed_on;
  };
  kivo::router::SelectorConfig sel;
  sel.set_tag("s");
  const std::vector<Case> cases = {
      {"ChangeSelector", "ChangeSelector",
       [sel](QuarlController& c) { return c.selectorSelectStrategyOrLandhandlerChange(sel); },
       true},
      {"UpdateSelectorFilter", "UpdateSelectorFilter",
       [sel](QuarlController& c) { return c.selectorFilterChange(sel); }, true},
      {"AddGeoDomain", "AddGeoDomain",
       [](QuarlController& c) -> Task<Error> {
         co_await c.addGeoDomain("direct", kivo::common::geo::Domain());
         co_return Error();
       },
       false},
  };
  // The tag has to belong to the mode in force, or the selector calls would be skipped and could
  // not fail.
  builder_.selectors = {"s"};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    NextRow();
    platform_.stops = 0;
    host_.snacks.clear();
    Connect();
    // Set after connecting, so the failure meets the operation under test.
    fake_->Fail(c.method, grpc::Status(grpc::StatusCode::INTERNAL, "refused"));
    Error err = Await(c.op(Controller()));
    EXPECT_EQ(static_cast<bool>(err), c.error_passed_on);
    if (err) {
      // The text is the status code's name, a colon and the service's message.
      EXPECT_EQ(err.Message(), "INTERNAL: refused");
    }
    // The stop runs apart from the operation that caused it and may end after it.
    ASSERT_TRUE(loop_.RunUntil([&] { return platform_.stops == 1; }));
    loop_.RunUntilIdle();
    EXPECT_EQ(Controller().status(), tm::QuarlStatus::disconnected);
    if (!c.error_passed_on) {
      ASSERT_EQ(host_.snacks.size(), 1u);
      EXPECT_EQ(host_.snacks[0].message, "INTERNAL: refused");
    }
  }
}

// Shows that a core that accepts a call and never answers cannot hold the caller for good.
TEST_F(ControllerTest, AStalledCoreFailsTheCallAfterThreeSeconds) {
  Connect();
  fake_->Stall("NotifyHandlerChange");
  std::optional<Error> got;
  auto wrap = [](QuarlController* c, std::optional<Error>* o) -> Task<void> {
    o->emplace(co_await c->notifyHandlerChange());
  };
  // Spawned instead of awaited, because the clock has to be moved while the call is pending.
  runtime::Spawn(loop_, life_.Ref(), wrap(&Controller(), &got));
  // The call must be under way before time moves, or the deadline would not yet be running.
  ASSERT_TRUE(fake_->WaitForCalls("NotifyHandlerChange", 1));
  // 2900 ms is still inside the limit; the next 100 ms make it 3000 and end the call.
  loop_.Advance(2900ms);
  EXPECT_FALSE(got.has_value());
  loop_.Advance(100ms);
  ASSERT_TRUE(loop_.RunUntil([&] { return got.has_value(); }));
  EXPECT_EQ(got->Message(), "DEADLINE_EXCEEDED: no answer from the core in time");
  // Lets the held call go before the fixture takes the service down.
  fake_->Release();
}

// Unlike the live changes, a query has a value to return, so it cannot quietly do nothing and
// answers "not connected".
TEST_F(ControllerTest, QueriesFailWhileDisconnected) {
  auto selected = Await(Controller().selectedHandlers());
  ASSERT_FALSE(selected.has_value());
  EXPECT_EQ(selected.error().Message(), "not connected");
  auto rtt = Await(Controller().rttTest("127.0.0.1", 80));
  ASSERT_FALSE(rtt.has_value());
  EXPECT_EQ(rtt.error().Message(), "not connected");
  Connect();
  // The response wraps a list of strings per selector tag; the controller unpacks it into a plain
  // map of vectors. The non-ASCII tag has to come through unchanged.
  gs::SelectedHandlersResponse r;
  (*r.mutable_selected_handlers())["代理"].add_strings("12");
  fake_->SetSelectedHandlers(r);
  auto map = Await(Controller().selectedHandlers());
  ASSERT_TRUE(map.has_value()) << map.error().Message();
  EXPECT_EQ((*map)["代理"], std::vector<std::string>{"12"});
}

// One stream carries both kinds of event, and the controller sends each to its own listener. The
// second half follows the stream's life: a failure while connected leads to a new one, a stop does
// not.
TEST_F(ControllerTest, CommunicateEventsReachTheirListenersAndAFailedStreamReopensAfterASecond) {
  std::vector<int64_t> updated;
  Controller().setHandlerUpdatedListener([&](int64_t id) { updated.push_back(id); });
  std::vector<std::string> used;
  // Nothing is delivered on listening, as no handler has been reported yet; the one entry expected
  // below comes from the pushed message.
  Controller().handlerBeingUsedStream().Listen(
      [&](const gs::HandlerBeingUsed& m) { used.push_back(m.selector()); });
  Connect();
  gs::CommunicateMessage m;
  m.mutable_handler_updated()->set_id(5);
  fake_->Push("Communicate", m);
  gs::CommunicateMessage u;
  u.mutable_handler_being_used()->set_selector("代理");
  u.mutable_handler_being_used()->add_tags("5");
  fake_->Push("Communicate", u);
  ASSERT_TRUE(loop_.RunUntil([&] { return updated.size() == 1 && used.size() == 1; }));
  EXPECT_EQ(updated[0], 5);
  EXPECT_EQ(used[0], "代理");
  fake_->EndStreams("Communicate", grpc::Status(grpc::StatusCode::UNAVAILABLE, "gone"));
  ASSERT_TRUE(fake_->WaitForStreams("Communicate", 0));
  // The condition is never true, so the loop runs for the full 20 ms, long enough for the stream's
  // end to arrive. The retry is still waiting for its second, hence one call so far.
  loop_.RunUntil([] { return false; }, 20ms);
  EXPECT_EQ(CallsOf("Communicate"), 1u);
  loop_.Advance(1s);
  ASSERT_TRUE(fake_->WaitForStreams("Communicate", 1));
  EXPECT_EQ(CallsOf("Communicate"), 2u);
  // Stopping ends the stream and opens no new one.
  EXPECT_FALSE(Await(Controller().stop()));
  ASSERT_TRUE(fake_->WaitForStreams("Communicate", 0));
  // Two seconds are more than the retry's delay, so a timer left over from the stop would have
  // opened a third stream by now.
  loop_.Advance(2s);
  EXPECT_EQ(CallsOf("Communicate"), 2u);
}

// On a core that is down, `restart` succeeds and does nothing; it is not a way to start it. The
// platform's two starts below are the connect and the restart.
TEST_F(ControllerTest, RestartStopsAndStartsAConnectedCoreOnly) {
  EXPECT_FALSE(Await(Controller().restart()));
  EXPECT_TRUE(platform_.starts.empty());
  Connect();
  EXPECT_FALSE(Await(Controller().restart()));
  EXPECT_EQ(platform_.stops, 1);
  EXPECT_EQ(platform_.starts.size(), 2u);
  EXPECT_EQ(Controller().status(), tm::QuarlStatus::connected);
  EXPECT_FALSE(Await(Controller().stopIfConnected()));
  EXPECT_EQ(platform_.stops, 2);
  // The second call finds the core down and leaves the count at 2.
  EXPECT_FALSE(Await(Controller().stopIfConnected()));
  EXPECT_EQ(platform_.stops, 2);
}

// The settings switches rely on this: a switch flipped while a restart runs returns at once and
// is applied by one more cycle once the running one has brought the core back, however many come;
// a restart asked for while the core connects waits for it, and a failed cycle never leaves the
// mark behind.
TEST_F(ControllerTest, RestartsAskedForDuringARestartMakeOneMoreCycleWithTheNewestSettings) {
  // The point of the running restart at which the others arrive: `stopping` is while the desktop's
  // proxy is being removed, `finishingStart` is when the core is connected again but the proxy is
  // still being set.
  enum class Window { stopping, finishingStart };
  struct Case {
    const char* name;
    int asks;
    Window window;
    bool stop_fails;
    bool start_fails;
    // Totals for the row. With three asks they are 2 and 2: the running cycle and one more, not
    // one per ask. A failed stop or start is counted as well, so a failing stop gives 1 and 0.
    int stops;
    size_t starts;  // besides the first connect
    bool fails;
  };
  const Case cases[] = {
      {"no ask: one cycle", 0, Window::finishingStart, false, false, 1, 1, false},
      {"an ask while the start still finishes", 1, Window::finishingStart, false, false, 2, 2,
       false},
      {"three asks: still one more cycle", 3, Window::finishingStart, false, false, 2, 2, false},
      {"an ask while the core stops", 1, Window::stopping, false, false, 2, 2, false},
      {"the start fails: no more cycles", 2, Window::stopping, false, true, 1, 1, true},
      {"the stop fails: no more cycles", 2, Window::stopping, true, false, 1, 0, true},
  };
  // Both windows are held open by slow proxy changes, so the test depends on system-proxy mode.
  prefs_->setInboundMode(InboundMode::systemProxy);
  proxy_.loop = &loop_;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    NextRow();
    platform_.stops = 0;
    platform_.starts.clear();
    proxy_.sets.clear();
    proxy_.removes = 0;
    // No delay yet, so that the first connect is not held up.
    proxy_.set_takes = proxy_.remove_takes = runtime::Duration::zero();
    builder_.config = ConfigWithInbounds(10801, 10800);
    // The path serves as a mark: it shows which version of the settings a start was built from.
    builder_.config.set_db_path("before");
    Connect();

    (c.window == Window::stopping ? proxy_.remove_takes : proxy_.set_takes) =
        std::chrono::seconds(1);
    // Queued after the connect, so that the restart meets them.
    if (c.stop_fails) platform_.stop_failures.push_back("cannot stop");
    if (c.start_fails) platform_.start_failures.push_back("cannot start");
    std::optional<Error> first;
    auto run = [](QuarlController* ctl, std::optional<Error>* o) -> Task<void> {
      o->emplace(co_await ctl->restart());
    };
    runtime::Spawn(loop_, life_.Ref(), run(&Controller(), &first));
    if (c.window == Window::stopping) {
      // The removal is recorded when it begins, so at this point it has a second still to run.
      ASSERT_TRUE(loop_.RunUntil([&] { return proxy_.removes == 1; }));
    } else {
      // The core is back and the button offers to disconnect while the desktop is pointed at it.
      ASSERT_TRUE(loop_.RunUntil([&] {
        // The first setting was made by the connect, the second belongs to the restart.
        return proxy_.sets.size() == 2 && Controller().status() == tm::QuarlStatus::connected;
      }));
    }
    builder_.config.set_db_path("after");
    // Sized up front and never grown, because the spawned tasks keep pointers to its elements.
    std::vector<std::optional<Error>> asked(c.asks);
    for (auto& a : asked) runtime::Spawn(loop_, life_.Ref(), run(&Controller(), &a));
    loop_.RunUntilIdle();
    // The later restarts have returned without an error while the first one is still at work.
    ASSERT_FALSE(first.has_value());
    for (const auto& a : asked) {
      ASSERT_TRUE(a.has_value());
      EXPECT_FALSE(*a);
    }

    // The change already under way keeps its one-second wait; a further cycle should not be held
    // for another one.
    proxy_.set_takes = proxy_.remove_takes = runtime::Duration::zero();
    loop_.Advance(std::chrono::seconds(1));
    ASSERT_TRUE(loop_.RunUntil([&] { return first.has_value(); }));
    loop_.RunUntilIdle();
    EXPECT_EQ(static_cast<bool>(*first), c.fails);
    EXPECT_EQ(platform_.stops, c.stops);
    // Takes off the start made by the connect.
    EXPECT_EQ(platform_.starts.size() - 1, c.starts);
    if (c.asks > 0 && !c.fails) {
      // The last start must carry the settings changed during the first cycle, which is the
      // purpose of the extra one.
      EXPECT_EQ(platform_.starts.back().config.db_path(), "after");
      EXPECT_EQ(Controller().status(), tm::QuarlStatus::connected);
    }
    // Nothing is left asked for: the next restart is one cycle.
    if (platform_.state() == TmStatus::connected) {
      // A request left behind would show as two more stops and starts here instead of one. Rows
      // that end with the core down are passed over, since there is nothing to restart.
      const int stops = platform_.stops;
      const size_t starts = platform_.starts.size();
      EXPECT_FALSE(Await(Controller().restart()));
      EXPECT_EQ(platform_.stops, stops + 1);
      EXPECT_EQ(platform_.starts.size(), starts + 1);
    }
  }
}

// The platform is put into `connecting` directly, with no start of the controller, so the test
// decides when and how the connecting ends.
TEST_F(ControllerTest, ARestartDuringConnectingWaitsForTheOutcome) {
  struct Case {
    const char* name;
    TmStatus outcome;
    int stops;
    size_t starts;
  };
  const Case cases[] = {
      {"connected: one cycle with a fresh build", TmStatus::connected, 1, 1},
      {"the connect fails: nothing to restart", TmStatus::disconnected, 0, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    NextRow();
    platform_.stops = 0;
    platform_.starts.clear();
    Controller();
    platform_.Set(TmStatus::connecting);
    loop_.RunUntilIdle();
    ASSERT_EQ(Controller().status(), tm::QuarlStatus::connecting);
    // The builder's count runs on through the rows, so just the difference from here is compared.
    const int builds = builder_.builds;
    std::optional<Error> got;
    auto run = [](QuarlController* ctl, std::optional<Error>* o) -> Task<void> {
      o->emplace(co_await ctl->restart());
    };
    runtime::Spawn(loop_, life_.Ref(), run(&Controller(), &got));
    loop_.RunUntilIdle();
    // The restart is neither refused nor carried out yet: stopping a core that is still connecting
    // would cut the attempt short.
    EXPECT_FALSE(got.has_value());
    EXPECT_EQ(platform_.stops, 0);
    platform_.Set(c.outcome);
    ASSERT_TRUE(loop_.RunUntil([&] { return got.has_value(); }));
    loop_.RunUntilIdle();
    // A connect that failed is not an error of the restart; it ends with nothing done.
    EXPECT_FALSE(*got);
    EXPECT_EQ(platform_.stops, c.stops);
    EXPECT_EQ(platform_.starts.size(), c.starts);
    EXPECT_EQ(builder_.builds - builds, static_cast<int>(c.starts));
  }
}

// While the controller is marked as restarting, further restarts return at once. A mark left set
// by a failed one would make later restarts do nothing, and the full cycle at the end rules that
// out.
TEST_F(ControllerTest, AFailedRestartPassesItsErrorOnAndClearsTheMark) {
  struct Case {
    const char* name;
    bool stop_fails;
    // It is 1 in both rows, because a stop that fails is still recorded as a call.
    int stops_after_failure;
  };
  const Case cases[] = {
      {"the stop fails", true, 1},
      {"the start fails", false, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    NextRow();
    platform_.stops = 0;
    platform_.starts.clear();
    Connect();
    if (c.stop_fails) {
      platform_.stop_failures.push_back("cannot stop");
    } else {
      platform_.start_failures.push_back("cannot start");
    }
    Error err = Await(Controller().restart());
    ASSERT_TRUE(err);
    EXPECT_NE(err.Message().find(c.stop_fails ? "cannot stop" : "cannot start"), std::string::npos)
        << err.Message();
    EXPECT_EQ(platform_.stops, c.stops_after_failure);
    // The core comes up again by other means; the next restart runs a whole cycle.
    if (platform_.state() != TmStatus::connected) {
      platform_.Set(TmStatus::disconnected);
      loop_.RunUntilIdle();
      ASSERT_FALSE(Await(Controller().start()));
    }
    const size_t starts = platform_.starts.size();
    EXPECT_FALSE(Await(Controller().restart()));
    // Exactly one more stop and one more start; a mark left set would add none.
    EXPECT_EQ(platform_.stops, c.stops_after_failure + 1);
    EXPECT_EQ(platform_.starts.size(), starts + 1);
    EXPECT_EQ(Controller().status(), tm::QuarlStatus::connected);
  }
}

// What decides is whether the core is in the path of the system's traffic after the exit. The tun
// core is stopped; in system-proxy mode the desktop's setting is taken back and the core goes on
// running.
TEST_F(ControllerTest, TheExitStopsATunCoreButLeavesASystemProxyCoreRunningWithoutItsProxy) {
  struct Case {
    InboundMode mode;
    int stops;
    int removes;
  };
  for (const Case& c : {Case{InboundMode::tun, 1, 0}, Case{InboundMode::systemProxy, 0, 1}}) {
    // A scoped enum has no output operator, so the trace shows its number.
    SCOPED_TRACE(static_cast<int>(c.mode));
    NextRow();
    platform_.stops = 0;
    proxy_.removes = 0;
    prefs_->setInboundMode(c.mode);
    Connect();
    AwaitVoid(Controller().beforeExitCleanup());
    EXPECT_EQ(platform_.stops, c.stops);
    EXPECT_EQ(proxy_.removes, c.removes);
    EXPECT_FALSE(Controller().systemProxySet());
  }
}

// The exit must not overtake the start: leaving before the proxy is set would find nothing to
// remove, and the desktop would afterwards be pointed at the core with no one left to undo it.
TEST_F(ControllerTest, AnExitDuringAStartTakesBackTheSystemProxyTheStartSets) {
  prefs_->setInboundMode(InboundMode::systemProxy);
  proxy_.loop = &loop_;
  // Keeps the setting pending for a second after it is recorded, which is the gap the exit falls
  // into.
  proxy_.set_takes = std::chrono::seconds(1);
  std::optional<Error> started;
  auto start = [](QuarlController* c, std::optional<Error>* out) -> Task<void> {
    out->emplace(co_await c->start());
  };
  runtime::Spawn(loop_, life_.Ref(), start(&Controller(), &started));
  // The core runs and the desktop is being pointed at it when the user leaves.
  ASSERT_TRUE(loop_.RunUntil([&] { return proxy_.sets.size() == 1; }));
  // The status is already `connected` although `start` has not returned, so the status does not
  // tell that a start is over.
  EXPECT_EQ(Controller().status(), tm::QuarlStatus::connected);
  bool left = false;
  auto leave = [](QuarlController* c, bool* done) -> Task<void> {
    co_await c->beforeExitCleanup();
    *done = true;
  };
  runtime::Spawn(loop_, life_.Ref(), leave(&Controller(), &left));
  loop_.RunUntilIdle();
  // The exit is waiting for the start, and there is nothing to take back yet.
  EXPECT_FALSE(left);
  EXPECT_EQ(proxy_.removes, 0);
  loop_.Advance(std::chrono::seconds(1));
  ASSERT_TRUE(loop_.RunUntil([&] { return left; }));
  ASSERT_TRUE(started.has_value());
  EXPECT_FALSE(*started);
  // Once and not twice, so the start and the exit do not both remove the setting.
  EXPECT_EQ(proxy_.removes, 1);
  EXPECT_FALSE(Controller().systemProxySet());
}

// "Disconnect" while the start still points the desktop at the core: the stop finds no setting to
// take back yet, so the start takes it back once it is made, and the desktop is not left sending
// everything to the closed ports of a stopped core.
TEST_F(ControllerTest, AStopWhileTheStartSetsTheSystemProxyTakesTheSettingBack) {
  prefs_->setInboundMode(InboundMode::systemProxy);
  proxy_.loop = &loop_;
  proxy_.set_takes = std::chrono::seconds(1);
  std::optional<Error> started;
  auto start = [](QuarlController* c, std::optional<Error>* out) -> Task<void> {
    out->emplace(co_await c->start());
  };
  runtime::Spawn(loop_, life_.Ref(), start(&Controller(), &started));
  ASSERT_TRUE(loop_.RunUntil([&] { return proxy_.sets.size() == 1; }));
  ASSERT_EQ(Controller().status(), tm::QuarlStatus::connected);
  // The stop does not wait for the pending setting; it ends with the core down and no removal
  // made.
  EXPECT_FALSE(Await(Controller().stop()));
  EXPECT_EQ(platform_.stops, 1);
  EXPECT_EQ(Controller().status(), tm::QuarlStatus::disconnected);
  EXPECT_EQ(proxy_.removes, 0);
  loop_.Advance(std::chrono::seconds(1));
  ASSERT_TRUE(loop_.RunUntil([&] { return started.has_value(); }));
  loop_.RunUntilIdle();
  EXPECT_FALSE(*started);
  // Made by the start, which saw that a stop had begun in the meantime. It still returns no error,
  // since the user asked for the stop.
  EXPECT_EQ(proxy_.removes, 1);
  EXPECT_FALSE(Controller().systemProxySet());
  // The next start and stop set and take back the setting once each.
  proxy_.set_takes = {};
  Connect();
  EXPECT_TRUE(Controller().systemProxySet());
  EXPECT_FALSE(Await(Controller().stop()));
  EXPECT_EQ(proxy_.sets.size(), 2u);
  // One set and one removal from the interrupted start plus one of each from this round make 2 and
  // 2.
  EXPECT_EQ(proxy_.removes, 2);
}

// The core goes down here without a call to `stop`. With the always-on setting and the wish to be
// connected both in place, the controller starts it by itself, the second of the two starts
// counted.
TEST_F(ControllerTest, AlwaysOnStartsAgainWhenTheCoreGoesDown) {
  Connect();
  store_->setBool("alwaysOn", true);
  prefs_->setConnect(true);
  // The root process ended by itself.
  platform_.Set(TmStatus::disconnected);
  ASSERT_TRUE(loop_.RunUntil([&] { return platform_.starts.size() == 2; }));
  loop_.RunUntilIdle();
  EXPECT_EQ(Controller().status(), tm::QuarlStatus::connected);
}

// Runs against a real database object, whose table notices are sent by hand. An edit leads to a
// new build of the configuration, and its geo part goes to the core in one `UpdateGeo` call.
TEST_F(ControllerTest, AnEditOfARuleSetWhileConnectedSendsOneGeoUpdate) {
  database::AppDatabase db(loop_, dir_ + "/app.db");
  db_ = &db;
  // Disconnected: nothing is watched, nothing sent.
  Controller();
  db.NotifyUpdates({database::TableUpdate{"atomic_domain_sets"}});
  // Gives a wrongly kept watch 50 ms to show itself; the condition is never true.
  loop_.RunUntil([] { return false; }, 50ms);
  EXPECT_TRUE(UnaryCalls().empty());
  // The named set makes the request recognizable as built from the new configuration.
  builder_.config.mutable_geo()->add_atomic_domain_sets()->set_name("direct");
  Connect();
  // Taken after connecting, as the start makes a build of its own.
  const int builds = builder_.builds;
  db.NotifyUpdates({database::TableUpdate{"atomic_domain_sets"}});
  ASSERT_TRUE(loop_.RunUntil([&] { return builder_.builds == builds + 1; }));
  loop_.RunUntilIdle();
  ASSERT_TRUE(fake_->WaitForCalls("UpdateGeo", 1));
  auto sent = fake_->Requests<gs::UpdateGeoRequest>("UpdateGeo");
  ASSERT_EQ(sent.size(), 1u);
  ASSERT_EQ(sent[0].geo().atomic_domain_sets_size(), 1);
  EXPECT_EQ(sent[0].geo().atomic_domain_sets(0).name(), "direct");
  EXPECT_EQ(builder_.builds, builds + 1);
  // A second table from the watched six, to show that the watch goes on after its first notice and
  // is not tied to one table.
  db.NotifyUpdates({database::TableUpdate{"cidrs"}});
  ASSERT_TRUE(loop_.RunUntil([&] { return builder_.builds == builds + 2; }));
  loop_.RunUntilIdle();
  ASSERT_TRUE(fake_->WaitForCalls("UpdateGeo", 2));
  // After a stop the watches are gone.
  EXPECT_FALSE(Await(Controller().stop()));
  // This table is watched while connected, so the silence is due to the stop and not to the
  // table's name.
  db.NotifyUpdates({database::TableUpdate{"great_ip_sets"}});
  loop_.RunUntil([] { return false; }, 50ms);
  EXPECT_EQ(CallsOf("UpdateGeo"), 2u);
  // `db` is local and goes before `TearDown` runs, so the controller, which watches its tables,
  // has to go first.
  controller_.reset();
  db_ = nullptr;
}

// The real programs, as recording stand-ins on PATH.
TEST_F(ControllerTest, TheDnsFlushRunsTheProgramsOnPath) {
  const std::string bin = dir_ + "/bin";
  std::filesystem::create_directories(bin);
  // Writes a small shell script that appends its name and arguments to a log and ends with the
  // given code. Appending keeps the order in which the programs ran.
  auto stand_in = [&](const std::string& name, int code) {
    const std::string path = bin + "/" + name;
    std::ofstream(path) << "#!/bin/sh\necho \"" << name << " $*\" >> " << dir_ << "/ran.log\nexit "
                        << code << "\n";
    // Without the execute permission the runner could not start the script.
    std::filesystem::permissions(path, std::filesystem::perms::owner_all);
  };
  stand_in("resolvectl", 1);
  stand_in("systemd-resolve", 0);
  const char* old_path = std::getenv("PATH");
  // Copied at once, because the pointer from `getenv` may no longer hold after `setenv`.
  const std::string saved = old_path ? old_path : "";
  setenv("PATH", (bin + ":/usr/bin:/bin").c_str(), 1);
  runtime::ProcessRunner runner;
  ControllerDeps deps{loop_,           platform_, builder_, *prefs_, notices_,
                      dialogs_,        proxy_,    runner,   pool_,   dir_ + "/grpc.sock",
                      dir_ + "/config"};
  QuarlController controller(std::move(deps));
  AwaitVoid(controller.flushDnsCache(std::nullopt));
  setenv("PATH", saved.c_str(), 1);
  std::ifstream log(dir_ + "/ran.log");
  std::stringstream ran;
  ran << log.rdbuf();
  // The first tool ends with 1, so the second is tried; it ends with 0 and the flush is over. The
  // log also fixes the arguments, which the two tools spell differently.
  EXPECT_EQ(ran.str(), "resolvectl flush-caches\nsystemd-resolve --flush-caches\n");
}

// The desktop's settings change on a thread of their own, in the order they are asked for: a
// setting asked for while a removal still runs comes after it, and meanwhile the shared blocking
// thread, which the next start's configuration is written on, is free.
TEST_F(ControllerTest, TheDesktopProxyKeepsItsOrderOffTheSharedThread) {
  // Records the commands and holds the one that turns the proxy off until `Release`, so the
  // removal stays unfinished for as long as the test needs. `Run` is called on the proxy's thread
  // and the other two on the test's, hence the mutex.
  class HeldRunner final : public runtime::CommandRunner {
   public:
    quarl::Result<runtime::CommandResult> Run(const std::vector<std::string>& argv,
                                              std::string_view) override {
      std::unique_lock lock(mu);
      // Recorded before the wait, so the test can see that the removal has begun.
      ran.push_back(argv);
      if (argv.size() == 5 && argv[0] == "gsettings" && argv[4] == "none") {
        // The wait gives the mutex up, so `Count` and `Release` can get in meanwhile.
        cv.wait(lock, [this] { return released; });
      }
      runtime::CommandResult r;
      r.exit_code = 0;
      return r;
    }
    size_t Count() {
      std::lock_guard lock(mu);
      return ran.size();
    }
    void Release() {
      std::lock_guard lock(mu);
      released = true;
      cv.notify_all();
    }
    std::mutex mu;
    std::condition_variable cv;
    bool released = false;
    std::vector<std::vector<std::string>> ran;
  };
  // Declared before `desktop`, which holds on to it, and so destroyed after it.
  HeldRunner runner;
  DesktopSystemProxy desktop(runner, dir_);
  std::optional<Error> removed, set;
  auto remove = [](SystemProxy* p, std::optional<Error>* out) -> Task<void> {
    out->emplace(co_await p->removeSystemProxy());
  };
  auto point = [](SystemProxy* p, std::optional<Error>* out) -> Task<void> {
    kivo::sysproxy::SysProxyConfig config;
    config.set_http_proxy_address("127.0.0.1");
    config.set_http_proxy_port(30801);
    config.set_socks_proxy_address("127.0.0.1");
    config.set_socks_proxy_port(30800);
    out->emplace(co_await p->setSystemProxy(std::move(config)));
  };
  runtime::Spawn(loop_, life_.Ref(), remove(&desktop, &removed));
  // The setting must be asked for while the removal is running, so this waits for its first
  // command.
  ASSERT_TRUE(loop_.RunUntil([&] { return runner.Count() > 0; }));
  runtime::Spawn(loop_, life_.Ref(), point(&desktop, &set));
  auto shared = [](runtime::BlockingPool* pool) -> Task<bool> {
    auto job = [] { return true; };
    co_return co_await pool->Run(std::move(job));
  };
  // The shared pool has a single thread. Had the removal been waiting on it, this job could not
  // have finished.
  EXPECT_TRUE(Await(shared(&pool_)));
  EXPECT_FALSE(removed.has_value());
  runner.Release();
  ASSERT_TRUE(loop_.RunUntil([&] { return removed.has_value() && set.has_value(); }));
  EXPECT_FALSE(*removed);
  EXPECT_FALSE(*set);
  // The list is read directly below, without `Count`, so the lock is taken here.
  std::lock_guard lock(runner.mu);
  // Gives the position of the first command setting the mode to the value, or the list's length
  // when there is none. A missing "manual" therefore fails the first check, and a missing "none"
  // the second.
  auto at = [&](const std::string& value) {
    for (size_t i = 0; i < runner.ran.size(); ++i) {
      const auto& a = runner.ran[i];
      if (a.size() == 5 && a[0] == "gsettings" && a[3] == "mode" && a[4] == value) return i;
    }
    return runner.ran.size();
  };
  ASSERT_LT(at("manual"), runner.ran.size());
  EXPECT_LT(at("none"), at("manual"));
}

// System-proxy mode end to end through the desktop proxy, on a private gsettings backend.
TEST_F(ControllerTest, SystemProxyModeSetsAndClearsTheDesktopsSettings) {
  // `grep -qx` succeeds on a whole matching line. On a system without the schema the test is
  // skipped, because `gsettings` could not set anything.
  if (std::system("gsettings list-schemas 2>/dev/null | grep -qx org.gnome.system.proxy") != 0) {
    GTEST_SKIP() << "no proxy schema";
  }
  // With the keyfile backend the settings are kept in a file below `XDG_CONFIG_HOME`, here the
  // test's folder, so the desktop of whoever runs the test is not changed.
  setenv("GSETTINGS_BACKEND", "keyfile", 1);
  setenv("XDG_CONFIG_HOME", dir_.c_str(), 1);
  runtime::ProcessRunner runner;
  DesktopSystemProxy desktop(runner, dir_);
  prefs_->setInboundMode(InboundMode::systemProxy);
  builder_.config = ConfigWithInbounds(30801, 30800);
  ControllerDeps deps{loop_,           platform_, builder_,  *prefs_, notices_,
                      dialogs_,        desktop,   commands_, pool_,   dir_ + "/grpc.sock",
                      dir_ + "/config"};
  deps.is_admin = [] { return true; };
  // Put into the fixture's member, so `Connect` and `Controller()` work on this controller, which
  // has the real desktop proxy in place of the fake.
  controller_ = std::make_unique<QuarlController>(std::move(deps));
  Connect();
  // `gsettings get` prints a string in single quotes and a number bare, with a line break after
  // either; the expected values follow that.
  auto get = [&](const std::string& schema, const std::string& key) {
    auto r = runner.Run({"gsettings", "get", schema, key});
    return r ? r->out : r.error().Message();
  };
  EXPECT_EQ(get("org.gnome.system.proxy", "mode"), "'manual'\n");
  EXPECT_EQ(get("org.gnome.system.proxy.http", "port"), "30801\n");
  EXPECT_EQ(get("org.gnome.system.proxy.socks", "port"), "30800\n");
  EXPECT_FALSE(Await(Controller().stop()));
  EXPECT_EQ(get("org.gnome.system.proxy", "mode"), "'none'\n");
  // The controller refers to `desktop`, a local of this test, and so has to go before it and not
  // in `TearDown`.
  controller_.reset();
  unsetenv("GSETTINGS_BACKEND");
  unsetenv("XDG_CONFIG_HOME");
}

}  // namespace
}  // namespace corvane::controller
