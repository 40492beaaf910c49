#include "ui/corvane/app_services.h"

#include "ui/app/outbound/outbound_repo/outbound_repo.h"
#include "ui/app/routing/repo/db_helper.h"
#include "ui/common/layout.h"
#include "ui/corvane/app_graph.h"
#include "ui/runtime/fake_loop.h"
#include "ui/testkit/fake_ports.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

namespace corvane {
namespace {

using ::testing::ElementsAre;

std::vector<std::string>* g_log = nullptr;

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
struct Both : Base, Other {
  int Id() const override { return 42; }
};

struct GraphTest : ::testing::Test {
  std::vector<std::string> log;
  GraphTest() { g_log = &log; }
  ~GraphTest() override { g_log = nullptr; }
};

TEST_F(GraphTest, AtStartInOrderOnFirstUseLaterDroppedInReverse) {
  Piece<0> value("mine");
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
    EXPECT_THAT(log, ElementsAre("make 3", "make 2", "make 4"));
    EXPECT_FALSE(s.IsMade<Piece<1>>());
    EXPECT_TRUE(s.IsMade<Piece<0>>());
    Piece<1>& one = s.Get<Piece<1>>();
    EXPECT_EQ(&one, &s.Get<Piece<1>>());
    EXPECT_EQ(s.Get<Piece<0>>().note, "mine");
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
  EXPECT_FALSE(s.IsMade<Base>());
  EXPECT_EQ(s.Get<Base>().Id(), 42);
  EXPECT_TRUE(s.IsMade<Other>());
  EXPECT_EQ(s.Get<Other>().other, 7);
  EXPECT_EQ(static_cast<Other*>(&s.Get<Both>()), &s.Get<Other>());
}

TEST_F(GraphTest, MistakesAreReportedNotGuessed) {
  AppServices s;
  EXPECT_THROW(s.Get<Piece<1>>(), std::logic_error);
  s.OnFirstUse<Piece<1>>([](AppServices& g) {
    g.Get<Piece<1>>();
    return std::make_unique<Piece<1>>();
  });
  EXPECT_THROW(s.Get<Piece<1>>(), std::logic_error);
  EXPECT_THROW(s.OnFirstUse<Piece<1>>([](AppServices&) { return std::make_unique<Piece<1>>(); }),
               std::logic_error);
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
  AppServices services;
  int databases = 0;

  TestGraph() {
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
  EXPECT_EQ(changes, 1);
  repo::DbHelper& after = services.Get<repo::DbHelper>();
  EXPECT_NE(&before, &after);
  // The four views follow it; the node repository reads the provider at each call and stays.
  EXPECT_EQ(&services.Get<repo::SetRepo>(), static_cast<repo::SetRepo*>(&after));
  EXPECT_EQ(&services.Get<repo::DnsRepo>(), static_cast<repo::DnsRepo*>(&after));
  EXPECT_EQ(&services.Get<outbound_repo::OutboundRepo>(), &nodes);
  loop.RunUntilIdle();
}

}  // namespace
}  // namespace corvane
