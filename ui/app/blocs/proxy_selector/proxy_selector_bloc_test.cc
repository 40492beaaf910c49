// The routing-mode and proxy-selection holder over a real database file, the real controller and a
// recording stand-in for the core's control service: what each change stores, what reaches a
// connected core and only when the mode in force names "代理", and what a failure leaves.

#include "ui/app/blocs/proxy_selector/proxy_selector_bloc.h"

#include "ui/app/controller/testing/controller_fakes.h"
#include "ui/common/snowflake_id.h"
#include "ui/data/database/testing.h"
#include "ui/data/database_provider/database_provider.h"
#include "ui/runtime/fake_loop.h"
#include "ui/runtime/grpc_bridge/testing/fake_grpc_service.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace corvane::proxy_selector {
namespace {

namespace gs = kivo::grpcservice;
using controller::QuarlController;
using database::CustomRouteMode;
using database::testing::TempDir;
using quarl::Error;
using runtime::Task;
using Single = ProxySelectorManualNodeSelectionMode;

// The configuration side as the real assembly answers it: the selectors named by the rules of the
// stored mode in force, read from the database at each ask.
class ModeConfigBuilder final : public controller::ConfigBuilder {
 public:
  // Both references belong to the fixture, which declares the builder after them. config_ is the
  // part that is the same whatever mode is in force.
  ModeConfigBuilder(repo::DbHelper& db, pref_helper::PrefHelperExtension& prefs)
      : db_(db), prefs_(prefs) {
    config_ = controller::testing::ConfigWithInbounds(10801, 10800);
  }
  Task<quarl::Result<kivo::TmConfig>> getAndOrStoreConfig() override {
    // Only this method looks at `failure`, so currentModeSelectors() still answers while the
    // building of a configuration fails.
    if (failure) co_return quarl::Err(quarl::errors::New(*failure));
    // A fresh copy each time, so the router of one mode does not linger in the answer after the
    // mode is cleared.
    kivo::TmConfig c = config_;
    std::optional<std::string> name = prefs_.routingMode();
    if (name) {
      auto mode = co_await db_.getCustomRouteMode(*name);
      // A failed read and a missing row are treated alike: the configuration goes out without any
      // mode's rules.
      if (mode && *mode) *c.mutable_router() = (*mode)->routerConfig;
    }
    co_return c;
  }
  Task<quarl::Result<controller::NodeSets>> getNodeSet() override {
    co_return controller::NodeSets{};
  }
  Task<quarl::Result<std::vector<std::string>>> currentModeSelectors() override {
    std::vector<std::string> out;
    std::optional<std::string> name = prefs_.routingMode();
    // No mode in force means no selectors are named, which is an empty list and not an error.
    if (!name) co_return out;
    auto mode = co_await db_.getCustomRouteMode(*name);
    // A failed read is passed on here, unlike in getAndOrStoreConfig().
    if (!mode) co_return quarl::Err(mode.error());
    if (*mode) out = (*mode)->getSelectorTags();
    co_return out;
  }
  // The text of the error to answer with; while it is empty, configurations are built. Tests set
  // it after Connect(), so that the start itself succeeds.
  std::optional<std::string> failure;

 private:
  repo::DbHelper& db_;
  pref_helper::PrefHelperExtension& prefs_;
  kivo::TmConfig config_;
};

// Makes one rule per selector and ends with a rule for "direct" that names none.
// RulesNaming({"代理"}) gives two rules; RulesNaming({}) gives one and so a mode without the proxy
// selector.
kivo::router::RouterConfig RulesNaming(std::vector<std::string> selectors) {
  kivo::router::RouterConfig r;
  for (auto& s : selectors) r.add_rules()->set_selector_tag(s);
  r.add_rules()->set_outbound_tag("direct");
  return r;
}

// SetUp makes the storage and the fake service, while the controller and the holder are made on
// first use, so a test can set preferences before the holder reads them. Resetting bloc_ and
// calling Bloc() again acts as a restart of the holder over the same database, preferences and
// controller.
class ProxySelectorBlocTest : public ::testing::Test {
 protected:
  void SetUp() override {
    db_ = std::make_shared<database::AppDatabase>(loop_, dir_.File("quarl_database.sqlite"));
    provider_ = std::make_unique<database_provider::DatabaseProvider>(loop_, db_);
    repo_ = std::make_unique<repo::DbHelper>(*provider_, ids_);
    store_ = pref_helper::PreferenceStore::InMemory();
    prefs_ = std::make_unique<pref_helper::PrefHelperExtension>(*store_);
    prefs_->setInboundMode(tm::InboundMode::tun);
    fake_ = std::make_unique<grpc_testing::FakeGrpcService>(dir_.File("grpc.sock"));
    ASSERT_TRUE(fake_->Ok());
    builder_ = std::make_unique<ModeConfigBuilder>(*repo_, *prefs_);
    // Notices land in host_.snacks, and the English texts are in place unless a test takes them
    // away.
    notices_.MountMessageArea(&host_);
    notices_.MountNavigator(&host_, &l10n::AppLocalizations::Of(l10n::Language::en));
    commands_.Exit("resolvectl", 0);
    // Modes the tables refer to: one naming the proxy selector, one naming another only.
    with_proxy_ = AddMode("With Proxy", RulesNaming({"代理"}));
    without_proxy_ = AddMode("Direct Only", RulesNaming({"other"}));
  }
  void TearDown() override {
    // The holder refers to the controller, and the controller talks to the service, so they are
    // taken down in that order. The rest follows in reverse order of declaration.
    bloc_.reset();
    controller_.reset();
    fake_.reset();
  }

