// The debug log holder: the order of store, restart and loggers, what a failed restart leaves,
// the stored value read again by the next page (and the next start), and what "Delete Debug
// Logs" removes from the application-support folder and what it keeps.

#include "ui/app/settings/debug_log_setting.h"

#include "ui/data/database/testing.h"
#include "ui/runtime/completion.h"
#include "ui/runtime/fake_loop.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace corvane::settings {
namespace {

namespace fs = std::filesystem;

struct DebugLogWorld {
  runtime::FakeLoop loop;
  runtime::Lifetime life;
  database::testing::TempDir dir;
  std::unique_ptr<pref_helper::PreferenceStore> store = pref_helper::PreferenceStore::InMemory();
  pref_helper::PrefHelperExtension prefs{*store};
  // What happened, in order: "restart(on=1)", "ui(1)", "api(0)"...
  std::vector<std::string> events;
  bool fail_restart = false;
  // When set, the restart waits for it.
  std::optional<runtime::Completion<quarl::Error>> gate;

  std::string Support(const std::string& name) { return dir.File(name); }

  std::unique_ptr<DebugLogCubit> Open() {
    DebugLogPorts p;
    p.prefs = &prefs;
    p.restart = [this]() -> runtime::Task<quarl::Error> {
      events.push_back("restart(stored=" + std::to_string(prefs.enableDebugLog()) + ")");
      if (gate) {
        auto wait = gate->Wait();
        co_return co_await wait;
      }
      if (fail_restart) co_return quarl::errors::New("core did not stop");
      co_return quarl::Error();
    };
    p.ui_logger = [this](bool on) { events.push_back("ui(" + std::to_string(on) + ")"); };
    p.api_logger = [this](bool on) { events.push_back("api(" + std::to_string(on) + ")"); };
    p.tunnel_dir = Support("debug_tunnel_logs");
    p.fenra_dir = Support("debug_fenra_logs");
    return std::make_unique<DebugLogCubit>(loop, std::move(p));
  }

