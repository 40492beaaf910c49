/*
 * Tests the object graph at two levels: small logging types check making, lookup, views, errors
 * and the order of destruction, then the application's real entries run over fakes and temporary
 * databases. TestGraph registers those entries without the core, while CoreGraph adds the core's
 * and takes a connection from start to stop. Both fixtures call Start in their constructors, so
 * their tests begin with the at-start entries already made.
 */
#include "ui/corvane/app_services.h"

#include "ui/app/controller/testing/controller_fakes.h"
#include "ui/app/outbound/outbound_repo/outbound_repo.h"
#include "ui/app/routing/repo/db_helper.h"
#include "ui/app/start_close/start_close_cubit.h"
#include "ui/common/layout.h"
#include "ui/corvane/app_graph.h"
#include "ui/quarl_config/quarl_config_helper.h"
#include "ui/runtime/fake_loop.h"
#include "ui/testkit/fake_ports.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <future>
#include <memory>
#include <string>
#include <vector>

namespace corvane {
namespace {

using ::testing::ElementsAre;

// Where Piece records its events. It is null outside a GraphTest, and a Piece then records
// nothing.
std::vector<std::string>* g_log = nullptr;

// The number makes each instantiation a type of its own, and so a separate key in the graph.
template <int N>
struct Piece {
  explicit Piece(std::string note = {}) : note(std::move(note)) {
    if (g_log) g_log->push_back("make " + std::to_string(N));
  }
  ~Piece() {
    if (g_log) g_log->push_back("drop " + std::to_string(N));
  }
  std::string note;
};

struct Base {
  virtual ~Base() = default;
  virtual int Id() const = 0;
};
struct Other {
  virtual ~Other() = default;
  int other = 7;
};
// With two polymorphic bases, the Other part normally lies at a different address from the whole
// object. A view that passed the void pointer on without the casts would therefore read the wrong
// bytes.
struct Both : Base, Other {
  int Id() const override { return 42; }
};

// The pointer is cleared in the destructor's body, before the member log is destroyed, so no Piece
// can write to a dead vector.
struct GraphTest : ::testing::Test {
  std::vector<std::string> log;
  GraphTest() { g_log = &log; }
  ~GraphTest() override { g_log = nullptr; }
};

TEST_F(GraphTest, AtStartInOrderOnFirstUseLaterDroppedInReverse) {
  Piece<0> value("mine");
  // Removes the "make 0" line of the value, which the graph had no part in.
  log.clear();
  {
    AppServices s;
    s.Value<Piece<0>>(value);
    s.OnFirstUse<Piece<1>>([](AppServices&) { return std::make_unique<Piece<1>>(); });
    s.AtStart<Piece<2>>([](AppServices& g) {
      g.Get<Piece<3>>();  // brings an on-first-use entry into being
      return std::make_unique<Piece<2>>();
    });
    s.OnFirstUse<Piece<3>>([](AppServices&) { return std::make_unique<Piece<3>>(); });
    s.AtStart<Piece<4>>([](AppServices&) { return std::make_unique<Piece<4>>(); });
    EXPECT_TRUE(log.empty());
    s.Start();
    // Start passes over 1 and 3, which wait for their first use. The factory of 2 then asks for 3,
    // which is finished before 2 itself is constructed, hence 3, 2, 4.
    EXPECT_THAT(log, ElementsAre("make 3", "make 2", "make 4"));
    EXPECT_FALSE(s.IsMade<Piece<1>>());
    EXPECT_TRUE(s.IsMade<Piece<0>>());
    Piece<1>& one = s.Get<Piece<1>>();
    EXPECT_EQ(&one, &s.Get<Piece<1>>());
    EXPECT_EQ(s.Get<Piece<0>>().note, "mine");
    // From here only the graph's destruction is recorded. The objects were made in the order 3, 2,
    // 4, 1, so they are dropped as 1, 4, 2, 3.
    log.clear();
  }
  // The value entry stays with its owner.
  EXPECT_THAT(log, ElementsAre("drop 1", "drop 4", "drop 2", "drop 3"));
}

TEST_F(GraphTest, ViewsAreTheirObject) {
  AppServices s;
  s.OnFirstUse<Both>([](AppServices&) { return std::make_unique<Both>(); });
  s.ViewOf<Base, Both>();
  s.ViewOf<Other, Both>();
  // Asking whether a view is made looks at the entry of Both and does not make it.
  EXPECT_FALSE(s.IsMade<Base>());
  EXPECT_EQ(s.Get<Base>().Id(), 42);
  EXPECT_TRUE(s.IsMade<Other>());
  EXPECT_EQ(s.Get<Other>().other, 7);
  // Compares the graph's two-step cast with the conversion the compiler does itself; both must
  // give the address of the same base part.
  EXPECT_EQ(static_cast<Other*>(&s.Get<Both>()), &s.Get<Other>());
}

TEST_F(GraphTest, MistakesAreReportedNotGuessed) {
  AppServices s;
  EXPECT_THROW(s.Get<Piece<1>>(), std::logic_error);
  // The factory asks for its own type, and the making flag turns what would be endless recursion
  // into an exception.
  s.OnFirstUse<Piece<1>>([](AppServices& g) {
    g.Get<Piece<1>>();
    return std::make_unique<Piece<1>>();
  });
  EXPECT_THROW(s.Get<Piece<1>>(), std::logic_error);
  // The failed making above left the entry registered, so a second registration of the same type
  // is refused.
  EXPECT_THROW(s.OnFirstUse<Piece<1>>([](AppServices&) { return std::make_unique<Piece<1>>(); }),
               std::logic_error);
  // A factory that returns null is an error at the lookup, so Get never has to hand out a
  // reference to nothing.
  s.OnFirstUse<Piece<2>>([](AppServices&) { return std::unique_ptr<Piece<2>>(); });
  EXPECT_THROW(s.Get<Piece<2>>(), std::logic_error);
}

// The application's entries over fakes, an in-memory store and a private temporary database.
struct TestGraph : ::testing::Test {
  runtime::FakeLoop loop;
  std::unique_ptr<pref_helper::PreferenceStore> store = pref_helper::PreferenceStore::InMemory();
  pref_helper::PrefHelperExtension prefs{*store};
  common::RootNotices notices;
  common::SnowflakeId ids{1};
  testkit::FakePorts fakes;
  // Declared after the loop, the store and the fakes, so it is destroyed before the objects its
  // value entries point to.
  AppServices services;
  int databases = 0;

