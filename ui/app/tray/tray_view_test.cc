/*
 * Checks the tray at two levels: first the mapping from status to menu and icon as plain data,
 * then the real indicator as a tray host on the session bus sees it. For the second, a helper
 * process plays the host and is driven by lines over two pipes. The indicator answers from this
 * process's own GTK loop, so each wait for the host has to keep that loop turning. A click sent by
 * the host runs through the tray, the cubit and a controller built on fakes, and the changed menu
 * is read back.
 */
#include "ui/app/tray/tray_view.h"

#include "ui/app/controller/testing/controller_fakes.h"
#include "ui/runtime/fake_loop.h"
#include "ui/testkit/testkit.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <thread>

namespace corvane::tray {
namespace {

using tm::QuarlStatus;
using A = TrayItem::Action;

// The table has one row for each status. The states in between are disabled and carry no action,
// and connecting already has the connected icon while reconnecting does not.
TEST(TrayMenuTest, TheConnectionItemFollowsTheStatus) {
  struct Case {
    QuarlStatus status;
    const char* key;
    const char* label;
    bool enabled;
    A action;
    const char* icon;
  };
  const std::vector<Case> cases = {
      {QuarlStatus::connected, "toggle_connection", "Disconnect", true, A::stop,
       kTrayIconConnected},
      {QuarlStatus::disconnected, "toggle_connection", "Connect", true, A::start,
       kTrayIconDisconnected},
      {QuarlStatus::connecting, "toggle_connection", "Connecting", false, A::none,
       kTrayIconConnected},
      {QuarlStatus::preparing, "toggle_connection", "Connecting", false, A::none,
       kTrayIconConnected},
      {QuarlStatus::disconnecting, "toggle_connection", "Disconnecting", false, A::none,
       kTrayIconDisconnected},
      {QuarlStatus::reconnecting, "toggle_connection", "Reconnecting", false, A::none,
       kTrayIconDisconnected},
      {QuarlStatus::unknown, "unknown", "Unknown", false, A::none, kTrayIconDisconnected},
  };
  const auto& en = l10n::AppLocalizations::Of(l10n::Language::en);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    auto items = TrayMenu(c.status, en);
    ASSERT_EQ(items.size(), 4u);
    EXPECT_EQ(items[0].key, c.key);
    EXPECT_EQ(items[0].label, c.label);
    EXPECT_EQ(items[0].enabled, c.enabled);
    EXPECT_EQ(items[0].action, c.action);
    EXPECT_TRUE(items[1].separator);
    EXPECT_EQ(items[2].label, "Show Client");
    EXPECT_EQ(items[3].label, "Quit");
    EXPECT_STREQ(TrayIconName(c.status), c.icon);
  }
  auto ru = TrayMenu(QuarlStatus::connected, l10n::AppLocalizations::Of(l10n::Language::ru));
  EXPECT_EQ(ru[0].label, "Отключить");
  auto zh = TrayMenu(QuarlStatus::disconnected, l10n::AppLocalizations::Of(l10n::Language::zh));
  EXPECT_EQ(zh[0].label, "连接");
  EXPECT_EQ(zh[3].label, "退出");
}

// The fake tray host, a Python process on the test's session bus.
class Watcher {
 public:
  // `in` feeds the child's standard input and `out` carries its output back. Each side closes the
  // ends it does not use, so that a closed pipe can be noticed at the other end.
  Watcher() {
    int in[2], out[2];
    EXPECT_EQ(pipe(in), 0);
    EXPECT_EQ(pipe(out), 0);
    pid_ = fork();
    if (pid_ == 0) {
      dup2(in[0], 0);
      dup2(out[1], 1);
      close(in[1]);
      close(out[0]);
      execl("/usr/bin/python3", "python3", "testdata/fake_watcher.py", nullptr);
      // Reached only if execl fails. _exit leaves at once, without running the exit handlers the
      // child copied from the test process.
      _exit(127);
    }
    close(in[0]);
    close(out[1]);
    to_ = in[1];
    from_ = out[0];
    // A blocking read would stall the GTK loop while the host waits for an answer from it, and
    // neither side would get further.
    fcntl(from_, F_SETFL, O_NONBLOCK);
  }
  ~Watcher() {
    // The child's input is closed and the child is told to end; waitpid then collects it, so no
    // zombie is left behind.
    close(to_);
    kill(pid_, SIGTERM);
    waitpid(pid_, nullptr, 0);
    close(from_);
  }
  void Send(const std::string& line) {
    std::string l = line + "\n";
    EXPECT_EQ(write(to_, l.data(), l.size()), static_cast<ssize_t>(l.size()));
  }
  // The next line, pumping the display meanwhile (the item answers from this loop).
  std::string Line() {
    const auto limit = std::chrono::steady_clock::now() + std::chrono::seconds(15);
    while (std::chrono::steady_clock::now() < limit) {
      // The buffer is looked at before the pipe, because one read may bring several lines; the
      // rest stay for the next calls.
      size_t nl = buf_.find('\n');
      if (nl != std::string::npos) {
        std::string line = buf_.substr(0, nl);
        buf_.erase(0, nl + 1);
        return line;
      }
      char chunk[512];
      ssize_t n = read(from_, chunk, sizeof chunk);
      if (n > 0) {
        buf_.append(chunk, static_cast<size_t>(n));
        continue;
      }
      while (g_main_context_iteration(nullptr, false)) {
      }
      // The fake watcher is a process of its own: its pipe is polled, within the caller's bound.
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return "TIMEOUT";
  }
  // The next line that answers a command.
  std::string Answer() {
    // Registrations can arrive at any moment between a command and its answer, so they are passed
    // over.
    std::string l = Line();
    while (l == "REGISTERED") l = Line();
    return l;
  }
  std::vector<std::string> Dump() {
    Send("dump");
    std::vector<std::string> out;
    // "TIMEOUT" ends the loop as well, so a silent host gives a short list and a failed
    // comparison, not an endless wait.
    for (std::string l = Line(); l != "END" && l != "TIMEOUT"; l = Line()) {
      // The item registers again whenever it changes its menu; that is no part of the dump.
      if (l != "REGISTERED") out.push_back(l);
    }
    return out;
  }

 private:
  pid_t pid_ = -1;
  int to_ = -1;
  int from_ = -1;
  std::string buf_;
};

class TrayViewTest : public testkit::DisplayTest {};

TEST_F(TrayViewTest, AHostReadsTheMenuAndTheIconAndItsClickConnects) {
  // mkdtemp writes the final name over the X's, so the template must be a writable array. The
  // directory holds the controller's socket path and config.
  char tmpl[] = "/tmp/tray-view-XXXXXX";
  ASSERT_NE(mkdtemp(tmpl), nullptr);
  const std::string dir = tmpl;
  auto store = pref_helper::PreferenceStore::InMemory();
  pref_helper::PrefHelperExtension prefs(*store);
  prefs.setRoutingMode("Default");
  prefs.setInboundMode(tm::InboundMode::systemProxy);
  common::RootNotices notices;
  controller::testing::FakePlatform platform(loop());
  controller::testing::FakeConfigBuilder builder;
  builder.config = controller::testing::ConfigWithInbounds(10801, 10800);
  controller::testing::FakeDialogs dialogs;
  controller::testing::FakeSystemProxy proxy;
  controller::testing::FakeCommands commands;
  runtime::BlockingPool pool{1, "tray-test"};
  controller::ControllerDeps deps{loop(),         platform, builder,  prefs, notices,
                                  dialogs,        proxy,    commands, pool,  dir + "/grpc.sock",
                                  dir + "/config"};
  controller::QuarlController controller(std::move(deps));
  start_close::StartCloseCubit connect(loop(), prefs, controller, notices);

  int shown = 0;
  // Declared after the controller and the cubit, which it refers to, so it is destroyed before
  // them.
  DesktopTrayView tray(
      "kivo-tray-test", controller.statusStream(), connect,
      l10n::AppLocalizations::Of(l10n::Language::en), [&] { ++shown; }, [] {});
  // The host comes after the item, as a panel restarting does: the item registers when the host's
  // name appears. (A host already on the bus meets a race inside the indicator library, which
  // can answer it before it has its own bus; see the view.)
  Watcher watcher;
  ASSERT_EQ(watcher.Line(), "READY");
  ASSERT_EQ(watcher.Line(), "REGISTERED");
  // The icon and the three labelled items make four lines; the separator does not appear in the
  // dump.
  EXPECT_EQ(watcher.Dump(),
            (std::vector<std::string>{"ICON kivo-tray-disconnected", "ITEM Connect|enabled",
                                      "ITEM Show Client|enabled", "ITEM Quit|enabled"}));
  watcher.Send("click Connect");
  ASSERT_EQ(watcher.Answer(), "CLICKED");
  // The host's answer does not mean the connection is up, so the loop runs until the cubit reports
  // it. GTK is pumped afterwards to let the new menu out before the next dump.
  ASSERT_TRUE(loop().RunUntil([&] { return connect.State().status == QuarlStatus::connected; }));
  testkit::PumpToIdle();
  EXPECT_EQ(watcher.Dump(),
            (std::vector<std::string>{"ICON kivo-tray-connected", "ITEM Disconnect|enabled",
                                      "ITEM Show Client|enabled", "ITEM Quit|enabled"}));
  watcher.Send("click Show Client");
  ASSERT_EQ(watcher.Answer(), "CLICKED");
  testkit::PumpToIdle();
  EXPECT_EQ(shown, 1);
  // The language relabels the menu without a status change.
  tray.SetTexts(l10n::AppLocalizations::Of(l10n::Language::ru));
  testkit::PumpToIdle();
  auto ru = watcher.Dump();
  ASSERT_EQ(ru.size(), 4u);
  EXPECT_EQ(ru[1], "ITEM Отключить|enabled");
  std::filesystem::remove_all(dir);
}

}  // namespace
}  // namespace corvane::tray
