// The debug log holder: the order of store, restart and loggers, what a failed restart leaves,
// the stored value read again by the next page (and the next start), and what "Delete Debug
// Logs" removes from the application-support folder and what it keeps; what "Save to Download"
// copies and where, and what "Upload" sends and tells.

#include "ui/app/settings/debug_log_setting.h"

#include "ui/common/notices.h"
#include "ui/data/database/testing.h"
#include "ui/runtime/completion.h"
#include "ui/runtime/fake_loop.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace corvane::settings {
namespace {

namespace fs = std::filesystem;

// One self-contained setting for a test: a fake loop, a temporary directory, an in-memory
// preference store, and ports that record what they are asked. Settings such as fail_restart, the
// gates and downloads are read when a port is called, so they may change after Open; language is
// read by Open itself. The cubit's lambdas point back here, so the world must outlive the cubits
// it opens.
struct DebugLogWorld {
  runtime::FakeLoop loop;
  runtime::Lifetime life;
  database::testing::TempDir dir;
  std::unique_ptr<pref_helper::PreferenceStore> store = pref_helper::PreferenceStore::InMemory();
  // Refers to the store above, which therefore has to be declared first.
  pref_helper::PrefHelperExtension prefs{*store};
  // What happened, in order: "restart(on=1)", "ui(1)", "api(0)"...
  std::vector<std::string> events;
  bool fail_restart = false;
  // When set, the restart waits for it.
  std::optional<runtime::Completion<quarl::Error>> gate;

  common::RootNotices notices;
  common::RecordingNoticeHost host;
  l10n::Language language = l10n::Language::en;
  // The downloads folder; none when empty.
  std::string downloads;
  // A fixed time makes the copy's folder name predictable.
  int64_t now_ms = 1714566896789;
  // The reasons the upload was given; its answer waits for `upload_gate` when set.
  std::vector<std::string> reasons;
  std::optional<runtime::Completion<quarl::Error>> upload_gate;

  std::string Support(const std::string& name) { return dir.File(name); }

  // Each call makes a new holder over the same store and folders, which lets a test close one page
  // and open the next.
  std::unique_ptr<DebugLogCubit> Open() {
    DebugLogPorts p;
    notices.MountMessageArea(&host);
    p.notices = &notices;
    p.l10n = &l10n::AppLocalizations::Of(language);
    p.downloads_dir = [this]() -> std::optional<std::string> {
      // An empty string stands for a platform that has no downloads folder.
      if (downloads.empty()) return std::nullopt;
      return downloads;
    };
    p.now_ms = [this] { return now_ms; };
    p.upload = [this](std::string reason) -> runtime::Task<quarl::Error> {
      // Recorded before the wait, so a test can see what was sent while the answer is still held
      // back.
      reasons.push_back(reason);
      if (upload_gate) {
        auto wait = upload_gate->Wait();
        co_return co_await wait;
      }
      co_return quarl::Error();
    };
    p.prefs = &prefs;
    p.restart = [this]() -> runtime::Task<quarl::Error> {
      // Reads the preference at the moment of the restart, not the value passed to Toggle.
      // "restart(stored=1)" thus proves that the store came before the restart. std::to_string
      // turns the bool into 1 or 0.
      events.push_back("restart(stored=" + std::to_string(prefs.enableDebugLog()) + ")");
      if (gate) {
        auto wait = gate->Wait();
        co_return co_await wait;
      }
      // The gate is looked at first, so with a gate set the test's own answer decides and
      // fail_restart is not consulted.
      if (fail_restart) co_return quarl::errors::New("core did not stop");
      co_return quarl::Error();
    };
    p.ui_logger = [this](bool on) { events.push_back("ui(" + std::to_string(on) + ")"); };
    p.api_logger = [this](bool on) { events.push_back("api(" + std::to_string(on) + ")"); };
    p.tunnel_dir = Support("debug_tunnel_logs");
    p.fenra_dir = Support("debug_fenra_logs");
    return std::make_unique<DebugLogCubit>(loop, std::move(p));
  }