  CustomRouteMode AddMode(const std::string& name, kivo::router::RouterConfig router) {
    CustomRouteMode m;
    // Ids count up from 1 within a test, so each mode gets its own.
    m.id = ++mode_ids_;
    m.name = name;
    m.routerConfig = std::move(router);
    auto added = Await(repo_->addCustomRouteMode(m));
    EXPECT_TRUE(added.has_value()) << added.error().Message();
    // The stored row is preferred to `m`, so that tests compare with what the database gives back.
    return added ? *added : m;
  }

  QuarlController& Controller() {
    // One controller serves the whole test, so a table of cases has to stop it between cases if
    // the last one left it connected.
    if (!controller_) {
      controller::ControllerDeps deps{loop_,
                                      platform_,
                                      *builder_,
                                      *prefs_,
                                      notices_,
                                      dialogs_,
                                      proxy_,
                                      commands_,
                                      pool_,
                                      dir_.File("grpc.sock"),
                                      dir_.File("config")};
      // These answers are fixed so that the result does not depend on how the machine is set up or
      // who runs the test.
      deps.is_rpm = [] { return false; };
      deps.is_admin = [] { return true; };
      deps.write_static_geo = []() -> Task<Error> { co_return Error(); };
      deps.database = [this] { return db_.get(); };
      controller_ = std::make_unique<QuarlController>(std::move(deps));
    }
    return *controller_;
  }

  // A bloc as the shell makes it: built, then the initial event, which is let finish.
  ProxySelectorBloc& Bloc() {
    if (!bloc_) {
      // The reference stays good until bloc_ is reset; the loops over cases therefore call Bloc()
      // anew each time.
      bloc_ = std::make_unique<ProxySelectorBloc>(
          loop_, ProxySelectorDeps{*repo_, *prefs_, Controller(), notices_});
      // The count includes what the initial event publishes, so tests note it after Bloc() and
      // compare differences.
      emitted_ = 0;
      conn_ = bloc_->Listen([this](const ProxySelectorState&) { ++emitted_; });
      bloc_->Add(QuarlBlocInitialEvent{});
      Settle();
    }
    return *bloc_;
  }

  template <class T>
  T Await(Task<T> task) {
    std::optional<T> out;
    // `wrap` captures nothing and gets the task and the target as parameters, which the coroutine
    // frame keeps. `out` is on this stack, so the loop runs until it is filled.
    auto wrap = [](Task<T> t, std::optional<T>* o) -> Task<void> {
      o->emplace(co_await std::move(t));
    };
    runtime::Spawn(loop_, life_.Ref(), wrap(std::move(task), &out));
    EXPECT_TRUE(loop_.RunUntil([&] { return out.has_value(); }));
    // Work that the finished task left queued runs here, before the caller looks at anything.
    loop_.RunUntilIdle();
    return std::move(*out);
  }

  void Connect() {
    // A failed ASSERT in this helper ends only the helper; the test that called it goes on.
    Error err = Await(Controller().start());
    ASSERT_FALSE(err) << err.Message();
    ASSERT_EQ(Controller().status(), controller::QuarlStatus::connected);
    // Waiting for the stream first and clearing the calls after it means that the calls noted from
    // here on come from the change under test.
    ASSERT_TRUE(fake_->WaitForStreams("Communicate", 1));
    fake_->ClearCalls();
  }
  // Lets the handlers, the database jobs and the control calls finish: the control service
  // answers on its own threads, so this waits for the calls under way to come back.
  void Settle() {
    // The condition is never true, so each round uses its whole 30 ms. Three rounds let an answer
    // that sets off another call be followed too. Checks that nothing was sent rest on this wait.
    for (int i = 0; i < 3; ++i) {
      loop_.RunUntilIdle();
      loop_.RunUntil([] { return false; }, std::chrono::milliseconds(30));
    }
    loop_.RunUntilIdle();
  }
  // Runs the loop until the core has been asked `method`.
  bool CalledOnce(const std::string& method) {
    // True as soon as the method appears at least once, and false if the wait runs out. How often
    // it was called is checked afterwards through UnaryCalls().
    return loop_.RunUntil([&] {
      auto calls = fake_->Calls();
      return std::find(calls.begin(), calls.end(), method) != calls.end();
    });
  }
  std::vector<std::string> UnaryCalls() {
    std::vector<std::string> out;
    for (const auto& m : fake_->Calls()) {
      // The stream belongs to the connection and not to a change, so it is left out. The rest
      // keeps the order of arrival, which the tests compare as a list.
      if (m != "Communicate") out.push_back(m);
    }
    return out;
  }