  void Write(const std::string& path) {
    fs::create_directories(fs::path(path).parent_path());
    std::ofstream(path) << "x";
  }
};

runtime::Task<void> ToggleInto(DebugLogCubit& cubit, bool on, std::optional<bool>& out) {
  out = co_await cubit.Toggle(on);
}

TEST(DebugLogCubitTest, TheSwitchStoresRestartsThenSwitchesBothLoggers) {
  struct Case {
    const char* name;
    bool stored;
    bool on;
    bool fail_restart;
    std::vector<std::string> events;
    bool result;
  };
  const std::vector<Case> cases = {
      {"on", false, true, false, {"restart(stored=1)", "ui(1)", "api(1)"}, true},
      {"off", true, false, false, {"restart(stored=0)", "ui(0)", "api(0)"}, true},
      {"on again while on", true, true, false, {"restart(stored=1)", "ui(1)", "api(1)"}, true},
      // The value stays; the loggers are left as they were.
      {"on, restart fails", false, true, true, {"restart(stored=1)"}, false},
      {"off, restart fails", true, false, true, {"restart(stored=0)"}, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    DebugLogWorld w;
    w.prefs.setEnableDebugLog(c.stored);
    w.fail_restart = c.fail_restart;
    auto cubit = w.Open();
    EXPECT_EQ(cubit->State().enabled, c.stored);
    std::optional<bool> result;
    runtime::Spawn(w.loop, w.life.Ref(), ToggleInto(*cubit, c.on, result), "toggle");
    w.loop.RunUntilIdle();
    EXPECT_EQ(result, c.result);
    EXPECT_EQ(w.events, c.events);
    EXPECT_EQ(w.prefs.enableDebugLog(), c.on);
    EXPECT_EQ(cubit->State().enabled, c.on);
  }
}

TEST(DebugLogCubitTest, TheSwitchShowsAtOnceAndTheLoggersWaitForTheRestart) {
  DebugLogWorld w;
  w.gate.emplace(w.loop);
  auto cubit = w.Open();
  cubit->StartToggle(true);
  w.loop.RunUntilIdle();
  EXPECT_TRUE(cubit->State().enabled);
  EXPECT_TRUE(w.prefs.enableDebugLog());
  EXPECT_EQ(w.events, std::vector<std::string>{"restart(stored=1)"});
  w.gate->Complete(quarl::Error());
  w.loop.RunUntilIdle();
  EXPECT_EQ(w.events, (std::vector<std::string>{"restart(stored=1)", "ui(1)", "api(1)"}));
}

TEST(DebugLogCubitTest, ThePageOpenedLaterShowsTheStoredValue) {
  DebugLogWorld w;
  auto first = w.Open();
  EXPECT_FALSE(first->State().enabled);  // never set: off
  first->StartToggle(true);
  w.loop.RunUntilIdle();
  first.reset();
  // The store outlives the page, as it outlives the application.
  EXPECT_EQ(w.store->getBool("enableDebugLog"), true);
  EXPECT_TRUE(w.Open()->State().enabled);
}

TEST(DebugLogCubitTest, DeleteTurnsLoggingOffThenRemovesBothFoldersOnly) {
  for (bool was_on : {true, false}) {
    SCOPED_TRACE(was_on ? "debug log on" : "debug log already off");
    DebugLogWorld w;
    w.prefs.setEnableDebugLog(was_on);
    w.Write(w.Support("debug_tunnel_logs/1.4.2_20240501.txt"));
    w.Write(w.Support("debug_tunnel_logs/.keep"));
    w.Write(w.Support("debug_fenra_logs/kivo-go.txt"));
    w.Write(w.Support("debug_fenra_logs/old/latest.txt"));
    // The other logs and the data beside them stay.
    w.Write(w.Support("tunnel_logs/1.4.2_20240501.txt"));
    w.Write(w.Support("fenra_logs/report.txt"));
    w.Write(w.Support("quarl_database.sqlite"));
    auto cubit = w.Open();
    cubit->StartDeleteLogs();
    w.loop.RunUntilIdle();
    // Off again even when it was off: the connected core is restarted before anything goes.
    EXPECT_EQ(w.events, (std::vector<std::string>{"restart(stored=0)", "ui(0)", "api(0)"}));
    EXPECT_FALSE(w.prefs.enableDebugLog());
    EXPECT_FALSE(cubit->State().enabled);
    EXPECT_FALSE(fs::exists(w.Support("debug_tunnel_logs")));
    EXPECT_FALSE(fs::exists(w.Support("debug_fenra_logs")));
    EXPECT_TRUE(fs::exists(w.Support("tunnel_logs/1.4.2_20240501.txt")));
    EXPECT_TRUE(fs::exists(w.Support("fenra_logs/report.txt")));
    EXPECT_TRUE(fs::exists(w.Support("quarl_database.sqlite")));
  }
}

TEST(DebugLogCubitTest, DeleteWaitsForTheRestartAndKeepsEverythingWhenItFails) {
  DebugLogWorld w;
  w.prefs.setEnableDebugLog(true);
  w.Write(w.Support("debug_tunnel_logs/a.txt"));
  w.Write(w.Support("debug_fenra_logs/kivo-go.txt"));
  w.gate.emplace(w.loop);
  auto cubit = w.Open();
  cubit->StartDeleteLogs();
  w.loop.RunUntilIdle();
  // Still restarting: nothing is gone yet.
  EXPECT_TRUE(fs::exists(w.Support("debug_tunnel_logs/a.txt")));
  w.gate->Complete(quarl::errors::New("core did not stop"));
  w.loop.RunUntilIdle();
  EXPECT_TRUE(fs::exists(w.Support("debug_tunnel_logs/a.txt")));
  EXPECT_TRUE(fs::exists(w.Support("debug_fenra_logs/kivo-go.txt")));
  EXPECT_FALSE(w.prefs.enableDebugLog());
  EXPECT_EQ(w.events, std::vector<std::string>{"restart(stored=0)"});
}

TEST(DebugLogCubitTest, DeleteWithoutFoldersIsQuiet) {
  DebugLogWorld w;
  auto cubit = w.Open();
  cubit->StartDeleteLogs();
  w.loop.RunUntilIdle();
  EXPECT_FALSE(fs::exists(w.Support("debug_tunnel_logs")));
  EXPECT_FALSE(fs::exists(w.Support("debug_fenra_logs")));
  EXPECT_EQ(w.events.size(), 3u);
}

}  // namespace
}  // namespace corvane::settings
