// The selector list, one selector's edits and the nodes in use, over a real database file, the
// real controller and a recording stand-in for the core's control service; and the checks of the
// test parameters form.

#include "ui/app/routing/selector/selector_cubit.h"

#include "ui/app/controller/testing/controller_fakes.h"
#include "ui/app/routing/repo/db_helper.h"
#include "ui/common/snowflake_id.h"
#include "ui/data/database/testing.h"
#include "ui/data/database_provider/database_provider.h"
#include "ui/runtime/fake_loop.h"
#include "ui/runtime/grpc_bridge/testing/fake_grpc_service.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <functional>
#include <memory>
#include <new>
#include <optional>
#include <string>
#include <vector>

namespace corvane::selector {
namespace {

namespace gs = kivo::grpcservice;
using controller::QuarlController;
using database::testing::TempDir;
using l10n::TextId;
using quarl::Error;
using runtime::Task;

std::vector<std::string> Tags(const std::vector<SelectorConfig>& list) {
  std::vector<std::string> out;
  for (const auto& c : list) out.push_back(c.tag());
  return out;
}

kivo::outbound::HandlerConfig NodeNamed(const std::string& tag) {
  kivo::outbound::HandlerConfig c;
  c.mutable_outbound()->set_tag(tag);
  c.mutable_outbound()->set_address("h.example");
  return c;
}

class SelectorTest : public ::testing::Test {
 protected:
  void SetUp() override {
    db_ = std::make_shared<database::AppDatabase>(loop_, dir_.File("quarl_database.sqlite"));
    provider_ = std::make_unique<database_provider::DatabaseProvider>(loop_, db_);
    repo_ = std::make_unique<repo::DbHelper>(*provider_, ids_);
    outbounds_ = std::make_unique<outbound_repo::OutboundRepo>(*provider_, ids_);
    store_ = pref_helper::PreferenceStore::InMemory();
    prefs_ = std::make_unique<pref_helper::PrefHelperExtension>(*store_);
    prefs_->setInboundMode(tm::InboundMode::tun);
    fake_ = std::make_unique<grpc_testing::FakeGrpcService>(dir_.File("grpc.sock"));
    ASSERT_TRUE(fake_->Ok());
    builder_.config = controller::testing::ConfigWithInbounds(10801, 10800);
    notices_.MountMessageArea(&host_);
    commands_.Exit("resolvectl", 0);
    controller::ControllerDeps deps{loop_,
                                    platform_,
                                    builder_,
                                    *prefs_,
                                    notices_,
                                    dialogs_,
                                    proxy_,
                                    commands_,
                                    pool_,
                                    dir_.File("grpc.sock"),
                                    dir_.File("config")};
    deps.is_rpm = [] { return false; };
    deps.is_admin = [] { return true; };
    deps.write_static_geo = []() -> Task<Error> { co_return Error(); };
    deps.database = [this] { return db_.get(); };
    controller_ = std::make_unique<QuarlController>(std::move(deps));
  }
  void TearDown() override {
    controller_.reset();
    fake_.reset();
  }

  template <class T>
  T Await(Task<T> task) {
    std::optional<T> out;
    auto wrap = [](Task<T> t, std::optional<T>* o) -> Task<void> {
      o->emplace(co_await std::move(t));
    };
    runtime::Spawn(loop_, life_.Ref(), wrap(std::move(task), &out));
    EXPECT_TRUE(loop_.RunUntil([&] { return out.has_value(); }));
    loop_.RunUntilIdle();
    return std::move(*out);
  }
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
  void Connect(std::vector<std::string> mode_selectors) {
    builder_.selectors = std::move(mode_selectors);
    Error err = Await(controller_->start());
    ASSERT_FALSE(err) << err.Message();
    ASSERT_TRUE(fake_->WaitForStreams("Communicate", 1));
    fake_->ClearCalls();
  }
  void Exec(const std::string& sql) {
    auto run = [sql](SQLite::Database& c) { c.exec(sql); };
    ASSERT_TRUE(database::testing::Await(loop_, db_->Run(run)).has_value()) << sql;
  }
  std::vector<std::string> UnaryCalls() {
    std::vector<std::string> out;
    for (const auto& m : fake_->Calls()) {
      if (m != "Communicate") out.push_back(m);
    }
    return out;
  }
  // Runs the loop until the edits of `c` are done and what they stored came back.
  void Idle(SelectorCubit& c) {
    EXPECT_TRUE(loop_.RunUntil([&] { return c.pending() == 0; }));
    loop_.RunUntilIdle();
  }
  SelectorConfig Stored(const std::string& tag) {
    auto got = Await(repo_->getSelector(tag));
    EXPECT_TRUE(got && *got);
    return got && *got ? **got : SelectorConfig();
  }
  std::unique_ptr<SelectorCubit> CubitFor(const std::string& tag) {
    return std::make_unique<SelectorCubit>(loop_, Stored(tag), *repo_, *outbounds_, *controller_,
                                           notices_);
  }
  // With `all`, the stored filter keeps nothing else.
  void AddSelector(const std::string& tag, bool all = true) {
    SelectorConfig c;
    c.set_tag(tag);
    c.mutable_filter()->set_all(all);
    ASSERT_TRUE(Await(repo_->addSelector(c)).has_value());
  }