  TestGraph() {
    // The initialiser ends with the database factory, so core, background and cloud keep their
    // null defaults.
    RegisterAppServices(services,
                        AppValues{loop, *store, prefs, notices, ids, fakes.urls, fakes.clipboard,
                                  fakes.files, fakes.window, [this] {
                                    ++databases;
                                    return std::make_unique<database_provider::DatabaseProvider>(
                                        loop, std::make_shared<database::AppDatabase>(loop, ""));
                                  }});
    services.Start();
  }
};

TEST_F(TestGraph, TheDatabaseIsOpenedOnFirstUse) {
  EXPECT_EQ(databases, 0);
  EXPECT_EQ(&services.Get<ports::UrlOpener>(), &fakes.urls);
  EXPECT_EQ(&services.Get<pref_helper::PrefHelperExtension>(), &prefs);
  // SetRepo is a view of DbHelper, so this one lookup makes the helper and, through it, the
  // provider, which runs the fixture's factory once.
  services.Get<repo::SetRepo>();
  EXPECT_EQ(databases, 1);
  EXPECT_TRUE(services.IsMade<database_provider::DatabaseProvider>());
  EXPECT_FALSE(services.IsMade<outbound_repo::OutboundRepo>());
  EXPECT_FALSE(services.Get<common::MyLayout>().width());
}

TEST_F(TestGraph, ANewDatabaseRemakesTheRoutingRepositories) {
  repo::DbHelper& before = services.Get<repo::DbHelper>();
  outbound_repo::OutboundRepo& nodes = services.Get<outbound_repo::OutboundRepo>();
  int changes = 0;
  services.DatabaseChanged().connect([&] { ++changes; });
  auto& provider = services.Get<database_provider::DatabaseProvider>();
  provider.SetDatabase(std::make_shared<database::AppDatabase>(loop, ""));
  // The count is checked without running the loop: SetDatabase has announced the change, and the
  // graph has passed it on, by the time it returns.
  EXPECT_EQ(changes, 1);
  repo::DbHelper& after = services.Get<repo::DbHelper>();
  // The graph still holds the old helper, so the new one cannot have been given the same address
  // and the comparison is meaningful.
  EXPECT_NE(&before, &after);
  // The four views follow it; the node repository reads the provider at each call and stays.
  EXPECT_EQ(&services.Get<repo::SetRepo>(), static_cast<repo::SetRepo*>(&after));
  EXPECT_EQ(&services.Get<repo::DnsRepo>(), static_cast<repo::DnsRepo*>(&after));
  EXPECT_EQ(&services.Get<outbound_repo::OutboundRepo>(), &nodes);
  loop.RunUntilIdle();
}

// The user and group ids the configuration names as the control socket's owner.
class OwnerIds final : public runtime::CommandRunner {
 public:
  // Runs no process. A two-word command ending in -u, such as {"id", "-u"}, gets 1000 as its
  // output, and any other command gets 1001.
  quarl::Result<runtime::CommandResult> Run(const std::vector<std::string>& argv,
                                            std::string_view) override {
    runtime::CommandResult r;
    r.exit_code = 0;
    r.out = argv.size() == 2 && argv[1] == "-u" ? "1000\n" : "1001\n";
    return r;
  }
};

// The application's entries with the core's, over a fake platform.
struct CoreGraph : ::testing::Test {
  runtime::FakeLoop loop;
  // mkdtemp creates the folder and writes its name over the six X characters, so it needs a
  // writable array and not a string literal.
  std::string dir = [] {
    char tmpl[] = "/tmp/core-graph-XXXXXX";
    return std::string(mkdtemp(tmpl));
  }();
  runtime::BlockingPool pool{1, "core-graph"};
  std::unique_ptr<pref_helper::PreferenceStore> store = pref_helper::PreferenceStore::InMemory();
  pref_helper::PrefHelperExtension prefs{*store};
  common::RootNotices notices;
  common::SnowflakeId ids{1};
  testkit::FakePorts fakes;
  controller::testing::FakePlatform platform{loop};
  OwnerIds commands;
  DialogsRelay questions;
  // AppValues carries only a pointer to this, so the fixture owns it and, by the order of the
  // members, keeps it until the graph has gone.
  std::unique_ptr<CoreValues> core;
  AppServices services;

