// The preferences of the general, advanced, TUN and sharing settings against the real
// configuration assembly and the real controller over a recording platform: what each change
// stores, which setting of the built configuration it moves, and whether a connected core goes
// through a stop and start for it. Then the advanced holder's own rules.

#include "ui/app/settings/advanced_setting.h"

#include "ui/app/controller/quarl_controller.h"
#include "ui/app/controller/testing/controller_fakes.h"
#include "ui/app/routing/repo/db_helper.h"
#include "ui/app/settings/general_setting.h"
#include "ui/app/settings/proxy_share_setting.h"
#include "ui/app/settings/tun_setting_cubit.h"
#include "ui/common/snowflake_id.h"
#include "ui/data/database/testing.h"
#include "ui/data/database_provider/database_provider.h"
#include "ui/quarl_config/quarl_config_helper.h"
#include "ui/runtime/fake_loop.h"
#include "ui/runtime/grpc_bridge/testing/fake_grpc_service.h"

#include <google/protobuf/util/message_differencer.h>
#include <gtest/gtest.h>

#include <cstdlib>
#include <ctime>
#include <deque>
#include <functional>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

namespace corvane::settings {
namespace {

using quarl::Error;
using quarl::Result;
using runtime::Task;
using tm::InboundMode;

// Answers with empty routing, DNS, selector and node data each time. Two configurations built in
// one case can then differ through the preferences but not through routing.
class TableRouting final : public quarl_config::RoutingAssembly {
 public:
  Task<Result<kivo::dns::DnsConfig>> getDnsConfig() override { co_return kivo::dns::DnsConfig{}; }
  Task<Result<quarl_config::RouterGeo>> getRouterGeoConfig(const kivo::dns::DnsConfig&) override {
    co_return quarl_config::RouterGeo{kivo::router::RouterConfig{}, kivo::geo::GeoConfig{}};
  }
  Task<Result<kivo::router::SelectorsConfig>> getSelectorsConfig(
      const kivo::router::RouterConfig&) override {
    co_return kivo::router::SelectorsConfig{};
  }
  Task<Result<controller::NodeSets>> getNodeSet() override { co_return controller::NodeSets{}; }
  Task<Result<std::vector<std::string>>> currentModeSelectors() override {
    co_return std::vector<std::string>{};
  }
  // No id leads to a handler, so a lookup succeeds with an empty result and not with an error.
  Task<Result<std::optional<kivo::outbound::HandlerConfig>>> handlerById(int64_t) override {
    co_return std::optional<kivo::outbound::HandlerConfig>();
  }
};

// `id -u` and `id -g` for the control socket's owner; every other program succeeds.
class TableCommands final : public runtime::CommandRunner {
 public:
  // Looks only at the arguments: exactly "id -u" prints 1000 and any other form of `id` prints
  // 1001. The values end in a newline, as the real program's output does.
  Result<runtime::CommandResult> Run(const std::vector<std::string>& argv,
                                     std::string_view) override {
    runtime::CommandResult r;
    r.exit_code = 0;
    if (!argv.empty() && argv[0] == "id")
      r.out = argv.size() == 2 && argv[1] == "-u" ? "1000\n" : "1001\n";
    return r;
  }
};

// The fields in which two configurations differ ("dispatcher.sniff",
// "inbound_manager.handlers[2]").
std::vector<std::string> FieldsChanged(const kivo::TmConfig& before, const kivo::TmConfig& after) {
  std::string report;
  google::protobuf::util::MessageDifferencer d;
  // Each difference is reported on a line of its own, such as "modified: dispatcher.sniff: true ->
  // false". The paths are returned in the order of the report, so the expected lists have to
  // follow that order.
  d.ReportDifferencesToString(&report);
  d.Compare(before, after);
  std::vector<std::string> out;
  std::istringstream lines(report);
  for (std::string line; std::getline(lines, line);) {
    size_t kind = line.find(": ");
    if (kind == std::string::npos) continue;
    // Proto3 scalars read as added or deleted when one side holds the default: only the path.
    size_t path = line.find(": ", kind + 2);
    // For "modified: dispatcher.sniff: true -> false", `kind` is 8 and `path` is 26, so 16
    // characters from position 10 are taken: "dispatcher.sniff". When no second separator follows,
    // `npos` as the length takes the rest of the line.
    out.push_back(line.substr(kind + 2, path == std::string::npos ? path : path - kind - 2));
  }
  return out;
}

// One connected world per case: its own folder, loop, control service, store and database.
struct Core {
  // Builds what does not depend on the preferences; `Make` does the rest. The time zone is fixed
  // along with the clock in `Make`, so nothing derived from local time varies with the machine.
  Core() {
    setenv("TZ", "UTC", 1);
    tzset();
    // Listens on the same socket path that `Make` later hands to the controller, so the service is
    // there before the first start.
    fake_ = std::make_unique<grpc_testing::FakeGrpcService>(dir_.File("grpc.sock"));
    EXPECT_TRUE(fake_->Ok());
    // Begins empty, so a key that no one wrote reads as "(none)" in `Stored`.
    store_ = pref_helper::PreferenceStore::InMemory();
    prefs_ = std::make_unique<pref_helper::PrefHelperExtension>(*store_);
    prefs_->setRoutingMode("Default");
    notices_.MountMessageArea(&host_);
    commands_.Exit("resolvectl", 0);
    db_ = std::make_shared<database::AppDatabase>(loop_, dir_.File("quarl_database.sqlite"));
    provider_ = std::make_unique<database_provider::DatabaseProvider>(loop_, db_);
    sets_ = std::make_unique<repo::DbHelper>(*provider_, ids_);
  }
  // Takes users down before what they use: the holder's restart calls the controller, and the
  // controller refers to the helper. All of them go while the loop and the preferences still
  // exist.
  ~Core() {
    advanced_.reset();
    controller_.reset();
    helper_.reset();
    fake_.reset();
  }