  // Makes the parent folders as needed, so a test can name a nested file directly; the content
  // does not matter.
  void Write(const std::string& path) {
    fs::create_directories(fs::path(path).parent_path());
    std::ofstream(path) << "x";
  }
};

// Carries Toggle's result out of the loop. out stays empty until Toggle has finished, which tells
// an unfinished run from a false one. Both references must stay valid until the task ends, so the
// tests run the loop until idle before their locals go.
runtime::Task<void> ToggleInto(DebugLogCubit& cubit, bool on, std::optional<bool>& out) {
  out = co_await cubit.Toggle(on);
}

// Runs the switch in both directions, once more while already on, and with a restart that fails.
// The exact event list fixes the order of the steps and shows that a failed restart reaches
// neither logger.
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
    // Set before Open, since the cubit reads the preference once, in its constructor.
    w.prefs.setEnableDebugLog(c.stored);
    w.fail_restart = c.fail_restart;
    auto cubit = w.Open();
    EXPECT_EQ(cubit->State().enabled, c.stored);
    std::optional<bool> result;
    runtime::Spawn(w.loop, w.life.Ref(), ToggleInto(*cubit, c.on, result), "toggle");
    w.loop.RunUntilIdle();
    // An empty optional equals neither true nor false, so this also fails when Toggle never
    // finished.
    EXPECT_EQ(result, c.result);
    EXPECT_EQ(w.events, c.events);
    // Holds for the failing cases too: the new value stays both stored and shown.
    EXPECT_EQ(w.prefs.enableDebugLog(), c.on);
    EXPECT_EQ(cubit->State().enabled, c.on);
  }
}

TEST(DebugLogCubitTest, TheSwitchShowsAtOnceAndTheLoggersWaitForTheRestart) {
  DebugLogWorld w;
  // Holds the restart open so that the state in the middle of Toggle can be examined.
  w.gate.emplace(w.loop);
  auto cubit = w.Open();
  cubit->StartToggle(true);
  w.loop.RunUntilIdle();
  EXPECT_TRUE(cubit->State().enabled);
  EXPECT_TRUE(w.prefs.enableDebugLog());
  // The switch and the store have changed already, but no logger event may appear before the
  // restart answers.
  EXPECT_EQ(w.events, std::vector<std::string>{"restart(stored=1)"});
  // A default Error means success, so Toggle goes on to the loggers.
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
  // Closes the first page, so the next one can get the value from nowhere but the store.
  first.reset();
  // The store outlives the page, as it outlives the application.
  EXPECT_EQ(w.store->getBool("enableDebugLog"), true);
  EXPECT_TRUE(w.Open()->State().enabled);
}

