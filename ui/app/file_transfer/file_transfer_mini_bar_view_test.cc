/*
 * Runs the bar against a real controller whose API is a fake, inside a real widget tree, and
 * checks what a user would see. Each step starts a task or pushes an event into a fake call, runs
 * the loop until idle so that the controller takes it in, then pumps GTK before looking at the
 * widgets. The long test is one story whose steps build on each other: the receive call opened at
 * its start is still used after the send begins. The margin rule is tested apart, with no display.
 */
#include "ui/app/file_transfer/file_transfer_mini_bar_view.h"

#include "ui/app/file_transfer/file_transfer_testing.h"
#include "ui/runtime/fake_loop.h"
#include "ui/testkit/testkit.h"

#include <gtest/gtest.h>

namespace corvane::file_transfer {
namespace {

const std::string kMiniShare = "hysteria2+realm://pubtoken@public.test/ftshare";

class FileTransferMiniBarTest : public testkit::DisplayTest {};

// Members are built in the order declared: prefs needs *store, and controller is made from api,
// prefs, secrets and realm. It therefore comes last, and is destroyed first.
struct BarRig {
  explicit BarRig(runtime::FakeLoop& loop)
      : api(loop),
        controller(loop, FileTransferDeps{api, prefs, secrets, realm,
                                          [] { return std::string("/home/u/Downloads"); }}) {
    // The constructor body runs after the controller is built, so the id reaches the store later
    // than that, but before a test can start a transfer.
    store->setString("unique_device_id", testing::kDeviceId);
  }
  std::unique_ptr<pref_helper::PreferenceStore> store = pref_helper::PreferenceStore::InMemory();
  pref_helper::PrefHelperExtension prefs{*store};
  testing::FileApi api;
  testing::TestRealm realm;
  testing::TestSecrets secrets;
  FileTransferController controller;
};

// Matches the whole text of a label, not a part of it. is_visible also asks the parents, so a
// label inside a hidden bar does not count, whatever text it still holds.
bool BarShows(Gtk::Widget& root, const std::string& text) {
  for (Gtk::Widget* w : testkit::Descendants(root)) {
    auto* label = dynamic_cast<Gtk::Label*>(w);
    if (label != nullptr && label->is_visible() && label->get_text() == text) return true;
  }
  return false;
}

// Gives the first progress bar found, hidden or not, so that a test can check that it is hidden.
// The bar always holds one, which is why callers use the result without a null check.
Gtk::ProgressBar* BarProgress(Gtk::Widget& root) {
  for (Gtk::Widget* w : testkit::Descendants(root)) {
    if (auto* p = dynamic_cast<Gtk::ProgressBar*>(w)) return p;
  }
  return nullptr;
}

Event BarTransferring(std::string name, uint64_t done, uint64_t total) {
  Event e;
  e.set_state(Event::STATE_TRANSFERRING);
  e.set_filename(std::move(name));
  e.set_bytes_done(done);
  e.set_bytes_total(total);
  return e;
}

// The bar follows the controller: shown from the start of a transfer, with its progress, hidden
// while the page is open, after a finished receive and after "Close" until the next start.
TEST_F(FileTransferMiniBarTest, FollowsEachSideOfTheTransferAndItsCloseButton) {
  BarRig b(loop());
  Gtk::Window& window = Window(1280, 720);
  Gtk::Overlay overlay;
  Gtk::Label content("screen");
  overlay.add(content);
  int opened = 0;
  // Declared after the rig, so the bar and its listener go before the controller they refer to.
  FileTransferMiniBar bar(b.controller, testkit::En(), [&] { ++opened; });
  overlay.add_overlay(bar);
  window.add(overlay);
  Show(window);
  EXPECT_FALSE(bar.is_visible()) << "no transfer, no bar";

  runtime::Spawn(loop(), b.controller.startReceive(false));
  loop().RunUntilIdle();
  testkit::PumpToIdle();
  ASSERT_TRUE(bar.is_visible());
  EXPECT_TRUE(BarShows(bar, "Starting…"));
  // The reference is kept for the whole test: the receive gets its last event through it while the
  // send is running.
  auto& call = *b.api.receive_calls.back();
  call.Push(Event::STATE_WAITING, kMiniShare);
  loop().RunUntilIdle();
  testkit::PumpToIdle();
  EXPECT_TRUE(BarShows(bar, "Waiting for sender…"));
  EXPECT_FALSE(BarProgress(bar)->is_visible());

  // 52428800 of 104857600 bytes is 50 of 100 MB, a fraction of exactly 0.5.
  call.queue.Push(BarTransferring("movie.mkv", 52428800, 104857600));
  loop().RunUntilIdle();
  testkit::PumpToIdle();
  EXPECT_TRUE(BarShows(bar, "Transferring…"));
  EXPECT_TRUE(BarShows(bar, "movie.mkv"));
  EXPECT_TRUE(BarShows(bar, "50.0 MB / 100.0 MB"));
  ASSERT_TRUE(BarProgress(bar)->is_visible());
  EXPECT_DOUBLE_EQ(BarProgress(bar)->get_fraction(), 0.5);
  // A screen reader reads the card's texts from its button.
  EXPECT_EQ(testkit::Get<Gtk::Button>(window, "ft-mini-open").get_accessible()->get_description(),
            "Transferring…\nmovie.mkv\n50.0 MB / 100.0 MB");
  testkit::ExpectAllNamed(window);
  ScreenshotsAtWidths(window, "file-transfer-mini-bar");

  b.controller.setPageOpen(true);
  testkit::PumpToIdle();
  EXPECT_FALSE(bar.is_visible()) << "hidden while the page is open";
  // Closing the page is not a dismissal: the receive still runs, so the bar returns without a new
  // start.
  b.controller.setPageOpen(false);
  testkit::PumpToIdle();
  EXPECT_TRUE(bar.is_visible());

  testkit::Click(window, "ft-mini-close");
  testkit::PumpToIdle();
  EXPECT_TRUE(b.controller.miniBarDismissed());
  EXPECT_FALSE(bar.is_visible());
  EXPECT_EQ(opened, 0) << "the close button opens nothing";

  // A send starts: the bar is back, for the send side.
  runtime::Spawn(loop(), b.controller.startSend("/home/u/a.bin", kMiniShare));
  loop().RunUntilIdle();
  testkit::PumpToIdle();
  ASSERT_TRUE(bar.is_visible());
  EXPECT_TRUE(BarShows(bar, "Connecting…"));
  auto& send = *b.api.send_calls.back();
  Event unknown;  // a total the sender did not learn yet: the bar only pulses
  unknown.set_state(Event::STATE_TRANSFERRING);
  unknown.set_filename("a.bin");
  // bytes_total stays unset, so there is no fraction and the label names only what is done: 1024
  // bytes read "1.0 KB".
  unknown.set_bytes_done(1024);
  send.queue.Push(unknown);
  loop().RunUntilIdle();
  testkit::PumpToIdle();
  EXPECT_TRUE(BarShows(bar, "a.bin"));
  EXPECT_TRUE(BarProgress(bar)->is_visible());
  EXPECT_TRUE(BarShows(bar, "1.0 KB"));

  // The receiver finishes while the send runs: the bar stays on the send.
  Event done;
  done.set_state(Event::STATE_COMPLETED);
  done.set_filename("movie.mkv");
  done.set_save_path("/home/u/Downloads/movie.mkv");
  call.queue.Push(done);
  loop().RunUntilIdle();
  testkit::PumpToIdle();
  EXPECT_TRUE(BarShows(bar, "a.bin"));

  // A press on the card opens the page.
  testkit::Click(window, "ft-mini-open");
  EXPECT_EQ(opened, 1);

  // The receive has already completed, so the end of the send leaves the bar with nothing to show.
  Event sent;
  sent.set_state(Event::STATE_COMPLETED);
  sent.set_filename("a.bin");
  send.queue.Push(sent);
  loop().RunUntilIdle();
  testkit::PumpToIdle();
  EXPECT_FALSE(bar.is_visible()) << "both sides are done";
  // Ends the receive side and runs its task out while the rig is still alive.
  runtime::Spawn(loop(), b.controller.stopReceive());
  loop().RunUntilIdle();
}

// 699 and 700 are the two sides of the switch: the limit itself already counts as wide.
TEST(FileTransferMiniBarPlace, ClearsTheCompactNavigationBarBelow700) {
  struct Case {
    int width, bottom;
  } cases[] = {{599, 96}, {600, 96}, {699, 96}, {700, 12}, {1280, 12}, {1600, 12}};
  for (const auto& c : cases) {
    EXPECT_EQ(FileTransferMiniBar::BottomMarginFor(c.width), c.bottom) << c.width;
  }
}

}  // namespace
}  // namespace corvane::file_transfer