  // Kept apart from the constructor so that a case can first set preferences or edit the database.
  // The holder reads its values once, when it is built here, and would not show a preference set
  // later. `Connect`, `BuildNow` and `advanced_` need this call first.
  void Make(InboundMode mode) {
    prefs_->setInboundMode(mode);
    quarl_config::ConfigHelperDeps deps{*prefs_,     routing_, pool_, id_commands_,
                                        dir_.path(), "1.4.2",  {},    {}};
    // Hands out the ports of `free_ports_` in order, 20001 first, and fails once they are used up.
    // Random ports thus become predictable, and a build that asks for too many shows up as an
    // error.
    deps.unused_port = [this]() -> Result<uint16_t> {
      if (free_ports_.empty()) return quarl::Err(quarl::errors::New("no free port"));
      uint16_t p = free_ports_.front();
      free_ports_.pop_front();
      return p;
    };
    // A constant time, so two configurations built one after the other cannot differ by their
    // moment of building.
    deps.now = [] {
      return std::chrono::system_clock::time_point(std::chrono::milliseconds(1740837909123));
    };
    helper_ = std::make_unique<quarl_config::QuarlConfigHelper>(std::move(deps));
    controller::ControllerDeps cd{loop_,
                                  platform_,
                                  *helper_,
                                  *prefs_,
                                  notices_,
                                  dialogs_,
                                  proxy_,
                                  commands_,
                                  pool_,
                                  dir_.File("grpc.sock"),
                                  dir_.File("config")};
    // These questions get fixed answers, so that a start does not depend on the machine the tests
    // run on.
    cd.is_rpm = [] { return false; };
    cd.is_admin = [] { return true; };
    cd.write_static_geo = []() -> Task<Error> { co_return Error(); };
    cd.database = [] { return static_cast<database::AppDatabase*>(nullptr); };
    controller_ = std::make_unique<controller::QuarlController>(std::move(cd));
    AdvancedPorts ports;
    ports.prefs = prefs_.get();
    ports.notices = &notices_;
    ports.sets = sets_.get();
    // Goes through `this` and looks the controller up at the time of the call. It is the real
    // restart, so the cases see its stops and starts on the recording platform.
    ports.restart = [this] { return controller_->restart(); };
    advanced_ = std::make_unique<AdvancedSettingCubit>(loop_, std::move(ports));
  }

  // Drives the loop from the outside until the task has delivered its result, then lets work
  // queued meanwhile finish, so that a case looks at a settled state. The optional lets `T` be a
  // type without a default constructor.
  template <class T>
  T Await(Task<T> task) {
    std::optional<T> out;
    // Gets everything as parameters, because those are kept in the coroutine's frame. Captures
    // would stay in the lambda object, and the coroutine would depend on that object's lifetime.
    auto wrap = [](Task<T> t, std::optional<T>* o) -> Task<void> {
      o->emplace(co_await std::move(t));
    };
    runtime::Spawn(loop_, life_.Ref(), wrap(std::move(task), &out));
    EXPECT_TRUE(loop_.RunUntil([&] { return out.has_value(); }));
    loop_.RunUntilIdle();
    return std::move(*out);
  }
  // The same for a task without a result, with a flag marking its end.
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
  // A failed assertion here returns from this helper only; the calling case carries on with its
  // next line.
  void Connect() {
    Error err = Await(controller_->start());
    ASSERT_FALSE(err) << err.Message();
    ASSERT_EQ(controller_->status(), tm::QuarlStatus::connected);
  }
  // Gives the configuration the next start would be handed, without starting anything. That is how
  // a case sees a change that a connected core has not taken yet.
  kivo::TmConfig BuildNow() {
    Result<kivo::TmConfig> c = Await(helper_->getConfig());
    EXPECT_TRUE(c.has_value());
    return c ? *c : kivo::TmConfig{};
  }
  // Reads the raw store and not the preference getters, which would hide a missing key behind its
  // default. Text is put in quotes, so a stored string "3" cannot pass for the number 3.
  std::string Stored(const std::string& key) const {
    if (!store_->containsKey(key)) return "(none)";
    if (auto b = store_->getBool(key)) return *b ? "true" : "false";
    if (auto i = store_->getInt(key)) return std::to_string(*i);
    if (auto s = store_->getString(key)) return "\"" + *s + "\"";
    return "?";
  }
  GeneralSettingCubit General() {
    GeneralPorts ports;
    ports.prefs = prefs_.get();
    return GeneralSettingCubit(loop_, std::move(ports));
  }