  runtime::FakeLoop loop_;
  runtime::BlockingPool pool_{1, "selector-test"};
  TempDir dir_;
  std::shared_ptr<database::AppDatabase> db_;
  std::unique_ptr<database_provider::DatabaseProvider> provider_;
  common::SnowflakeId ids_{4};
  std::unique_ptr<repo::DbHelper> repo_;
  std::unique_ptr<outbound_repo::OutboundRepo> outbounds_;
  std::unique_ptr<pref_helper::PreferenceStore> store_;
  std::unique_ptr<pref_helper::PrefHelperExtension> prefs_;
  std::unique_ptr<grpc_testing::FakeGrpcService> fake_;
  controller::testing::FakeConfigBuilder builder_;
  common::RecordingNoticeHost host_;
  common::RootNotices notices_;
  controller::testing::FakePlatform platform_{loop_};
  controller::testing::FakeDialogs dialogs_;
  controller::testing::FakeSystemProxy proxy_;
  controller::testing::FakeCommands commands_;
  std::unique_ptr<QuarlController> controller_;
  runtime::Lifetime life_;
};

// --- The list ---

TEST_F(SelectorTest, TheListFollowsTheDatabaseAndRefusesATakenName) {
  SelectorsCubit list(loop_, *repo_, *controller_, notices_);
  ASSERT_TRUE(loop_.RunUntil([&] { return !list.State().selectors.empty(); }));
  EXPECT_EQ(Tags(list.State().selectors), (std::vector<std::string>{"代理"}));

  EXPECT_FALSE(Await(list.add("代理"))) << "the built-in selector's name is taken";
  EXPECT_TRUE(Await(list.add("a")));
  EXPECT_TRUE(Await(list.add("a "))) << "names are taken as typed";
  EXPECT_FALSE(Await(list.add("a")));
  loop_.RunUntilIdle();
  EXPECT_EQ(Tags(list.State().selectors), (std::vector<std::string>{"代理", "a", "a "}));

  const SelectorConfig fresh = Stored("a");
  EXPECT_TRUE(fresh.filter().all());
  EXPECT_EQ(fresh.strategy(), SelectorConfig::ALL);
  EXPECT_EQ(fresh.balance_strategy(), SelectorConfig::RANDOM);
  EXPECT_EQ(fresh.land_handlers_size(), 0);

  // A row written elsewhere shows up.
  AddSelector("from sync");
  ASSERT_TRUE(loop_.RunUntil([&] { return list.State().selectors.size() == 4; }));
  AwaitVoid(list.remove("a"));
  EXPECT_EQ(Tags(list.State().selectors), (std::vector<std::string>{"代理", "a ", "from sync"}));
  EXPECT_TRUE(host_.snacks.empty());
  list.Close();
}

TEST_F(SelectorTest, AddingAndRemovingTellAConnectedCore) {
  SelectorsCubit list(loop_, *repo_, *controller_, notices_);
  loop_.RunUntilIdle();
  struct Case {
    const char* name;
    std::vector<std::string> mode_selectors;
    std::vector<std::string> on_add;
    std::vector<std::string> on_remove;
  };
  const std::vector<Case> cases = {
      {"the mode names it", {"new"}, {"ChangeSelector"}, {"ChangeSelector"}},
      // Removing reaches the core whatever the mode names.
      {"the mode names another", {"other"}, {}, {"ChangeSelector"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Connect(c.mode_selectors);
    EXPECT_TRUE(Await(list.add("new")));
    loop_.RunUntilIdle();
    EXPECT_EQ(UnaryCalls(), c.on_add);
    fake_->ClearCalls();
    AwaitVoid(list.remove("new"));
    EXPECT_EQ(UnaryCalls(), c.on_remove);
    auto removed = fake_->Requests<gs::ChangeSelectorRequest>("ChangeSelector");
    ASSERT_FALSE(removed.empty());
    EXPECT_EQ(removed.back().selector_to_remove(), "new");
    ASSERT_FALSE(Await(controller_->stop()));
  }
  list.Close();
}

TEST_F(SelectorTest, FailuresOfTheListAreShownWithTheirText) {
  SelectorsCubit list(loop_, *repo_, *controller_, notices_);
  loop_.RunUntilIdle();
  // The core refuses the new selector: the row stays and the list keeps it.
  Connect({"new"});
  fake_->Fail("ChangeSelector", grpc::Status(grpc::StatusCode::INTERNAL, "refused"));
  EXPECT_TRUE(Await(list.add("new")));
  loop_.RunUntilIdle();
  ASSERT_EQ(host_.snacks.size(), 1u);
  EXPECT_EQ(host_.snacks[0].message, "INTERNAL: refused");
  EXPECT_EQ(Tags(list.State().selectors), (std::vector<std::string>{"代理", "new"}));
  // The store refuses: still true, the text is shown, nothing is listed.
  Exec(
      "CREATE TRIGGER no_new BEFORE INSERT ON handler_selectors BEGIN "
      "SELECT RAISE(ABORT, 'no new selectors'); END;");
  EXPECT_TRUE(Await(list.add("second")));
  ASSERT_EQ(host_.snacks.size(), 2u);
  EXPECT_NE(host_.snacks[1].message.find("no new selectors"), std::string::npos);
  EXPECT_EQ(Tags(list.State().selectors), (std::vector<std::string>{"代理", "new"}));
  list.Close();
}

// --- One selector ---

TEST_F(SelectorTest, EditsAreStoredAndReloadEqual) {
  AddSelector("s");
  auto cubit = CubitFor("s");
  loop_.RunUntilIdle();
  cubit->setAllNodes(false);
  cubit->setPrefix("HK", true);
  cubit->setPrefix("JP", true);  // a quick second toggle: both end up stored, in order
  cubit->setSubString("premium", true);
  cubit->setCountryCode("us", true);
  cubit->setGroupSelected("default", true);
  cubit->setStrategy(SelectorConfig::TOP_PING);
  cubit->setBalanceStrategy(SelectorConfig::MEMORY);
  cubit->setLandHandlers({9, 3, 9});
  Idle(*cubit);
  const SelectorConfig& s = cubit->State();
  EXPECT_FALSE(s.filter().all());
  EXPECT_EQ(std::vector<std::string>(s.filter().prefixes().begin(), s.filter().prefixes().end()),
            (std::vector<std::string>{"HK", "JP"}));
  EXPECT_EQ(s.filter().group_tags_size(), 1);
  EXPECT_EQ(s.land_handlers_size(), 3);
  EXPECT_TRUE(SameConfig(Stored("s"), s)) << Stored("s").DebugString() << s.DebugString();
  EXPECT_EQ(Await(repo_->getSelector("s"))->value().filter().group_tags(0), "default");
  EXPECT_TRUE(host_.snacks.empty());

  // Taking the group away again goes through its relation row.
  cubit->setGroupSelected("default", false);
  Idle(*cubit);
  EXPECT_EQ(Stored("s").filter().group_tags_size(), 0);
  cubit->Close();
}

TEST_F(SelectorTest, EachEditIsPushedTheWayItsKindNeeds) {
  AddSelector("s", false);
  auto cubit = CubitFor("s");
  Connect({"s"});
  struct Case {
    const char* name;
    std::function<void(SelectorCubit&)> edit;
    std::vector<std::string> rpcs;
    std::function<void()> check = [] {};
  };
  auto balance_sent = [this] {
    auto sent = fake_->Requests<gs::UpdateSelectorBalancerRequest>("UpdateSelectorBalancer");
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(sent[0].tag(), "s");
    EXPECT_EQ(sent[0].balance_strategy(), SelectorConfig::MEMORY);
  };
  const std::vector<Case> cases = {
      {"filter", [](SelectorCubit& c) { c.setPrefix("HK", true); }, {"UpdateSelectorFilter"}},
      {"the same toggle again", [](SelectorCubit& c) { c.setPrefix("HK", true); }, {}},
      {"removing a missing value", [](SelectorCubit& c) { c.setSubString("x", false); }, {}},
      {"selecting strategy",
       [](SelectorCubit& c) { c.setStrategy(SelectorConfig::LEAST_PING); },
       {"ChangeSelector"}},
      {"the same strategy",
       [](SelectorCubit& c) { c.setStrategy(SelectorConfig::LEAST_PING); },
       {}},
      {"balance strategy",
       [](SelectorCubit& c) { c.setBalanceStrategy(SelectorConfig::MEMORY); },
       {"UpdateSelectorBalancer"},
       balance_sent},
      {"landing nodes", [](SelectorCubit& c) { c.setLandHandlers({4}); }, {"ChangeSelector"}},
      {"replace",
       [](SelectorCubit& c) {
         SelectorConfig next = c.State();
         next.set_ping_test_interval(3);
         c.replace(next);
       },
       {"ChangeSelector"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fake_->ClearCalls();
    int published = 0;
    auto conn = cubit->Listen([&](const SelectorConfig&) { ++published; });
    c.edit(*cubit);
    Idle(*cubit);
    EXPECT_EQ(UnaryCalls(), c.rpcs);
    // An edit that changes nothing stores and publishes nothing either.
    if (c.rpcs.empty()) EXPECT_EQ(published, 0);
    c.check();
    conn.disconnect();
  }
  cubit->Close();
}

TEST_F(SelectorTest, AStoreFailureKeepsTheStateAndAPushFailureKeepsTheEdit) {
  AddSelector("s", false);
  auto cubit = CubitFor("s");
  Connect({"s"});
  fake_->Fail("UpdateSelectorFilter", grpc::Status(grpc::StatusCode::INTERNAL, "refused"));
  cubit->setPrefix("HK", true);
  Idle(*cubit);
  EXPECT_EQ(cubit->State().filter().prefixes_size(), 1) << "the new state stays";
  EXPECT_EQ(Stored("s").filter().prefixes_size(), 1);
  ASSERT_EQ(host_.snacks.size(), 1u);
  EXPECT_EQ(host_.snacks[0].message, "INTERNAL: refused");

  Exec(
      "CREATE TRIGGER frozen BEFORE UPDATE ON handler_selectors BEGIN "
      "SELECT RAISE(ABORT, 'frozen'); END;");
  cubit->setPrefix("JP", true);
  Idle(*cubit);
  EXPECT_EQ(cubit->State().filter().prefixes_size(), 1) << "a failed store changes nothing";
  ASSERT_EQ(host_.snacks.size(), 2u);
  EXPECT_NE(host_.snacks[1].message.find("frozen"), std::string::npos) << host_.snacks[1].message;
  cubit->Close();
}

TEST_F(SelectorTest, TheDatabaseIsTakenOnlyWhileNoEditIsPending) {
  AddSelector("s", false);
  auto cubit = CubitFor("s");
  auto other = CubitFor("s");  // a second card of the same selector
  loop_.RunUntilIdle();
  other->setPrefix("from-other", true);
  Idle(*other);
  ASSERT_TRUE(loop_.RunUntil([&] { return cubit->State().filter().prefixes_size() == 1; }))
      << "the other card's stored edit shows up";
  // Our own edit, queued while the database delivers the other card's next one, is kept.
  other->setSubString("x", true);
  cubit->setPrefix("mine", true);
  Idle(*other);
  Idle(*cubit);
  const auto& prefixes = cubit->State().filter().prefixes();
  EXPECT_NE(std::find(prefixes.begin(), prefixes.end(), "mine"), prefixes.end());
  cubit->Close();
  other->Close();
}

TEST_F(SelectorTest, DeletedNodesLeaveTheFilterWithoutAPush) {
  auto nodes = Await(outbounds_->insertHandlersWithGroup({NodeNamed("kept")}));
  ASSERT_TRUE(nodes.has_value());
  const int64_t kept = nodes->front().id;
  AddSelector("s", false);
  ASSERT_TRUE(Await(repo_->addHandlerToSelector("s", kept)).has_value());
  // A relation row left behind by a node that is gone.
  Exec(
      "PRAGMA foreign_keys = OFF; INSERT INTO selector_handler_relations "
      "(id, selector_name, handler_id) VALUES (77, 's', 4242); PRAGMA foreign_keys = ON;");
  ASSERT_EQ(Stored("s").filter().handler_ids_size(), 2);
  Connect({"s"});
  auto cubit = CubitFor("s");
  ASSERT_TRUE(loop_.RunUntil([&] { return cubit->State().filter().handler_ids_size() == 1; }));
  Idle(*cubit);
  EXPECT_EQ(cubit->State().filter().handler_ids(0), kept);
  EXPECT_EQ(Stored("s").filter().handler_ids_size(), 1);
  EXPECT_TRUE(UnaryCalls().empty());
  cubit->Close();
}

TEST_F(SelectorTest, ClosingInTheMiddleOfASeriesEndsItQuietly) {
  AddSelector("s", false);
  auto cubit = CubitFor("s");
  loop_.RunUntilIdle();
  cubit->setPrefix("a", true);
  cubit->setPrefix("b", true);
  cubit->setPrefix("c", true);
  cubit->Close();
  loop_.RunUntil([] { return false; }, std::chrono::milliseconds(50));
  loop_.RunUntilIdle();
  EXPECT_LT(Stored("s").filter().prefixes_size(), 3);
  EXPECT_TRUE(host_.snacks.empty());
}

// --- Handlers in use ---

TEST_F(SelectorTest, TheNodesInUseAreNamedAndFollowTheCore) {
  auto nodes = Await(outbounds_->insertHandlersWithGroup({NodeNamed("Tokyo"), NodeNamed("Seoul")}));
  ASSERT_TRUE(nodes.has_value());
  const std::string tokyo = std::to_string((*nodes)[0].id);
  const std::string seoul = std::to_string((*nodes)[1].id);
  Connect({});
  SelectorBeingUsedCubit cubit(loop_, *outbounds_, "s", *controller_);
  auto report = [&](const std::string& selector, std::vector<std::string> tags) {
    gs::HandlerBeingUsed r;
    r.set_selector(selector);
    for (auto& t : tags) r.add_tags(t);
    controller_->handlerBeingUsedStream().Add(r);
  };
  const auto& en = l10n::AppLocalizations::Of(l10n::Language::en);

  report("s", {tokyo + "-relay", "direct", "999999"});
  EXPECT_EQ(cubit.State().lines(), (std::vector<std::string>{tokyo + "-relay", "direct", "999999"}))
      << "the raw tags until the names are read";
  ASSERT_TRUE(loop_.RunUntil([&] { return !cubit.State().names.empty(); }));
  EXPECT_EQ(cubit.State().lines(), (std::vector<std::string>{"Tokyo", "direct", "999999"}));
  EXPECT_EQ(BeingUsedSummary(cubit.State(), en), "3 handlers");

  report("other", {seoul});
  loop_.RunUntilIdle();
  EXPECT_EQ(cubit.State().tags.size(), 3u) << "another selector's report changes nothing";

  report("s", {seoul});
  ASSERT_TRUE(loop_.RunUntil([&] { return cubit.State().lines().front() == "Seoul"; }));
  EXPECT_EQ(BeingUsedSummary(cubit.State(), en), "Seoul");

  report("", {});
  loop_.RunUntilIdle();
  EXPECT_EQ(cubit.State().tags.size(), 1u) << "an empty report clears only the built-in's chip";

  ASSERT_FALSE(Await(controller_->stop()));
  EXPECT_TRUE(cubit.State().tags.empty()) << "a stopped core uses nothing";
  cubit.Close();
}

// A view that drops its chip without closing it (the proxy selector's control when a mode
// without a proxy rule comes in force) must leave the core's streams nothing to call.
TEST_F(SelectorTest, TheBuiltInSelectorsChipClearsOnAnEmptyReport) {
  Connect({});
  SelectorBeingUsedCubit cubit(loop_, *outbounds_, "代理", *controller_, true);
  gs::HandlerBeingUsed r;
  r.set_selector("代理");
  r.add_tags("direct");
  controller_->handlerBeingUsedStream().Add(r);
  loop_.RunUntilIdle();
  ASSERT_EQ(cubit.State().tags.size(), 1u);
  controller_->handlerBeingUsedStream().Add(gs::HandlerBeingUsed());
  loop_.RunUntilIdle();
  EXPECT_TRUE(cubit.State().tags.empty());
  cubit.Close();
}

TEST_F(SelectorTest, ANodesInUseCubitGoneWithoutClosingHearsTheCoreNoMore) {
  Connect({});
  // The cubit lives in storage the test keeps, so that a report reaching it after it went shows
  // as changed bytes instead of a write into freed memory.
  alignas(SelectorBeingUsedCubit) unsigned char place[sizeof(SelectorBeingUsedCubit)];
  auto* cubit = new (place) SelectorBeingUsedCubit(loop_, *outbounds_, "s", *controller_);
  cubit->~SelectorBeingUsedCubit();
  std::memset(place, 0xA5, sizeof place);
  const std::vector<unsigned char> gone(place, place + sizeof place);
  gs::HandlerBeingUsed r;
  r.set_selector("s");
  r.add_tags("direct");
  controller_->handlerBeingUsedStream().Add(r);
  ASSERT_FALSE(Await(controller_->stop()));
  loop_.RunUntilIdle();
  EXPECT_EQ(std::vector<unsigned char>(place, place + sizeof place), gone);
}

TEST(BeingUsedSummaryTest, CountsInEachLanguage) {
  SelectorBeingUsedState three{{"1", "2", "3"}, {}};
  EXPECT_EQ(BeingUsedSummary(three, l10n::AppLocalizations::Of(l10n::Language::en)), "3 handlers");
  EXPECT_EQ(BeingUsedSummary(three, l10n::AppLocalizations::Of(l10n::Language::zh)), "3 个节点");
  EXPECT_EQ(BeingUsedSummary(three, l10n::AppLocalizations::Of(l10n::Language::ru)),
            l10n::AppLocalizations::Of(l10n::Language::ru).handlersInUseCount(3));
}

// --- Test parameters ---

TEST(TestParametersTest, TheChecksOfOneField) {
  struct Case {
    const char* text;
    std::optional<TextId> error;
  };
  const std::vector<Case> cases = {
      {"0", std::nullopt},
      {" 15 ", std::nullopt},
      {"4294967295", std::nullopt},
      {"4294967296", TextId::kMustBeAtMostUint32},
      {"99999999999", TextId::kMustBeAtMostUint32},
      {"-1", TextId::kMustBeNonNegativeInteger},
      {"1.5", TextId::kMustBeNonNegativeInteger},
      {"ten", TextId::kMustBeNonNegativeInteger},
      {"", TextId::kHfFieldRequired},
      {"   ", TextId::kHfFieldRequired},
  };
  const auto& en = l10n::AppLocalizations::Of(l10n::Language::en);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(ValidateUint32(c.text), c.error);
  }
  EXPECT_EQ(en.Text(TextId::kMustBeAtMostUint32), "Must be at most 4294967295");
  EXPECT_EQ(en.Text(TextId::kMustBeNonNegativeInteger), "Must be a non-negative integer");
}

TEST(TestParametersTest, DefaultsFillWhatIsUnsetAndOkReturnsACopy) {
  SelectorConfig config;
  config.set_tag("s");
  config.set_ping_test_interval(3);
  config.mutable_speed_test_size_range()->set_max(5);
  ApplyTestDefaults(config);
  const TestFields fields = TestFieldsOf(config);
  EXPECT_EQ(fields.speedTestSize, "1000000");
  EXPECT_EQ(fields.speedTestInterval, "60");
  EXPECT_EQ(fields.pingTestInterval, "3");
  EXPECT_EQ(fields.unusableTestInterval, "10");

  auto unchanged = ApplyTestFields(config, fields);
  ASSERT_TRUE(std::holds_alternative<SelectorConfig>(unchanged));
  EXPECT_EQ(std::get<SelectorConfig>(unchanged).speed_test_size(), 1000000u) << "not 0";

  TestFields edited = fields;
  edited.speedTestSize = " 4294967295 ";
  edited.unusableTestInterval = "7";
  auto out = ApplyTestFields(config, edited);
  ASSERT_TRUE(std::holds_alternative<SelectorConfig>(out));
  const auto& c = std::get<SelectorConfig>(out);
  EXPECT_EQ(c.speed_test_size(), 4294967295u);
  EXPECT_EQ(c.unusable_test_interval(), 7u);
  EXPECT_EQ(c.speed_test_size_range().max(), 5u) << "other fields are untouched";
  EXPECT_EQ(config.speed_test_size(), 1000000u) << "the given configuration is not changed";

  edited.pingTestInterval = "4294967296";
  edited.speedTestInterval = "";
  auto refused = ApplyTestFields(config, edited);
  ASSERT_TRUE(std::holds_alternative<TestFieldErrors>(refused));
  const auto& errors = std::get<TestFieldErrors>(refused);
  EXPECT_EQ(errors[0], std::nullopt);
  EXPECT_EQ(errors[1], TextId::kHfFieldRequired);
  EXPECT_EQ(errors[2], TextId::kMustBeAtMostUint32);
  EXPECT_EQ(errors[3], std::nullopt);
}

}  // namespace
}  // namespace corvane::selector