TEST(DebugLogCubitTest, DeleteTurnsLoggingOffThenRemovesBothFoldersOnly) {
  // The round with logging already off checks that DeleteLogs does not take a short cut past the
  // restart.
  for (bool was_on : {true, false}) {
    SCOPED_TRACE(was_on ? "debug log on" : "debug log already off");
    DebugLogWorld w;
    w.prefs.setEnableDebugLog(was_on);
    w.Write(w.Support("debug_tunnel_logs/1.4.2_20240501.txt"));
    // Removal takes dot files and sub-folders as well, unlike the copy made by SaveToDownload,
    // which leaves both behind.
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

// Covers both sides of the restart: files must still be there while it is pending and after it has
// failed.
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
  // The gate answers with an error, which makes Toggle return false and DeleteLogs stop before its
  // loop.
  w.gate->Complete(quarl::errors::New("core did not stop"));
  w.loop.RunUntilIdle();
  EXPECT_TRUE(fs::exists(w.Support("debug_tunnel_logs/a.txt")));
  EXPECT_TRUE(fs::exists(w.Support("debug_fenra_logs/kivo-go.txt")));
  // The switch is off even though nothing was deleted, because Toggle stores the value before it
  // restarts.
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
  // The restart and the two loggers still run when there is nothing to remove.
  EXPECT_EQ(w.events.size(), 3u);
}

// Lists the entries of a folder by name. They are sorted because directory iteration has no fixed
// order; a folder that cannot be opened gives an empty list.
std::vector<std::string> Names(const std::string& dir) {
  std::vector<std::string> out;
  std::error_code ec;
  for (fs::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
    out.push_back(it->path().filename().string());
  }
  std::sort(out.begin(), out.end());
  return out;
}

// Lets a test read the Result that StartSaveToDownload throws away. As with ToggleInto, an empty
// out means the task has not finished.
runtime::Task<void> SaveInto(DebugLogCubit& cubit, std::optional<quarl::Result<std::string>>& out) {
  out = co_await cubit.SaveToDownload();
}

TEST(DebugLogCubitTest, SaveToDownloadCopiesTheFilesOfBothFoldersOnly) {
  DebugLogWorld w;
  // The folder is only named here, not created, so the copy has to make it along with its own.
  w.downloads = w.Support("Downloads");
  w.Write(w.Support("debug_tunnel_logs/1.4.2_20240501.txt"));
  w.Write(w.Support("debug_tunnel_logs/.keep"));
  w.Write(w.Support("debug_tunnel_logs/old/inner.txt"));
  w.Write(w.Support("debug_fenra_logs/kivo-go.txt"));
  w.Write(w.Support("debug_fenra_logs/latest.txt"));
  auto cubit = w.Open();
  std::optional<quarl::Result<std::string>> saved;
  runtime::Spawn(w.loop, w.life.Ref(), SaveInto(*cubit, saved), "save");
  w.loop.RunUntilIdle();
  // The outer optional says that the task finished, the inner Result that it succeeded; **saved
  // below unwraps both.
  ASSERT_TRUE(saved.has_value() && saved->has_value());
  const std::string target = w.Support("Downloads/kivo_debug_logs_1714566896789");
  EXPECT_EQ(**saved, target);
  // Sub-folders and names beginning with "." stay behind.
  EXPECT_EQ(Names(target),
            (std::vector<std::string>{"1.4.2_20240501.txt", "kivo-go.txt", "latest.txt"}));
  // Checked before the second save, which adds a snack of its own.
  ASSERT_EQ(w.host.snacks.size(), 1u);
  EXPECT_EQ(w.host.snacks[0].message, "Developer logs saved to: " + target);
  EXPECT_EQ(w.host.snacks[0].duration, std::chrono::seconds(10));
  // The sources are left as they were.
  EXPECT_TRUE(fs::exists(w.Support("debug_tunnel_logs/1.4.2_20240501.txt")));

  // Twice in one second: two folders that differ in their milliseconds.
  w.now_ms += 1;
  cubit->StartSaveToDownload();
  w.loop.RunUntilIdle();
  EXPECT_EQ(
      Names(w.Support("Downloads")),
      (std::vector<std::string>{"kivo_debug_logs_1714566896789", "kivo_debug_logs_1714566896790"}));
}

// No log folder is written in any case, so the outcome depends on the downloads folder alone. The
// error's own text stays in English while the words before it follow the language.
TEST(DebugLogCubitTest, SaveToDownloadTellsItsOutcomeInTheChosenLanguage) {
  struct Case {
    const char* name;
    l10n::Language language;
    bool downloads;
    std::string message;  // the snack's text up to the path or the error
  };
  const std::vector<Case> cases = {
      {"saved, Chinese", l10n::Language::zh, true, "开发者日志已保存至: "},
      {"saved, Russian", l10n::Language::ru, true, "Журналы разработчика сохранены в: "},
      {"no downloads folder", l10n::Language::en, false,
       "Failed to save logs: no downloads folder"},
      {"no downloads folder, Chinese", l10n::Language::zh, false,
       "无法保存日志：no downloads folder"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    DebugLogWorld w;
    w.language = c.language;
    // Left empty otherwise, which makes the port return none and SaveToDownload keep its initial
    // error.
    if (c.downloads) w.downloads = w.Support("Downloads");
    auto cubit = w.Open();
    std::optional<quarl::Result<std::string>> saved;
    runtime::Spawn(w.loop, w.life.Ref(), SaveInto(*cubit, saved), "save");
    w.loop.RunUntilIdle();
    ASSERT_TRUE(saved.has_value());
    EXPECT_EQ(saved->has_value(), c.downloads);
    ASSERT_EQ(w.host.snacks.size(), 1u);
    // Only the beginning is compared, as the path that follows lies in a temporary directory.
    EXPECT_TRUE(w.host.snacks[0].message.starts_with(c.message)) << w.host.snacks[0].message;
    if (c.downloads) {
      // Both folders missing: an empty copy, still made.
      EXPECT_TRUE(fs::is_directory(**saved));
      EXPECT_TRUE(Names(**saved).empty());
    }
  }
}

// Each case is stopped halfway by the gate, so the busy mark and the sent reason are checked
// before the answer, and the cleared mark and the snack after it.
TEST(DebugLogCubitTest, UploadSendsTheReasonOrTheDefaultAndTellsHowItWent) {
  struct Case {
    const char* name;
    std::optional<std::string> typed;
    std::string sent;
    quarl::Error answer;
    std::string snack;
  };
  const std::vector<Case> cases = {
      {"described", std::string("cannot reach the node"), "cannot reach the node", quarl::Error(),
       "Logs uploaded. Thank you for your feedback!"},
      // Cancelled: uploaded all the same.
      {"cancelled", std::nullopt, "no reason provided", quarl::Error(),
       "Logs uploaded. Thank you for your feedback!"},
      {"refused", std::string("x"), "x", quarl::errors::New("status 503"),
       "Failed to upload logs: status 503"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    DebugLogWorld w;
    // Without the gate the upload would finish within one run of the loop and the busy mark could
    // not be seen.
    w.upload_gate.emplace(w.loop);
    auto cubit = w.Open();
    cubit->StartUpload(c.typed);
    w.loop.RunUntilIdle();
    EXPECT_TRUE(cubit->State().uploading);
    EXPECT_EQ(w.reasons, std::vector<std::string>{c.sent});
    // Nothing is told to the user until the answer is in.
    EXPECT_TRUE(w.host.snacks.empty());
    w.upload_gate->Complete(c.answer);
    w.loop.RunUntilIdle();
    // The mark is cleared for the refused upload as well.
    EXPECT_FALSE(cubit->State().uploading);
    ASSERT_EQ(w.host.snacks.size(), 1u);
    EXPECT_EQ(w.host.snacks[0].message, c.snack);
  }
}

// Two jobs overlap on one state, each owning one field. Toggle must carry uploading over when it
// emits, and Upload must carry over the enabled value that changed during its wait.
TEST(DebugLogCubitTest, TheSwitchDuringAnUploadKeepsTheBusyMark) {
  DebugLogWorld w;
  w.upload_gate.emplace(w.loop);
  auto cubit = w.Open();
  cubit->StartUpload(std::nullopt);
  w.loop.RunUntilIdle();
  cubit->StartToggle(true);
  // No restart gate is set, so the toggle completes here while the upload is still waiting.
  w.loop.RunUntilIdle();
  EXPECT_TRUE(cubit->State().enabled);
  EXPECT_TRUE(cubit->State().uploading);
  w.upload_gate->Complete(quarl::Error());
  w.loop.RunUntilIdle();
  // From {false, true} at the start of the upload through {true, true} after the toggle to {true,
  // false}: neither job has undone the other's field.
  EXPECT_EQ(cubit->State(), (DebugLogState{true, false}));
}

}  // namespace
}  // namespace corvane::settings