  runtime::FakeLoop loop_;
  // With a single thread the jobs run strictly in the order they were queued. The case of the
  // vanished holder relies on this to know that an earlier job is done.
  runtime::BlockingPool pool_{1, "settings-test"};
  database::testing::TempDir dir_;
  std::unique_ptr<grpc_testing::FakeGrpcService> fake_;
  std::unique_ptr<pref_helper::PreferenceStore> store_;
  std::unique_ptr<pref_helper::PrefHelperExtension> prefs_;
  common::RecordingNoticeHost host_;
  common::RootNotices notices_;
  TableRouting routing_;
  TableCommands id_commands_;
  std::deque<uint16_t> free_ports_ = {20001, 20002, 20003, 20004};
  controller::testing::FakePlatform platform_{loop_};
  controller::testing::FakeDialogs dialogs_;
  controller::testing::FakeSystemProxy proxy_;
  controller::testing::FakeCommands commands_;
  std::shared_ptr<database::AppDatabase> db_;
  std::unique_ptr<database_provider::DatabaseProvider> provider_;
  common::SnowflakeId ids_{3};
  std::unique_ptr<repo::DbHelper> sets_;
  std::unique_ptr<quarl_config::QuarlConfigHelper> helper_;
  std::unique_ptr<controller::QuarlController> controller_;
  std::unique_ptr<AdvancedSettingCubit> advanced_;
  // Declared last, so it is the first member to go once the destructor's body has run, ending the
  // tasks spawned under it before the objects they use.
  runtime::Lifetime life_;
};

// One row per preference: the change as its control makes it, the value then stored, the fields
// of the configuration it moves, whether a connected core is restarted for it, and the control
// call that carries it to a running core instead.
TEST(PreferenceTableTest, EachPreferenceStoresMovesItsFieldAndRestartsOnlyWhereItMust) {
  // `stored` is written the way `Core::Stored` prints it, and `fields` the way `FieldsChanged`
  // lists them, in report order. An empty `fields` states that the change must not reach the
  // configuration at all.
  struct Row {
    const char* key;
    InboundMode mode;
    std::function<void(Core&)> change;
    std::string stored;
    std::vector<std::string> fields;
    bool restarts;
    const char* live_call = nullptr;
  };
  using F = Core;
  // Waits for the whole toggle including its restart, so the counts of stops and starts are final
  // when the row is checked.
  auto toggle = [](AdvancedSwitch s, bool on) {
    return [s, on](F& f) { f.AwaitVoid(f.advanced_->Toggle(s, on)); };
  };
  // The holder lives just for the edit. The value must therefore be in the store by the time the
  // edit returns, since nothing is left to write it later.
  auto general = [](std::function<void(GeneralSettingCubit&)> edit) {
    return [edit](F& f) {
      GeneralSettingCubit cubit = f.General();
      edit(cubit);
    };
  };
  auto advanced = [](std::function<void(AdvancedSettingCubit&)> edit) {
    return [edit](F& f) { edit(*f.advanced_); };
  };
  // The TUN editor saves all its values together and restarts without waiting.
  auto tun_save = [](std::function<void(TunSettingCubit&, TunSettingValues&)> edit) {
    // Passes both the holder and a copy of its values, since some settings are changed through the
    // one and some through the other. The restart is spawned under the world's lifetime and not
    // the holder's, which ends with this function.
    return [edit](F& f) {
      TunSettingCubit cubit(f.loop_, *f.prefs_, [&f] {
        runtime::Spawn(f.loop_, f.life_.Ref(), f.controller_->restart());
      });
      TunSettingValues v = cubit.State().values;
      edit(cubit, v);
      cubit.Save(v);
      // The first start is that of `Connect`, so the second one marks the restart. `Save` gives
      // nothing to await, which is why the platform's record is watched.
      f.loop_.RunUntil([&f] { return f.platform_.starts.size() == 2; });
      f.loop_.RunUntilIdle();
    };
  };
  // Sharing is handed to a running core as a control call.
  auto share_on = [](F& f) {
    // Starts from the stored form and changes just the enabling flag, so the other values are the
    // ones already in force.
    ProxyShareForm form = StoredProxyShare(*f.prefs_);
    form.enabled = true;
    ProxyShareErrors e = SaveProxyShare(*f.prefs_, form, [&f] {
      runtime::Spawn(f.loop_, f.life_.Ref(), f.controller_->onSystemProxyChange());
    });
    EXPECT_TRUE(e.Ok());
    // The call is made by a spawned task, so its arrival at the service is awaited. The row loop
    // clears the service's record before the change, which rules out a match from the first start.
    auto added = [&f] {
      for (const std::string& c : f.fake_->Calls()) {
        if (c == "AddInbound") return true;
      }
      return false;
    };
    EXPECT_TRUE(f.loop_.RunUntil(added));
    f.loop_.RunUntilIdle();
  };
  using Ping = pref_helper::PingMode;
  using Theme = pref_helper::ThemeMode;
  using G = GeneralSettingCubit;
  using A = AdvancedSettingCubit;
  const InboundMode sp = InboundMode::systemProxy;
  const InboundMode tun = InboundMode::tun;
  // clang-format off
  const std::vector<Row> rows = {
      // General: nothing restarts.
      {"pingMode", sp, general([](G& g) { g.ChoosePingMode(Ping::Rtt); }), "1",
       {"grpc_service.update_latency"}, false},
      {"themeMode", sp, general([](G& g) { g.ChooseTheme(Theme::dark); }), "2", {}, false},
      {"language", sp, general([](G& g) { g.ChooseLanguage(l10n::Language::ru); }), "2", {}, false},
      {"autoUpdateGeoFiles", sp, general([](G& g) { g.ToggleAutoUpdateGeo(false); }), "false", {},
       false},
      {"geoUpdateInterval", sp, general([](G& g) { g.EditGeoInterval("3"); }), "3", {}, false},
      {"autoTestNodes", sp, general([](G& g) { g.ToggleNodeTests(false); }), "false", {}, false},
      {"nodeTestInterval", sp, general([](G& g) { g.EditNodeTestInterval("30"); }), "30", {}, false},
      {"outboundSpeedTestBytes", sp, general([](G& g) { g.EditSpeedTestBytes("5000"); }), "5000", {},
       false},
      // Advanced switches: stored, then a connected core restarts with them.
      {"sniff", sp, toggle(AdvancedSwitch::sniff, false), "false", {"dispatcher.sniff"}, true},
      {"interruptSessionsOnHandlerChange", sp,
       toggle(AdvancedSwitch::interruptSessionsOnHandlerChange, false), "false",
       {"dispatcher.interrupt_sessions_on_handler_change"}, true},
      {"changeIpv6ToDomain", sp, toggle(AdvancedSwitch::changeIpv6ToDomain, false), "false",
       {"dispatcher.ipv6_use_domain"}, true},
      {"automaticallyAddFallbackDomain", sp,
       toggle(AdvancedSwitch::automaticallyAddFallbackDomain, false), "false", {"fallback_mon"}, true},
      {"changeDomainToIpv6", sp, toggle(AdvancedSwitch::changeDomainToIpv6, true), "true",
       {"dispatcher.change_domain_to_ipv6"}, true},
      {"changeDomainToIpv4", sp, toggle(AdvancedSwitch::changeDomainToIpv4, true), "true",
       {"dispatcher.change_domain_to_ipv4"}, true},
      {"rejectQuicHysteria", sp, toggle(AdvancedSwitch::rejectQuicHysteria, false), "false",
       {"outbound.hysteria_reject_quic"}, true},
      // Advanced fields: stored only, taken at the next start.
      {"fallbackTimeout", sp, advanced([](A& a) { a.EditFallbackTimeout("3"); }), "3",
       {"dispatcher.fallback_timeout"}, false},
      {"directDialingTimeout", sp, advanced([](A& a) { a.EditDirectDialingTimeout("5"); }), "5",
       {"outbound.handlers[0].outbound.transport.socket.dial_timeout"}, false},
      {"globalDialTimeout", sp, advanced([](A& a) { a.EditGlobalDialTimeout("7"); }), "7",
       {"dialer_factory.dial_timeout"}, false},
      {"policyConnectionIdleTimeout", sp,
       advanced([](A& a) { a.EditPolicy(PolicyField::connectionIdle, "30"); }), "30",
       {"policy.connection_idle_timeout"}, false},
      {"policyUdpIdleTimeout", sp, advanced([](A& a) { a.EditPolicy(PolicyField::udpIdle, "-5"); }),
       "-5", {"policy.udp_idle_timeout"}, false},
      {"policyUpLinkOnlyTimeout", sp,
       advanced([](A& a) { a.EditPolicy(PolicyField::upLinkOnly, "2"); }), "2",
       {"policy.upLink_only_timeout"}, false},
      {"policyDownLinkOnlyTimeout", sp,
       advanced([](A& a) { a.EditPolicy(PolicyField::downLinkOnly, "5"); }), "5",
       {"policy.downLink_only_timeout"}, false},
      // System-proxy ports: the next start.
      {"dynamicSystemProxyPorts", sp, advanced([](A& a) { a.ChooseDynamicPorts(true); }), "true",
       {"inbound_manager.handlers[0].port", "inbound_manager.handlers[1].port"}, false},
      {"socksPort", sp, advanced([](A& a) { a.EditSocksPort("1081"); }), "1081",
       {"inbound_manager.handlers[0].port"}, false},
      {"httpPort", sp, advanced([](A& a) { a.EditHttpPort("1082"); }), "1082",
       {"inbound_manager.handlers[1].port"}, false},
      // TUN: saved together, then restarted.
      {"tunMtu", tun, tun_save([](TunSettingCubit&, TunSettingValues& v) { v.mtu = "1400"; }), "1400",
       {"tun.device.mtu"}, true},
      // 0 is no MTU: the key goes and the default stays in force.
      {"tunMtu", tun, tun_save([](TunSettingCubit&, TunSettingValues& v) { v.mtu = "0"; }), "(none)", {}, true},
      {"tunRoutes4", tun,
       tun_save([](TunSettingCubit&, TunSettingValues& v) { v.routes4 = "10.0.0.0/8,,192.168.0.0/16"; }),
       "\"10.0.0.0/8,,192.168.0.0/16\"", {"tun.device.routes4[0]", "tun.device.routes4[1]"}, true},
      {"rejectIpv6", tun, tun_save([](TunSettingCubit& c, TunSettingValues&) { c.SetRejectIpv6(false); }), "false",
       {"tun.reject_ipv6"}, true},
      // Sharing: stored on "Save", added to the running core without a restart.
      {"proxyShare", sp, share_on, "true", {"inbound_manager.handlers[2]"}, false, "AddInbound"},
  };
  // clang-format on
  for (const Row& row : rows) {
    // Each row gets a world of its own, so no stored value, call or restart carries over from the
    // row before it.
    SCOPED_TRACE(row.key);
    Core f;
    f.platform_.starts.clear();
    f.platform_.stops = 0;
    f.Make(row.mode);
    f.Connect();
    // A copy taken before the change, because a restart adds another entry to `starts`. It is the
    // baseline for both kinds of row.
    const kivo::TmConfig running = f.platform_.starts.back().config;
    // Drops the calls of the first start, so that what is left afterwards belongs to the change.
    f.fake_->ClearCalls();
    row.change(f);
    f.loop_.RunUntilIdle();
    EXPECT_EQ(f.Stored(row.key), row.stored);
    // One stop and one more start make exactly one cycle. The new start's configuration must
    // differ from the baseline in the listed fields and in no other, so a side effect on another
    // setting fails the row too.
    if (row.restarts) {
      EXPECT_EQ(f.platform_.stops, 1);
      ASSERT_EQ(f.platform_.starts.size(), 2u);
      EXPECT_EQ(FieldsChanged(running, f.platform_.starts.back().config), row.fields);
    } else {
      // The core has to be left alone, yet the change must be in the next configuration. For
      // "fallbackTimeout" nothing starts, while a fresh build differs in
      // "dispatcher.fallback_timeout".
      EXPECT_EQ(f.platform_.stops, 0);
      EXPECT_EQ(f.platform_.starts.size(), 1u);
      EXPECT_EQ(FieldsChanged(running, f.BuildNow()), row.fields);
    }
    std::vector<std::string> calls;
    for (const std::string& c : f.fake_->Calls()) {
      // `Communicate` is left out, so a row does not fail over it; any other call has to be the
      // row's `live_call`.
      if (c != "Communicate") calls.push_back(c);
    }
    EXPECT_EQ(calls,
              row.live_call ? std::vector<std::string>{row.live_call} : std::vector<std::string>{});
  }
}

TEST(PreferenceTableTest, WhileDisconnectedASwitchOnlyStoresAndTheNextStartTakesIt) {
  Core f;
  f.Make(InboundMode::systemProxy);
  // Goes through the controller's real restart while the core is down. That has to end without a
  // stop or a start, and the value then travels by way of the preferences to `Connect`.
  f.AwaitVoid(f.advanced_->Toggle(AdvancedSwitch::sniff, false));
  EXPECT_EQ(f.Stored("sniff"), "false");
  EXPECT_TRUE(f.platform_.starts.empty());
  EXPECT_EQ(f.platform_.stops, 0);
  f.Connect();
  EXPECT_FALSE(f.platform_.starts.back().config.dispatcher().sniff());
}

TEST(PreferenceTableTest, TheDomainToIpSwitchesExcludeEachOtherOnTheWayOnOnly) {
  // The values before and after are given for both switches, so a case also pins down the one that
  // was not turned.
  struct Case {
    const char* name;
    bool v6_before, v4_before;
    AdvancedSwitch turned;
    bool on;
    bool v6_after, v4_after;
  };
  const Case cases[] = {
      {"IPv4 on while IPv6 on", true, false, AdvancedSwitch::changeDomainToIpv4, true, false, true},
      {"IPv6 on while IPv4 on", false, true, AdvancedSwitch::changeDomainToIpv6, true, true, false},
      {"IPv4 off leaves IPv6 off", false, true, AdvancedSwitch::changeDomainToIpv4, false, false,
       false},
      {"IPv6 off leaves IPv4 on", true, false, AdvancedSwitch::changeDomainToIpv6, false, false,
       false},
      {"IPv4 on alone", false, false, AdvancedSwitch::changeDomainToIpv4, true, false, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Core f;
    // Set before `Make`, because the holder takes over the stored values when it is built and
    // decides by its own state whether the other switch must go off.
    f.prefs_->setChangeDomainToIpv6(c.v6_before);
    f.prefs_->setChangeDomainToIpv4(c.v4_before);
    f.Make(InboundMode::systemProxy);
    f.Connect();
    // Both switches show their final values before the restart begins.
    std::optional<AdvancedSwitches> at_restart;
    // Keeps the first state emitted and ignores later ones. If the toggle changed the pair in two
    // steps, this first state would show both switches on and the case would fail.
    f.advanced_->Listen([&](const AdvancedState& s) {
      if (!at_restart) at_restart = s.switches;
    });
    f.AwaitVoid(f.advanced_->Toggle(c.turned, c.on));
    ASSERT_TRUE(at_restart.has_value());
    EXPECT_EQ(at_restart->changeDomainToIpv6, c.v6_after);
    EXPECT_EQ(at_restart->changeDomainToIpv4, c.v4_after);
    EXPECT_EQ(f.prefs_->changeDomainToIpv6(), c.v6_after);
    EXPECT_EQ(f.prefs_->changeDomainToIpv4(), c.v4_after);
    // Makes sure that the configuration read below is the restart's and not the one from
    // `Connect`.
    ASSERT_EQ(f.platform_.starts.size(), 2u);
    EXPECT_EQ(f.platform_.starts.back().config.dispatcher().change_domain_to_ipv6(), c.v6_after);
    EXPECT_EQ(f.platform_.starts.back().config.dispatcher().change_domain_to_ipv4(), c.v4_after);
  }
}

TEST(PreferenceTableTest, AFailedRestartKeepsTheValueLogsAndShowsTheError) {
  Core f;
  f.Make(InboundMode::systemProxy);
  f.Connect();
  // Queued after `Connect`, so it meets the stop inside the restart. The restart then fails
  // halfway, after the new value has been stored and shown.
  f.platform_.stop_failures.push_back("core would not stop");
  f.AwaitVoid(f.advanced_->Toggle(AdvancedSwitch::rejectQuicHysteria, false));
  EXPECT_FALSE(f.prefs_->rejectQuicHysteria());
  EXPECT_FALSE(f.advanced_->State().switches.rejectQuicHysteria);
  ASSERT_EQ(f.host_.snacks.size(), 1u);
  // Looks for a part of the text, so wording that the controller puts around the platform's error
  // does not matter.
  EXPECT_NE(f.host_.snacks[0].message.find("core would not stop"), std::string::npos);
  // `Toggle` passes no duration, so these four seconds are the default of `snack`.
  EXPECT_EQ(f.host_.snacks[0].duration, std::chrono::seconds(4));
}

TEST(PreferenceTableTest, TheFallbackSwitchMakesSureOfTheSetEitherWay) {
  // The set is wanted for both directions of the switch, since the holder checks for it whichever
  // way it is turned.
  struct Case {
    const char* name;
    bool set_exists;
    bool on;
  };
  const Case cases[] = {
      {"off without the set creates it", false, false},
      {"on without the set creates it", false, true},
      {"an existing set is left as it is", true, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Core f;
    // A new file carries the set; the user may have removed it or changed it since.
    const std::string sql = c.set_exists ? "UPDATE atomic_domain_sets SET inverse = 1, "
                                           "use_bloom_filter = 1 WHERE name = 'Fallback'"
                                         : "DELETE FROM atomic_domain_sets WHERE name = 'Fallback'";
    // Captures the statement by value, so the edit carries its own copy to wherever the database
    // runs it.
    auto edit = [sql](SQLite::Database& db) { db.exec(sql); };
    ASSERT_TRUE(database::testing::Await(f.loop_, f.db_->Run(edit)).has_value());
    // Confirms the starting point: one set in all or none. Without it a statement that matched no
    // row would go unnoticed, and the case would prove nothing.
    ASSERT_EQ(
        database::testing::QueryText(f.loop_, *f.db_, "SELECT count(*) FROM atomic_domain_sets"),
        c.set_exists ? "1\n" : "0\n");
    f.Make(InboundMode::systemProxy);
    f.Connect();
    f.AwaitVoid(f.advanced_->Toggle(AdvancedSwitch::automaticallyAddFallbackDomain, c.on));
    // The flags tell the two outcomes apart. A set made by the holder has both at 0, while the
    // existing one was marked with 1 and 1 beforehand, so "Fallback|1|1" shows that it was neither
    // replaced nor added a second time.
    EXPECT_EQ(
        database::testing::QueryText(
            f.loop_, *f.db_, "SELECT name, inverse, use_bloom_filter FROM atomic_domain_sets"),
        c.set_exists ? "Fallback|1|1\n" : "Fallback|0|0\n");
    EXPECT_EQ(f.platform_.starts.size(), 2u);
    EXPECT_TRUE(f.host_.snacks.empty());
  }
}

TEST(PreferenceTableTest, AFailingSetLookupSkipsTheRestart) {
  Core f;
  f.Make(InboundMode::systemProxy);
  f.Connect();
  // Without its table the lookup itself fails, which differs from finding no set: the latter would
  // lead to adding one.
  auto drop = [](SQLite::Database& c) { c.exec("DROP TABLE atomic_domain_sets"); };
  ASSERT_TRUE(database::testing::Await(f.loop_, f.db_->Run(drop)).has_value());
  f.AwaitVoid(f.advanced_->Toggle(AdvancedSwitch::automaticallyAddFallbackDomain, false));
  // The preference was written before the lookup, so it keeps the new value although the toggle
  // ended early.
  EXPECT_FALSE(f.prefs_->automaticallyAddFallbackDomain());
  // The one start is that of `Connect`; the error is shown once and the running core stays as it
  // was.
  EXPECT_EQ(f.platform_.starts.size(), 1u);
  EXPECT_EQ(f.platform_.stops, 0);
  EXPECT_EQ(f.host_.snacks.size(), 1u);
}

// The second switch's change reaches the core by one more cycle after the running restart.
TEST(PreferenceTableTest, ASecondSwitchDuringARestartIsAppliedByOneMoreCycle) {
  Core f;
  f.Make(InboundMode::systemProxy);
  f.Connect();
  // Neither call waits, so the second toggle asks for its restart while the first one's is still
  // under way.
  f.advanced_->StartToggle(AdvancedSwitch::sniff, false);
  f.advanced_->StartToggle(AdvancedSwitch::rejectQuicHysteria, false);
  // Three starts are the one of `Connect` and two cycles. The request made meanwhile is neither
  // lost nor run in parallel, but served by a further cycle.
  ASSERT_TRUE(f.loop_.RunUntil([&] { return f.platform_.starts.size() == 3; }));
  f.loop_.RunUntilIdle();
  EXPECT_EQ(f.platform_.stops, 2);
  EXPECT_EQ(f.platform_.starts.size(), 3u);
  EXPECT_FALSE(f.prefs_->sniff());
  EXPECT_FALSE(f.prefs_->rejectQuicHysteria());
  // The last start must carry both changes, since its configuration is built after both
  // preferences were stored.
  EXPECT_FALSE(f.platform_.starts.back().config.dispatcher().sniff());
  EXPECT_FALSE(f.platform_.starts.back().config.outbound().hysteria_reject_quic());
  EXPECT_EQ(f.controller_->status(), tm::QuarlStatus::connected);
}

// A page closed while its switch's restart runs must not leave the controller refusing restarts.
TEST(PreferenceTableTest, AHolderGoneDuringItsRestartLeavesTheControllerFree) {
  Core f;
  f.Make(InboundMode::systemProxy);
  f.Connect();
  f.advanced_->StartToggle(AdvancedSwitch::sniff, false);
  // No loop run is needed to get here: starting the toggle already carries the restart as far as
  // its stop. This is the moment at which a restart cut short would do harm.
  ASSERT_EQ(f.platform_.stops, 1);  // the restart is between its stop and its start
  // Ends the toggle's own task in the middle of its wait. The restart runs detached from it and
  // has to finish by itself.
  f.advanced_.reset();
  // The restart's start ends with the desktop pointed at the core and the DNS cache flushed.
  ASSERT_TRUE(f.loop_.RunUntil([&] {
    // The desktop's proxy is set once for each start, so two entries mean that the second start
    // got that far as well.
    return f.platform_.starts.size() == 2 && f.proxy_.sets.size() == 2 &&
           f.commands_.Ran().size() >= 2;
  }));
  // The flush ran on the one-thread pool: a job queued behind it comes back after its answer.
  auto behind = [](runtime::BlockingPool* pool) -> Task<int> {
    auto nothing = [] { return 0; };
    co_return co_await pool->Run(nothing);
  };
  f.Await(behind(&f.pool_));
  EXPECT_EQ(f.controller_->status(), tm::QuarlStatus::connected);
  // A controller still marked as restarting would turn this request away. The empty error together
  // with the third start below shows that it was accepted and carried out.
  EXPECT_FALSE(f.Await(f.controller_->restart()));
  EXPECT_EQ(f.platform_.stops, 2);
  EXPECT_EQ(f.platform_.starts.size(), 3u);
}

// --- The fields' rules ---

TEST(AdvancedFieldsTest, PolicyTextKeepsLeadingSignedDigitsAndZeroIsRequired) {
  // `required` is judged on the kept text and not on the typed one, in the order a field applies
  // them: first cut, then validate.
  struct Case {
    const char* typed;
    const char* kept;
    bool required;  // "Field Required"
  };
  // In "--3" the first sign is kept and the second one ends the scan, leaving "-", which is no
  // number. "00" keeps both digits but reads as 0. The last row is the largest signed 64-bit value
  // and still passes.
  const Case cases[] = {
      {"0", "0", true},
      {"-1", "-1", false},
      {"-5", "-5", false},
      {"12ab3", "12", false},
      {"a1", "", true},
      {"-", "-", true},
      {"", "", true},
      {"--3", "-", true},
      {"00", "00", true},
      {"12345678901234567890", "12345678901234567890", true},  // beyond 64 bits
      {"9223372036854775807", "9223372036854775807", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.typed);
    const std::string kept = KeepLeadingSignedDigits(c.typed);
    EXPECT_EQ(kept, c.kept);
    EXPECT_EQ(ValidatePolicyTimeout(kept).has_value(), c.required);
    if (c.required) {
      // The message itself is compared only where one is expected, as the optional is empty
      // otherwise.
      EXPECT_EQ(*ValidatePolicyTimeout(kept), l10n::TextId::kAdvFieldRequired);
    }
  }
}

TEST(PreferenceTableTest, PolicyEditsStoreOnlyNumbersOtherThanZero) {
  // Never connected: a policy edit goes to the store by itself and needs no core.
  Core f;
  f.Make(InboundMode::systemProxy);
  struct Case {
    const char* typed;
    const char* stored;  // after the edit, starting from nothing stored
  };
  const Case cases[] = {
      {"0", "(none)"}, {"-1", "-1"},  {"-5", "-5"},    {"12345678901234567890", "(none)"},
      {"", "(none)"},  {"45s", "45"}, {"-", "(none)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.typed);
    // One world serves all the rows, so the key is removed first. Otherwise "-" would still show
    // the 45 stored by "45s" before it and look as if it had been stored.
    f.store_->remove("policyConnectionIdleTimeout");
    f.advanced_->EditPolicy(PolicyField::connectionIdle, c.typed);
    EXPECT_EQ(f.Stored("policyConnectionIdleTimeout"), c.stored);
  }
}

TEST(PreferenceTableTest, StoredZeroPoliciesShowTheirDefaultsAndTheFieldsTheirRules) {
  Core f;
  // Written straight to the store, since `EditPolicy` refuses 0. The getters must treat such a
  // value like a missing one.
  for (const char* key : {"policyConnectionIdleTimeout", "policyUdpIdleTimeout",
                          "policyUpLinkOnlyTimeout", "policyDownLinkOnlyTimeout"}) {
    f.store_->setInt(key, 0);
  }
  f.Make(InboundMode::systemProxy);
  // The order is that of `kPolicyFields`, and the texts equal the values of `PolicyDefault`: 60,
  // 120, -1 and -1.
  EXPECT_EQ(f.advanced_->State().policy, (std::array<std::string, 4>{"60", "120", "-1", "-1"}));
  // Nothing was stored for these three, so the texts come from the getters' own defaults.
  EXPECT_EQ(f.advanced_->State().fallback_timeout, "8");
  EXPECT_EQ(f.advanced_->State().direct_dialing_timeout, "16");
  EXPECT_EQ(f.advanced_->State().global_dial_timeout, "16");

  // The same gesture, clearing a field, has two outcomes: the global dial time-out stores 0, while
  // the direct dialing one keeps the 9 stored just before.
  f.advanced_->EditGlobalDialTimeout("");
  EXPECT_EQ(f.Stored("globalDialTimeout"), "0");
  f.advanced_->EditDirectDialingTimeout("9");
  f.advanced_->EditDirectDialingTimeout("");
  EXPECT_EQ(f.Stored("directDialingTimeout"), "9");
  // 0 is an ordinary value for this field, unlike for the policy fields.
  f.advanced_->EditFallbackTimeout("0");
  EXPECT_EQ(f.Stored("fallbackTimeout"), "0");
}

TEST(PreferenceTableTest, PortsFieldsAndTheirChips) {
  Core f;
  f.Make(InboundMode::systemProxy);
  EXPECT_FALSE(f.advanced_->State().dynamic_ports);
  EXPECT_EQ(f.advanced_->State().socks_port, "10800");
  EXPECT_EQ(f.advanced_->State().http_port, "10801");
  f.advanced_->ChooseDynamicPorts(true);
  EXPECT_EQ(f.Stored("dynamicSystemProxyPorts"), "true");
  // Choosing random ports writes the choice alone. No port number is stored, so the way back to
  // static ports ends at the default 10800.
  EXPECT_EQ(f.Stored("socksPort"), "(none)");
  f.advanced_->ChooseDynamicPorts(false);
  EXPECT_EQ(f.Stored("dynamicSystemProxyPorts"), "false");
  EXPECT_EQ(f.prefs_->socksPort(), 10800);

  f.advanced_->EditSocksPort("70000");  // not checked against the range
  EXPECT_EQ(f.Stored("socksPort"), "70000");
  f.advanced_->EditSocksPort("");
  // An emptied field keeps the last stored number, although the state now shows an empty text and
  // the validator reports it.
  EXPECT_EQ(f.Stored("socksPort"), "70000");
  EXPECT_EQ(ValidateSystemProxyPort(""), l10n::TextId::kAdvPortEmpty);
  EXPECT_EQ(ValidateSystemProxyPort("12"), std::nullopt);
  // Twenty nines do not fit a signed 64-bit integer, so the text is not read as a number and the
  // key stays absent.
  f.advanced_->EditHttpPort("99999999999999999999");
  EXPECT_EQ(f.Stored("httpPort"), "(none)");
}

}  // namespace
}  // namespace corvane::settings
