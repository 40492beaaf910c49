#include "ui/widgets/notice_views.h"

#include "common/testutil/emulator.h"
#include "ui/runtime/fake_loop.h"

#include <gtest/gtest.h>

#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <string>
#include <system_error>
#include <vector>

namespace corvane::widgets {
namespace {

using namespace std::chrono_literals;

// KIVO_SCREENSHOT_DIR when set; otherwise "screenshots/<test>/" in the build tree, where a later
// run replaces them and nothing else writes.
std::string ShotPath(const std::string& name) {
  const char* env = std::getenv("KIVO_SCREENSHOT_DIR");
  std::string dir;
  if (env != nullptr && *env != '\0') {
    dir = env;
  } else {
    const auto* info = testing::UnitTest::GetInstance()->current_test_info();
    dir = std::string(KIVO_SCREENSHOTS) + "/" +
          (info ? std::string(info->test_suite_name()) + "." + info->name() : "widgets");
  }
  std::error_code ec;
  std::filesystem::create_directories(dir, ec);
  return dir + "/" + name;
}

void Pump() {
  while (Gtk::Main::events_pending()) Gtk::Main::iteration(false);
}

// Drawing a widget whose size is still to be settled is a critical error (fatal here). A window
// gets its first size once the display has mapped it, which on a busy machine can take more than
// the events already queued: wait for the mapping itself, then settle the sizes at once.
void Settle(Gtk::Widget& w) {
  Gtk::Widget* top = w.get_toplevel();
  for (int i = 0; i < 10000 && top->get_visible() && !top->get_mapped(); ++i) {
    Gtk::Main::iteration(true);
  }
  if (auto* c = dynamic_cast<Gtk::Container*>(top)) c->check_resize();
  Pump();
}

void Shot(Gtk::Widget& w, const std::string& name) {
  Settle(w);
  const int width = w.get_allocated_width(), height = w.get_allocated_height();
  auto surface = Cairo::ImageSurface::create(Cairo::FORMAT_ARGB32, width, height);
  auto cr = Cairo::Context::create(surface);
  gtk_widget_draw(w.gobj(), cr->cobj());
  surface->write_to_png(ShotPath(name));
}

class NoticeViewsTest : public testing::Test {
 protected:
  void SetUp() override {
    if (quarl::testutil::UnderEmulator()) GTEST_SKIP() << "no display under the emulator";
    if (!gtk_init_check(nullptr, nullptr)) {
      GTEST_SKIP() << "no display could be had (run under xvfb-run -a)";
    }
    Gtk::Main::init_gtkmm_internals();
    // Reveals happen at once, so a picture shows the end state.
    Gtk::Settings::get_default()->property_gtk_enable_animations() = false;
  }
};

TEST_F(NoticeViewsTest, SnackShowsAndHidesOnTheLoopsTime) {
  runtime::FakeLoop loop;
  Gtk::Window window;
  window.set_default_size(520, 320);
  SnackOverlay overlay(loop);
  Gtk::Label content("Home");
  overlay.add(content);
  window.add(overlay);
  window.show_all();

  common::RootNotices notices;
  notices.snack("before the window");  // nowhere to show it yet: nothing happens
  notices.MountMessageArea(&overlay);
  EXPECT_FALSE(overlay.Showing());
  notices.snack("Node test finished: 12 nodes available");
  notices.snack("Second message", 2s);
  Pump();
  EXPECT_TRUE(overlay.Showing());
  EXPECT_EQ(overlay.Text(), "Node test finished: 12 nodes available");
  Shot(window, "kivo-snack.png");

  loop.Advance(3999ms);
  EXPECT_TRUE(overlay.Showing());
  EXPECT_EQ(overlay.Text(), "Node test finished: 12 nodes available");
  loop.Advance(1ms);  // 4 s: the first goes, the waiting one comes
  EXPECT_TRUE(overlay.Showing());
  EXPECT_EQ(overlay.Text(), "Second message");
  loop.Advance(2s);
  Pump();
  EXPECT_FALSE(overlay.Showing());
  Shot(window, "kivo-snack-hidden.png");
  notices.MountMessageArea(nullptr);
}

TEST_F(NoticeViewsTest, FatalDialogClosesOrExits) {
  Gtk::Window window;
  window.set_default_size(520, 320);
  window.show_all();
  int exits = 0;
  FatalDialogHost host(window, l10n::AppLocalizations::Of(l10n::Language::en), [&] { ++exits; });
  common::RootNotices notices;
  notices.fatalMessageDialog("not mounted");
  EXPECT_EQ(host.Current(), nullptr);
  notices.MountNavigator(&host, &l10n::AppLocalizations::Of(l10n::Language::en));
  notices.fatalMessageDialog(
      "The database could not be opened: file is not a database. Kivo cannot go on without it.");
  ASSERT_NE(host.Current(), nullptr);
  FatalDialog& dialog = *host.Current();
  Pump();
  EXPECT_TRUE(dialog.get_visible());
  Shot(dialog, "kivo-fatal.png");
  dialog.response(Gtk::RESPONSE_CLOSE);
  EXPECT_FALSE(dialog.get_visible());
  EXPECT_EQ(exits, 0);
  notices.fatalMessageDialog("again");
  host.Current()->response(Gtk::RESPONSE_ACCEPT);
  EXPECT_EQ(exits, 1);
}

}  // namespace
}  // namespace corvane::widgets

// Without a display the test runs itself again under xvfb-run when it can.
int main(int argc, char** argv) {
  const char* display = std::getenv("DISPLAY");
  if ((display == nullptr || *display == '\0') && std::getenv("KIVO_UNDER_XVFB") == nullptr &&
      !quarl::testutil::UnderEmulator() && access("/usr/bin/xvfb-run", X_OK) == 0) {
    ::setenv("KIVO_UNDER_XVFB", "1", 1);
    ::setenv("G_DEBUG", "fatal-criticals", 1);
    std::vector<char*> args = {const_cast<char*>("xvfb-run"), const_cast<char*>("-a")};
    char self[4096];
    const ssize_t n = readlink("/proc/self/exe", self, sizeof(self) - 1);
    if (n > 0) {
      self[n] = '\0';
      args.push_back(self);
      for (int i = 1; i < argc; ++i) args.push_back(argv[i]);
      args.push_back(nullptr);
      execv("/usr/bin/xvfb-run", args.data());
    }
  }
  testing::InitGoogleTest(&argc, argv);
  return RUN_ALL_TESTS();
}