  // The members below hold on to the loop, so it is declared first and destroyed last.
  runtime::FakeLoop loop_;
  runtime::BlockingPool pool_{1, "proxy-selector-test"};
  TempDir dir_;
  std::shared_ptr<database::AppDatabase> db_;
  std::unique_ptr<database_provider::DatabaseProvider> provider_;
  common::SnowflakeId ids_{3};
  std::unique_ptr<repo::DbHelper> repo_;
  std::unique_ptr<pref_helper::PreferenceStore> store_;
  std::unique_ptr<pref_helper::PrefHelperExtension> prefs_;
  std::unique_ptr<grpc_testing::FakeGrpcService> fake_;
  std::unique_ptr<ModeConfigBuilder> builder_;
  common::RecordingNoticeHost host_;
  common::RootNotices notices_;
  controller::testing::FakePlatform platform_{loop_};
  controller::testing::FakeDialogs dialogs_;
  controller::testing::FakeSystemProxy proxy_;
  controller::testing::FakeCommands commands_;
  std::unique_ptr<QuarlController> controller_;
  std::unique_ptr<ProxySelectorBloc> bloc_;
  sigc::connection conn_;
  int emitted_ = 0;
  int64_t mode_ids_ = 0;
  CustomRouteMode with_proxy_;
  CustomRouteMode without_proxy_;
  // Declared last, so it ends before anything that a task still waiting might use.
  runtime::Lifetime life_;
};

TEST_F(ProxySelectorBlocTest, WithoutPreferencesTheStateHasTheDefaults) {
  // The static function is asked directly: no holder is made and the database is not read.
  const ProxySelectorState s = ProxySelectorBloc::FromPreferences(*prefs_);
  EXPECT_FALSE(s.routeMode);
  // On an optional this means "holds nothing". A known false is checked elsewhere with
  // EXPECT_EQ(..., false); the two are different states.
  EXPECT_FALSE(s.showProxySelector);
  EXPECT_EQ(s.outboundMode, ProxySelectorMode::manual);
  EXPECT_EQ(s.manualNodeSetting.nodeMode, Single::single);
  EXPECT_EQ(s.manualNodeSetting.balanceStrategy, SelectorConfig::MEMORY);
  EXPECT_TRUE(s.manualNodeSetting.landHandlers.empty());
  EXPECT_FALSE(s.autoNodeSetting);
}

TEST_F(ProxySelectorBlocTest, TheStartReadsThePreferencesThenConfirmsTheModeAndLoadsTheSelector) {
  struct Case {
    const char* name;
    std::optional<std::string> stored_mode;
    std::optional<std::string> route_mode;
    std::optional<bool> show;
  };
  const std::vector<Case> cases = {
      {"no mode stored", std::nullopt, std::nullopt, std::nullopt},
      {"a mode naming the proxy selector", "With Proxy", "With Proxy", true},
      {"a mode naming another selector", "Direct Only", "Direct Only", false},
      // The name is kept as stored; whether the selector matters stays unknown.
      {"a name without a row", "Gone", "Gone", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The next Bloc() has to read the preferences set below, and a holder reads them only when it
    // is built.
    bloc_.reset();
    prefs_->setRoutingMode(c.stored_mode);
    // Every value from here on differs from its default, so a preference that was not read would
    // show.
    prefs_->setProxySelectorMode(ProxySelectorMode::auto_);
    prefs_->setProxySelectorManualMode(Single::multiple);
    prefs_->setProxySelectorManualMultipleBalanceStrategy(SelectorConfig::RANDOM);
    // Written as raw text to get past the typed setter: "x" is no number and is dropped, while 7
    // and -3 are kept in their order.
    store_->setStringList("proxySelectorManualLandHandlers", {"7", "x", "-3"});
    const ProxySelectorState& s = Bloc().State();
    EXPECT_EQ(s.routeMode, c.route_mode);
    EXPECT_EQ(s.showProxySelector, c.show);
    EXPECT_EQ(s.outboundMode, ProxySelectorMode::auto_);
    EXPECT_EQ(s.manualNodeSetting.nodeMode, Single::multiple);
    EXPECT_EQ(s.manualNodeSetting.balanceStrategy, SelectorConfig::RANDOM);
    EXPECT_EQ(s.manualNodeSetting.landHandlers, (std::vector<int64_t>{7, -3}));
    // The opening step's built-in row.
    ASSERT_TRUE(s.autoNodeSetting);
    EXPECT_EQ(s.autoNodeSetting->tag(), "代理");
    EXPECT_EQ(s.autoNodeSetting->strategy(), SelectorConfig::LEAST_PING);
    EXPECT_EQ(s.autoNodeSetting->balance_strategy(), SelectorConfig::MEMORY);
  }
}

TEST_F(ProxySelectorBlocTest, AFailedReadAtTheStartKeepsWhatThePreferencesGave) {
  // Both tables read by the initial event go, so both lookups fail. Foreign keys are switched off
  // first so that references between tables cannot hold up the drop.
  auto drop = [](SQLite::Database& c) {
    c.exec(
        "PRAGMA foreign_keys = OFF; DROP TABLE custom_route_modes; DROP TABLE handler_selectors;");
  };
  ASSERT_TRUE(database::testing::Await(loop_, db_->Run(drop)).has_value());
  prefs_->setRoutingMode("With Proxy");
  const ProxySelectorState& s = Bloc().State();
  EXPECT_EQ(s.routeMode, "With Proxy");
  // Holds nothing: a failed lookup does not count as "the mode does not name the selector".
  EXPECT_FALSE(s.showProxySelector);
  EXPECT_FALSE(s.autoNodeSetting);
  // Failures at the start are logged and reported, but not shown to the user.
  EXPECT_TRUE(host_.snacks.empty());
}

using Prefs = pref_helper::PrefHelperExtension;
using StateCheck = std::function<void(const ProxySelectorState&, Prefs&)>;

// The changes of the holder's push table, each from a state where it changes something.
struct Change {
  const char* name;
  // Runs before the holder is built, as a later write to the preferences would not reach its
  // state. It sets the opposite of what the change will choose.
  std::function<void(Prefs&)> before;
  std::function<void(ProxySelectorBloc&)> change;
  // Looks at the state and the preference together, since a change has to reach both.
  StateCheck stored;
  std::vector<std::string> rpcs;  // connected, and the mode in force names "代理"
  bool routing = false;           // sent whatever the mode names
};

// The lambdas copy `mode`, so the returned list does not depend on the argument living on.
std::vector<Change> Changes(const CustomRouteMode& mode) {
  return {
      {"routing mode chosen",
       [](Prefs&) {},
       [mode](ProxySelectorBloc& b) { b.Add(RoutingModeSelectionChangeEvent{mode}); },
       [mode](const ProxySelectorState& s, Prefs& p) {
         EXPECT_EQ(s.routeMode, mode.name);
         EXPECT_EQ(p.routingMode(), mode.name);
       },
       {"ChangeRoutingMode"},
       true},
      {"auto",
       [](Prefs& p) { p.setProxySelectorMode(ProxySelectorMode::manual); },
       [](ProxySelectorBloc& b) { b.Add(ProxySelectorModeChangeEvent{ProxySelectorMode::auto_}); },
       [](const ProxySelectorState& s, Prefs& p) {
         EXPECT_EQ(s.outboundMode, ProxySelectorMode::auto_);
         EXPECT_EQ(p.proxySelectorMode(), ProxySelectorMode::auto_);
       },
       {"ChangeSelector"}},
      {"manual",
       [](Prefs& p) { p.setProxySelectorMode(ProxySelectorMode::auto_); },
       [](ProxySelectorBloc& b) { b.Add(ProxySelectorModeChangeEvent{ProxySelectorMode::manual}); },
       [](const ProxySelectorState& s, Prefs& p) {
         EXPECT_EQ(s.outboundMode, ProxySelectorMode::manual);
         EXPECT_EQ(p.proxySelectorMode(), ProxySelectorMode::manual);
       },
       {"ChangeSelector"}},
      {"multiple nodes",
       [](Prefs& p) { p.setProxySelectorManualMode(Single::single); },
       [](ProxySelectorBloc& b) { b.Add(ManualSelectionModeChangeEvent{Single::multiple}); },
       [](const ProxySelectorState& s, Prefs& p) {
         EXPECT_EQ(s.manualNodeSetting.nodeMode, Single::multiple);
         EXPECT_EQ(p.proxySelectorManualMode(), Single::multiple);
       },
       {"UpdateSelectorBalancer"}},
      {"single node sends nothing",
       [](Prefs& p) { p.setProxySelectorManualMode(Single::multiple); },
       [](ProxySelectorBloc& b) { b.Add(ManualSelectionModeChangeEvent{Single::single}); },
       [](const ProxySelectorState& s, Prefs& p) {
         // The state and the preference change although rpcs is empty: the handler returns after
         // storing.
         EXPECT_EQ(s.manualNodeSetting.nodeMode, Single::single);
         EXPECT_EQ(p.proxySelectorManualMode(), Single::single);
       },
       {}},
      {"balance strategy",
       [](Prefs&) {},
       [](ProxySelectorBloc& b) {
         // MEMORY is the default, so RANDOM is the choice that shows a change.
         b.Add(ManualNodeBalanceStrategyChangeEvent{SelectorConfig::RANDOM});
       },
       [](const ProxySelectorState& s, Prefs& p) {
         EXPECT_EQ(s.manualNodeSetting.balanceStrategy, SelectorConfig::RANDOM);
         EXPECT_EQ(p.proxySelectorManualMultipleBalanceStrategy(), SelectorConfig::RANDOM);
       },
       {"UpdateSelectorBalancer"}},
      {"landing nodes",
       [](Prefs&) {},
       [](ProxySelectorBloc& b) {
         // Given out of numeric order, to show that the list is kept as chosen and not sorted.
         b.Add(ManualModeLandHandlersChangeEvent{{12, 5}});
       },
       [](const ProxySelectorState& s, Prefs& p) {
         EXPECT_EQ(s.manualNodeSetting.landHandlers, (std::vector<int64_t>{12, 5}));
         EXPECT_EQ(p.proxySelectorManualLandHandlers(), (std::vector<int64_t>{12, 5}));
       },
       {"ChangeSelector"}},
  };
}

// Stored always; sent only while connected, and a selector change only while the mode in force
// names "代理".
TEST_F(ProxySelectorBlocTest, EachChangeIsStoredAndSentOnlyWhenItMatters) {
  // Each world runs the full table, so every change is tried disconnected, connected with a mode
  // that names the proxy selector, and connected with one that does not.
  struct World {
    const char* name;
    bool connected;
    const CustomRouteMode* mode;
  };
  const std::vector<World> worlds = {{"disconnected", false, &with_proxy_},
                                     {"connected, mode names the proxy", true, &with_proxy_},
                                     {"connected, mode names another", true, &without_proxy_}};
  for (const auto& w : worlds) {
    // The routing change chooses the mode that is not in force; choosing the same one would leave
    // the state as it was.
    for (const auto& c : Changes(w.mode == &with_proxy_ ? without_proxy_ : with_proxy_)) {
      SCOPED_TRACE(std::string(w.name) + ": " + c.name);
      bloc_.reset();
      // Stopping comes first, as the one controller is still connected from the case before. Its
      // stop is then wiped from the count below.
      if (Controller().status() == controller::QuarlStatus::connected) {
        ASSERT_FALSE(Await(Controller().stop()));
      }
      platform_.stops = 0;
      // The mode and the case's own preference have to be stored before Bloc() builds the holder
      // from them.
      prefs_->setRoutingMode(w.mode->name);
      c.before(*prefs_);
      Bloc();
      if (w.connected) Connect();
      fake_->ClearCalls();
      std::vector<std::string> expected;
      // A selector change is expected only in the second world, a routing change in the second and
      // third. "auto" gives {"ChangeSelector"} with with_proxy_ in force and an empty list with
      // without_proxy_.
      if (w.connected && (c.routing || w.mode == &with_proxy_)) expected = c.rpcs;
      c.change(Bloc());
      // An expected call is waited for by name, as the service answers on its own threads.
      // Settle() then gives calls that should not come the time to show up.
      if (!expected.empty()) EXPECT_TRUE(CalledOnce(expected.back()));
      Settle();
      c.stored(Bloc().State(), *prefs_);
      EXPECT_EQ(UnaryCalls(), expected);
      EXPECT_TRUE(host_.snacks.empty());
      EXPECT_EQ(platform_.stops, 0) << "a change that works never stops the core";
    }
  }
}

TEST_F(ProxySelectorBlocTest, TheRequestsCarryTheChangeForTheProxySelector) {
  prefs_->setRoutingMode("With Proxy");
  Bloc();
  Connect();

  Bloc().Add(ManualSelectionModeChangeEvent{Single::multiple});
  Settle();
  auto balancers = fake_->Requests<gs::UpdateSelectorBalancerRequest>("UpdateSelectorBalancer");
  // The mode was stored as single before, so choosing multiple sends the strategy once, with the
  // selector's tag.
  ASSERT_EQ(balancers.size(), 1u);
  EXPECT_EQ(balancers[0].tag(), "代理");
  EXPECT_EQ(balancers[0].balance_strategy(), SelectorConfig::MEMORY) << "the default";

  Bloc().Add(ManualModeLandHandlersChangeEvent{{41, 42}});
  Settle();
  auto changes = fake_->Requests<gs::ChangeSelectorRequest>("ChangeSelector");
  // Exactly one: the change to multiple before it went out as UpdateSelectorBalancer and added
  // none of these.
  ASSERT_EQ(changes.size(), 1u);
  ASSERT_EQ(changes[0].selectors_to_add_size(), 1);
  const SelectorConfig manual = changes[0].selectors_to_add(0);
  EXPECT_EQ(manual.tag(), "代理");
  // A repeated protobuf field has no comparison with a vector, so it is copied into one; the order
  // counts.
  EXPECT_EQ(std::vector<int64_t>(manual.land_handlers().begin(), manual.land_handlers().end()),
            (std::vector<int64_t>{41, 42}));
  EXPECT_EQ(manual.balance_strategy(), SelectorConfig::MEMORY) << "multiple: the stored one";
  EXPECT_TRUE(manual.filter().selected());
  EXPECT_EQ(manual.strategy(), SelectorConfig::ALL);

  fake_->ClearCalls();
  Bloc().Add(RoutingModeSelectionChangeEvent{without_proxy_});
  Settle();
  auto modes = fake_->Requests<gs::ChangeRoutingModeRequest>("ChangeRoutingMode");
  ASSERT_EQ(modes.size(), 1u);
  // Compared as bytes because messages have no operator==. The rules are those of the newly chosen
  // mode, which the builder finds through the preference, so it was written before the push.
  EXPECT_EQ(modes[0].router_config().SerializeAsString(),
            without_proxy_.routerConfig.SerializeAsString());
}

// The core refuses each push: the change stays in the state and its preference, the controller
// has stopped the core, and the user reads the error's own text (a routing mode: the fixed one).
TEST_F(ProxySelectorBlocTest, AFailedPushKeepsStateAndPreferenceAndShowsItsText) {
  for (const auto& c : Changes(without_proxy_)) {
    // The change to a single node sends nothing, so there is no push that could fail.
    if (c.rpcs.empty()) continue;
    SCOPED_TRACE(c.name);
    bloc_.reset();
    if (Controller().status() == controller::QuarlStatus::connected) {
      ASSERT_FALSE(Await(Controller().stop()));
    }
    platform_.stops = 0;
    host_.snacks.clear();
    // The routing case leaves the builder failing; this has to be cleared before the next start
    // needs a configuration.
    builder_->failure.reset();
    prefs_->setRoutingMode(with_proxy_.name);
    c.before(*prefs_);
    Bloc();
    Connect();
    if (c.routing) {
      // The change is sent without waiting for the answer; what fails in the holder's hands is
      // the build of the configuration.
      builder_->failure = "no such set";
    } else {
      // Set after Connect(), so that only the push under test is refused.
      fake_->Fail(c.rpcs.front(), grpc::Status(grpc::StatusCode::INTERNAL, "refused"));
    }
    c.change(Bloc());
    EXPECT_TRUE(loop_.RunUntil([&] { return !host_.snacks.empty(); }));
    Settle();
    // The same check as for a push that works: a refusal takes nothing back.
    c.stored(Bloc().State(), *prefs_);
    ASSERT_EQ(host_.snacks.size(), 1u);
    // A selector push shows the error as it is, the status code's name and then its message. A
    // routing change shows its fixed text and keeps "no such set" for the log.
    EXPECT_EQ(host_.snacks[0].message,
              c.routing ? "Failed to change routing mode" : "INTERNAL: refused");
    // Waited for separately, as the stop may come after the notice.
    EXPECT_TRUE(loop_.RunUntil([&] { return platform_.stops == 1; }));
  }
}

TEST_F(ProxySelectorBlocTest, ARoutingModeFailureShowsNothingBeforeTheNavigatorHasTexts) {
  // Takes away the texts that SetUp put in place, so rootLocalizations() gives null.
  notices_.MountNavigator(nullptr, nullptr);
  Bloc();
  Connect();
  builder_->failure = "no such set";
  Bloc().Add(RoutingModeSelectionChangeEvent{with_proxy_});
  Settle();
  // The choice holds even though its failure could not be shown.
  EXPECT_EQ(Bloc().State().routeMode, "With Proxy");
  EXPECT_TRUE(host_.snacks.empty());
}

TEST_F(ProxySelectorBlocTest, AutoBeforeTheSelectorIsLoadedShowsWhyAndSendsNothing) {
  // The row is gone, so the start loads nothing.
  auto drop = [](SQLite::Database& c) { c.exec("DELETE FROM handler_selectors"); };
  ASSERT_TRUE(database::testing::Await(loop_, db_->Run(drop)).has_value());
  // With this mode in force and the core connected, a selector push would go out. The empty list
  // of calls below is therefore due to the missing settings alone.
  prefs_->setRoutingMode(with_proxy_.name);
  Bloc();
  ASSERT_FALSE(Bloc().State().autoNodeSetting);
  Connect();
  Bloc().Add(ProxySelectorModeChangeEvent{ProxySelectorMode::auto_});
  Settle();
  EXPECT_EQ(Bloc().State().outboundMode, ProxySelectorMode::auto_);
  EXPECT_EQ(prefs_->proxySelectorMode(), ProxySelectorMode::auto_);
  EXPECT_TRUE(UnaryCalls().empty());
  ASSERT_EQ(host_.snacks.size(), 1u);
  // The notice comes from the English texts; the fallback in the holder reads the same.
  EXPECT_EQ(host_.snacks[0].message, "The settings of the Proxy selector are not loaded yet");
}

TEST_F(ProxySelectorBlocTest, EditsAndDeletionsOfModesMatterOnlyForTheModeInForce) {
  struct Case {
    const char* name;
    bool current;
    bool del;
    // The calls expected at the core; `stops` counts how often the platform was told to stop.
    std::vector<std::string> rpcs;
    int stops;
  };
  const std::vector<Case> cases = {
      {"edit of the mode in force", true, false, {"ChangeRoutingMode"}, 0},
      {"edit of another mode", false, false, {}, 0},
      {"deletion of the mode in force", true, true, {}, 1},
      {"deletion of another mode", false, true, {}, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    bloc_.reset();
    if (Controller().status() == controller::QuarlStatus::connected) {
      ASSERT_FALSE(Await(Controller().stop()));
    }
    platform_.stops = 0;
    prefs_->setRoutingMode(with_proxy_.name);
    Bloc();
    Connect();
    // Noted after the initial event, so that only what the edit or deletion publishes is counted.
    const int before = emitted_;
    CustomRouteMode edited = c.current ? with_proxy_ : without_proxy_;
    // Only the event's copy is edited, not the stored row. showProxySelector is worked out from
    // that copy, so it turns false without another read of the database.
    edited.routerConfig = RulesNaming({});
    if (c.del) {
      Bloc().Add(CustomRouteModeDeleteEvent{edited});
    } else {
      Bloc().Add(CustomRouteModeChangeEvent{edited});
    }
    Settle();
    EXPECT_EQ(UnaryCalls(), c.rpcs);
    EXPECT_EQ(platform_.stops, c.stops);
    const ProxySelectorState& s = Bloc().State();
    if (c.current && c.del) {
      EXPECT_FALSE(s.routeMode);
      // A known false and not an empty value: with no mode in force, the proxy selector surely
      // does not matter.
      EXPECT_EQ(s.showProxySelector, false);
      EXPECT_FALSE(prefs_->routingMode());
      // Deleting the mode in force leaves nothing to route by, so the holder stops the core
      // itself.
      EXPECT_EQ(Controller().status(), controller::QuarlStatus::disconnected);
    } else if (c.current) {
      // The edited row no longer names the proxy selector.
      EXPECT_EQ(s.routeMode, "With Proxy");
      EXPECT_EQ(s.showProxySelector, false);
    } else {
      EXPECT_EQ(s.routeMode, "With Proxy");
      EXPECT_EQ(s.showProxySelector, true);
      // The handler returns before it emits, so not even an equal state is offered.
      EXPECT_EQ(emitted_, before) << "nothing changes";
    }
  }
}

TEST_F(ProxySelectorBlocTest, DeletingTheModeInForceWhileDisconnectedStopsNothing) {
  prefs_->setRoutingMode(with_proxy_.name);
  // Connect() was not called, so the handler clears state and preference and skips stop().
  Bloc().Add(CustomRouteModeDeleteEvent{with_proxy_});
  Settle();
  EXPECT_FALSE(Bloc().State().routeMode);
  EXPECT_FALSE(prefs_->routingMode());
  EXPECT_EQ(platform_.stops, 0);
}

TEST_F(ProxySelectorBlocTest, EqualStatesAreNotPublished) {
  // Puts with_proxy_ in force before the holder is made, so that choosing it again below leads to
  // an equal state.
  prefs_->setRoutingMode(with_proxy_.name);
  Bloc();
  // A copy, because the state it comes from is replaced during the cases.
  const SelectorConfig loaded = *Bloc().State().autoNodeSetting;
  struct Case {
    const char* name;
    std::function<void(ProxySelectorBloc&)> change;
    int published;
  };
  // The cases share one holder and build on each other, so their order matters: the landing nodes
  // go from none to {2, 1} and then to {1, 2}.
  const std::vector<Case> cases = {
      {"the same balance strategy",
       [](ProxySelectorBloc& b) {
         b.Add(ManualNodeBalanceStrategyChangeEvent{SelectorConfig::MEMORY});
       },
       0},
      {"the same landing nodes",
       [](ProxySelectorBloc& b) { b.Add(ManualModeLandHandlersChangeEvent{{}}); }, 0},
      {"the same mode",
       [&](ProxySelectorBloc& b) { b.Add(RoutingModeSelectionChangeEvent{with_proxy_}); }, 0},
      {"an equal configuration",
       [&](ProxySelectorBloc& b) { b.Add(AutoNodeSettingChangedEvent{loaded}); }, 0},
      {"another configuration",
       [&](ProxySelectorBloc& b) {
         SelectorConfig other = loaded;
         // One differing field is enough for the message comparison to call the configurations
         // different.
         other.set_ping_test_interval(9);
         b.Add(AutoNodeSettingChangedEvent{other});
       },
       1},
      {"landing nodes",
       [](ProxySelectorBloc& b) {
         b.Add(ManualModeLandHandlersChangeEvent{{2, 1}});
       },
       1},
      {"the same nodes in another order",
       [](ProxySelectorBloc& b) {
         b.Add(ManualModeLandHandlersChangeEvent{{1, 2}});
       },
       1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const int before = emitted_;
    c.change(Bloc());
    Settle();
    // Each case handles a single event that emits once, so the difference is 0 for an equal state
    // and 1 otherwise.
    EXPECT_EQ(emitted_ - before, c.published);
  }
}

TEST_F(ProxySelectorBlocTest, NewTestParametersAreStoredAndSentInEitherMode) {
  for (ProxySelectorMode mode : {ProxySelectorMode::manual, ProxySelectorMode::auto_}) {
    SCOPED_TRACE(static_cast<int>(mode));
    bloc_.reset();
    if (Controller().status() == controller::QuarlStatus::connected) {
      ASSERT_FALSE(Await(Controller().stop()));
    }
    prefs_->setRoutingMode(with_proxy_.name);
    prefs_->setProxySelectorMode(mode);
    Bloc();
    Connect();
    SelectorConfig edited = *Bloc().State().autoNodeSetting;
    // Differs between the two rounds, so the second edit is not equal to what the first one
    // stored.
    edited.set_ping_test_interval(5 + static_cast<int>(mode));
    // The largest unsigned 32-bit number; it would come back as -1 if it passed through a signed
    // 32-bit field on its way to the database or the core.
    edited.set_speed_test_size(4294967295u);
    Bloc().Add(TestParametersChangeEvent{edited});
    // The push follows the database write, which runs on its own thread: wait for it, then let
    // anything further show itself.
    EXPECT_TRUE(loop_.RunUntil([&] {
      return !fake_->Requests<gs::ChangeSelectorRequest>("ChangeSelector").empty();
    }));
    Settle();
    EXPECT_EQ(Bloc().State().autoNodeSetting->ping_test_interval(), edited.ping_test_interval());
    // Read back from the database and not from the state, which would show the edit even if the
    // write had failed.
    auto stored = Await(repo_->getSelector("代理"));
    ASSERT_TRUE(stored && *stored);
    EXPECT_EQ((*stored)->SerializeAsString(), edited.SerializeAsString());
    auto sent = fake_->Requests<gs::ChangeSelectorRequest>("ChangeSelector");
    // One push in manual mode as well as in auto. Connect() cleared the calls of the round before,
    // so this counts the current round only.
    ASSERT_EQ(sent.size(), 1u);
    ASSERT_EQ(sent[0].selectors_to_add_size(), 1);
    EXPECT_EQ(sent[0].selectors_to_add(0).SerializeAsString(), edited.SerializeAsString());
  }
}

TEST(ProxySelectorStateTest, SingleHandlerAutoMode) {
  // Each manual row has an auto row with the same strategy that gives true, so the mode alone
  // makes the difference.
  struct Case {
    ProxySelectorMode mode;
    std::optional<SelectingStrategy> strategy;  // none: nothing loaded
    bool single;
  };
  const std::vector<Case> cases = {
      {ProxySelectorMode::auto_, std::nullopt, true},
      {ProxySelectorMode::auto_, SelectorConfig::LEAST_PING, true},
      {ProxySelectorMode::auto_, SelectorConfig::MOST_THROUGHPUT, true},
      {ProxySelectorMode::auto_, SelectorConfig::ALL, false},
      {ProxySelectorMode::auto_, SelectorConfig::ALL_OK, false},
      {ProxySelectorMode::auto_, SelectorConfig::TOP_PING, false},
      {ProxySelectorMode::auto_, SelectorConfig::TOP_THROUGHPUT, false},
      {ProxySelectorMode::manual, std::nullopt, false},
      {ProxySelectorMode::manual, SelectorConfig::LEAST_PING, false},
      {ProxySelectorMode::manual, SelectorConfig::MOST_THROUGHPUT, false},
  };
  for (const auto& c : cases) {
    ProxySelectorState s;
    s.outboundMode = c.mode;
    if (c.strategy) {
      // Left empty when the case has no strategy, which stands for a selector that is not loaded
      // yet.
      s.autoNodeSetting.emplace();
      s.autoNodeSetting->set_strategy(*c.strategy);
    }
    EXPECT_EQ(s.isSingleHandlerAutoMode(), c.single)
        << static_cast<int>(c.mode) << " " << (c.strategy ? *c.strategy : -1);
  }
}

TEST(ProxySelectorLabelsTest, TheBuiltInSelectorIsNamedInTheLanguageAndOthersAsTheyAre) {
  SelectorConfig proxy;
  proxy.set_tag("代理");
  SelectorConfig other;
  other.set_tag("Streaming");
  // Without texts the key itself is the label.
  EXPECT_EQ(toLocalString(proxy, nullptr), "代理");
  struct Case {
    l10n::Language language;
    const char* proxy;
  };
  for (const Case& c : {Case{l10n::Language::en, "Proxy"}, Case{l10n::Language::ru, "Прокси"},
                        Case{l10n::Language::zh, "代理"}}) {
    const auto& l = l10n::AppLocalizations::Of(c.language);
    EXPECT_EQ(toLocalString(proxy, &l), c.proxy);
    EXPECT_EQ(localizedSelectorName(l, "代理"), c.proxy);
    EXPECT_EQ(toLocalString(other, &l), "Streaming");
    // "Proxy" is the English label but not the key, so it passes through untouched in all three
    // languages.
    EXPECT_EQ(localizedSelectorName(l, "Proxy"), "Proxy") << "only the key is translated";
  }
  const auto& en = l10n::AppLocalizations::Of(l10n::Language::en);
  EXPECT_EQ(toLocalString(SelectorConfig::RANDOM, en), "Random");
  EXPECT_EQ(toLocalString(SelectorConfig::MEMORY, en), "Memory");
  // A number without a name falls to the default branch; the 9 at the end of the strategies does
  // the same.
  EXPECT_EQ(toLocalString(static_cast<BalanceStrategy>(7), en), "");
  const std::vector<std::pair<SelectingStrategy, const char*>> strategies = {
      {SelectorConfig::ALL, "All"},
      {SelectorConfig::ALL_OK, "Usable"},
      {SelectorConfig::LEAST_PING, "Lowest Latency"},
      {SelectorConfig::MOST_THROUGHPUT, "Speed Highest"},
      {SelectorConfig::TOP_PING, "Low Latency"},
      {SelectorConfig::TOP_THROUGHPUT, "High Speed"},
      {static_cast<SelectingStrategy>(9), ""},
  };
  for (const auto& [s, text] : strategies) EXPECT_EQ(toLocalString(s, en), text);
}

}  // namespace
}  // namespace corvane::proxy_selector