  CoreGraph() {
    // The preferences are set before Start, because the controller is made there and must find
    // them in the store.
    prefs.setInboundMode(tm::InboundMode::systemProxy);
    prefs.setRoutingMode("Default");
    prefs.setHttpPort(20801);
    prefs.setSocksPort(20800);
    core = std::make_unique<CoreValues>(CoreValues{platform, pool, commands, questions, dir, dir,
                                                   "1.0.0", [] { return false; },
                                                   [] { return false; }});
    RegisterAppServices(services,
                        AppValues{loop, *store, prefs, notices, ids, fakes.urls, fakes.clipboard,
                                  fakes.files, fakes.window,
                                  [this] {
                                    return std::make_unique<database_provider::DatabaseProvider>(
                                        loop, std::make_shared<database::AppDatabase>(loop, ""));
                                  },
                                  core.get()});
    services.Start();
  }
  ~CoreGraph() override {
    // Work waiting on the loop may post more jobs to the pool. Running it first puts those jobs
    // ahead of the marker.
    loop.RunUntilIdle();
    // The pool's one thread runs its jobs in order (the system proxy's undo among them): a marker
    // posted after them has run when they have ended, before the folder and the objects go.
    std::promise<void> drained;
    pool.Post([&drained] { drained.set_value(); });
    drained.get_future().wait();
    // Completions that the pool's jobs posted back are delivered here, while the graph and the
    // fakes still exist.
    loop.RunUntilIdle();
    std::error_code ec;
    // The overload with an error code reports a failure without throwing, as a destructor must not
    // let an exception out.
    std::filesystem::remove_all(dir, ec);
  }
};

TEST_F(CoreGraph, TheControllerIsMadeAtStartAndItsHoldersOnFirstUse) {
  EXPECT_TRUE(services.IsMade<controller::QuarlController>());
  // This entry waits for its first use, but making the controller has already looked it up.
  EXPECT_TRUE(services.IsMade<quarl_config::QuarlConfigHelper>());
  EXPECT_FALSE(services.IsMade<start_close::StartCloseCubit>());
  EXPECT_FALSE(services.IsMade<start_close::InboundCubit>());
  // The database is looked up when the controller first needs it, not when it is made.
  EXPECT_FALSE(services.IsMade<database_provider::DatabaseProvider>());
  // The controller's assembly is the configuration helper itself.
  EXPECT_EQ(
      &services.Get<controller::ConfigBuilder>(),
      static_cast<controller::ConfigBuilder*>(&services.Get<quarl_config::QuarlConfigHelper>()));
  // The inbound holder starts from the stored mode.
  EXPECT_EQ(services.Get<start_close::InboundCubit>().State(), tm::InboundMode::systemProxy);
  EXPECT_EQ(&services.Get<start_close::StartCloseCubit>(),
            &services.Get<start_close::StartCloseCubit>());
}

TEST_F(CoreGraph, StartingFromTheButtonsHolderRunsTheAssembledConfiguration) {
  // The routing mode in force, without rules: everything goes through the first handler.
  database::CustomRouteMode mode;
  mode.id = 1;
  // Matches the routing mode that the fixture stored in the preferences.
  mode.name = "Default";
  std::optional<quarl::Result<database::CustomRouteMode>> added;
  // The lambda captures nothing and takes all it needs as parameters, because a coroutine's frame
  // keeps its parameters but not the captures of the lambda it came from.
  auto add =
      [](runtime::Task<quarl::Result<database::CustomRouteMode>> t,
         std::optional<quarl::Result<database::CustomRouteMode>>* out) -> runtime::Task<void> {
    out->emplace(co_await std::move(t));
  };
  runtime::Lifetime life;
  runtime::Spawn(loop, life.Ref(),
                 add(services.Get<repo::RouteRepo>().addCustomRouteMode(std::move(mode)), &added));
  ASSERT_TRUE(loop.RunUntil([&] { return added.has_value(); }));
  // There are two levels to check: the optional is filled once the task has ended, and the result
  // inside it tells whether the row was added.
  ASSERT_TRUE(added->has_value()) << added->error().Message();

  auto& connect = services.Get<start_close::StartCloseCubit>();
  connect.start();
  ASSERT_TRUE(loop.RunUntil([&] { return platform.starts.size() == 1; }));
  // A separate wait, because the platform records the start before the holder is sure to show the
  // new status.
  ASSERT_TRUE(loop.RunUntil([&] { return connect.State().status == tm::QuarlStatus::connected; }));
  const auto& started = platform.starts[0];
  EXPECT_EQ(started.path, dir + "/config");
  // Nobody answers the start's questions without a window: no password, the core in-process.
  EXPECT_FALSE(started.password.has_value());
  EXPECT_EQ(started.config.grpc().address(), dir + "/grpc.sock");
  // One handler for each stored port: SOCKS on 20800 comes first, then the HTTP port 20801.
  ASSERT_EQ(started.config.inbound_manager().handlers_size(), 2);
  EXPECT_EQ(started.config.inbound_manager().handlers(0).tag(), "socks");
  EXPECT_EQ(started.config.inbound_manager().handlers(0).port(), 20800u);
  EXPECT_EQ(started.config.inbound_manager().handlers(1).port(), 20801u);
  EXPECT_TRUE(std::filesystem::exists(dir + "/config"));
  // Stopping goes through the same holder.
  connect.stop();
  ASSERT_TRUE(
      loop.RunUntil([&] { return connect.State().status == tm::QuarlStatus::disconnected; }));
  EXPECT_EQ(platform.stops, 1);
}

}  // namespace
}  // namespace corvane
