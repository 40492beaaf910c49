#include "ui/widgets/notice_views.h"

#include "ui/runtime/fake_loop.h"
#include "ui/testkit/testkit.h"

#include <gtest/gtest.h>

#include <string>

namespace corvane::widgets {
namespace {

using namespace std::chrono_literals;

class NoticeViewsTest : public testkit::DisplayTest {
 protected:
  // A window with a message area over a label, shown.
  SnackOverlay& Area() {
    Gtk::Window& window = Window(520, 320);
    content_ = std::make_unique<Gtk::Label>("Home");
    overlay_ = std::make_unique<SnackOverlay>(loop());
    overlay_->add(*content_);
    window.add(*overlay_);
    Show(window);
    return *overlay_;
  }

  // Made in the test body: widgets need the display the fixture opens.
  std::unique_ptr<Gtk::Label> content_;
  std::unique_ptr<SnackOverlay> overlay_;
};

TEST_F(NoticeViewsTest, SnackShowsAndHidesOnTheLoopsTime) {
  SnackOverlay& overlay = Area();
  auto& window = *dynamic_cast<Gtk::Window*>(overlay.get_toplevel());

  common::RootNotices notices;
  notices.snack("before the window");  // nowhere to show it yet: nothing happens
  notices.MountMessageArea(&overlay);
  EXPECT_FALSE(overlay.Showing());
  notices.snack("Node test finished: 12 nodes available");
  notices.snack("Second message", 2s);
  testkit::PumpToIdle();
  EXPECT_TRUE(overlay.Showing());
  EXPECT_EQ(overlay.Text(), "Node test finished: 12 nodes available");
  testkit::Screenshot(window, "kivo-snack");

  Advance(3999ms);
  EXPECT_TRUE(overlay.Showing());
  EXPECT_EQ(overlay.Text(), "Node test finished: 12 nodes available");
  Advance(1ms);  // 4 s: the first goes, the waiting one comes
  EXPECT_TRUE(overlay.Showing());
  EXPECT_EQ(overlay.Text(), "Second message");
  Advance(2s);
  EXPECT_FALSE(overlay.Showing());
  testkit::Screenshot(window, "kivo-snack-hidden");
  notices.MountMessageArea(nullptr);
}

TEST_F(NoticeViewsTest, AMessageUntilDismissedHasACloseButtonAndLetsTheNextOneShow) {
  SnackOverlay& overlay = Area();
  common::RootNotices notices;
  notices.MountMessageArea(&overlay);
  notices.snack("3 subscriptions failed", common::kUntilDismissed);
  notices.snack("Failed to add subscription");
  testkit::PumpToIdle();
  Advance(std::chrono::hours(24 * 400));
  EXPECT_EQ(overlay.Text(), "3 subscriptions failed");
  auto& close = testkit::Get<Gtk::Button>("snack-close");
  EXPECT_TRUE(close.get_visible());
  testkit::Click(close);
  EXPECT_EQ(overlay.Text(), "Failed to add subscription");
  notices.MountMessageArea(nullptr);
}

TEST_F(NoticeViewsTest, ActionHidesTheSnackThenRuns) {
  SnackOverlay& overlay = Area();
  int details = 0;
  bool showing_when_run = true;
  overlay.Show({"Successfully updated 1 subscription", std::nullopt,
                SnackAction{"Failure detail",
                            [&] {
                              ++details;
                              showing_when_run = overlay.Showing();
                            }},
                false});
  EXPECT_TRUE(testkit::Get<Gtk::Button>("snack-action").get_visible());
  EXPECT_EQ(testkit::Get<Gtk::Button>("snack-action").get_label(), "Failure detail");
  testkit::Screenshot(*dynamic_cast<Gtk::Window*>(overlay.get_toplevel()), "kivo-snack-action");
  testkit::Click(overlay, "snack-action");
  EXPECT_EQ(details, 1);
  EXPECT_FALSE(showing_when_run);
  EXPECT_FALSE(overlay.Showing());
}

TEST_F(NoticeViewsTest, PersistentSnackStaysUntilDismissedOrRemoved) {
  SnackOverlay& overlay = Area();
  const SnackId downloading = overlay.Show({"Downloading 1.4.0...", std::nullopt, {}, true});
  const SnackId after = overlay.Show({"Installed", 1s, {}, false});
  EXPECT_TRUE(testkit::Get<Gtk::Spinner>("snack-progress").get_visible());
  EXPECT_TRUE(testkit::Get<Gtk::Button>("snack-close").get_visible());
  testkit::Screenshot(*dynamic_cast<Gtk::Window*>(overlay.get_toplevel()), "kivo-snack-progress");
  Advance(1h);
  EXPECT_EQ(overlay.Current(), downloading);  // no timer: still there
  overlay.Remove(downloading);                // the download ended
  EXPECT_EQ(overlay.Current(), after);
  EXPECT_FALSE(testkit::Get<Gtk::Spinner>("snack-progress").get_visible());
  EXPECT_FALSE(testkit::Get<Gtk::Button>("snack-close").get_visible());
  Advance(1s);
  EXPECT_FALSE(overlay.Showing());

  overlay.Show({"Failed nodes: 3", std::nullopt, {}, false});
  testkit::Click(overlay, "snack-close");
  EXPECT_FALSE(overlay.Showing());
}

TEST_F(NoticeViewsTest, RemovalOfTheCurrentOrAWaitingSnack) {
  SnackOverlay& overlay = Area();
  overlay.RemoveCurrent();  // nothing shown: nothing happens
  overlay.Show({"Getting Nodes/Subscriptions", 10s, {}, false});
  const SnackId waiting = overlay.Show({"never shown", 4s, {}, false});
  overlay.Show({"Successfully got 3 nodes", std::nullopt, {}, false});
  overlay.Remove(waiting);
  EXPECT_EQ(overlay.Waiting(), 1u);
  overlay.RemoveCurrent();  // the result replaces the progress note at once
  EXPECT_EQ(overlay.Text(), "Successfully got 3 nodes");
  Advance(10s);  // the removed snack's timer is gone with it
  EXPECT_TRUE(overlay.Showing());
  EXPECT_EQ(overlay.Text(), "Successfully got 3 nodes");
  overlay.Remove(waiting);  // gone already
}

TEST_F(NoticeViewsTest, ANarrowFloatingNoteKeepsItsWidth) {
  SnackOverlay& overlay = Area();
  Snack note{"Getting Nodes/Subscriptions", std::chrono::seconds(10), {}, false, 300};
  overlay.Show(note);
  testkit::PumpToIdle();
  Gtk::Widget* frame = testkit::Get(overlay, "snack-text").get_parent();
  int w = -2, h = -2;
  frame->get_size_request(w, h);
  EXPECT_EQ(w, 300);
  Advance(std::chrono::seconds(10));
  overlay.Show({"wide again", std::nullopt, {}, false, std::nullopt});
  frame->get_size_request(w, h);
  EXPECT_EQ(w, -1);
}

TEST_F(NoticeViewsTest, ASnacksOwnStyleClassLastsAsLongAsTheSnack) {
  SnackOverlay& overlay = Area();
  Snack error{"Key \"a\" already exists", std::chrono::seconds(2), {}, false, {}, "tone-error"};
  overlay.Show(error);
  overlay.Show({"Copied", std::chrono::seconds(2), {}, false, {}});
  testkit::PumpToIdle();
  Gtk::Widget* frame = testkit::Get(overlay, "snack-text").get_parent();
  EXPECT_TRUE(frame->get_style_context()->has_class("tone-error"));
  EXPECT_TRUE(frame->get_style_context()->has_class("kivo-snack"));
  Advance(std::chrono::seconds(2));
  EXPECT_EQ(overlay.Text(), "Copied");
  EXPECT_FALSE(frame->get_style_context()->has_class("tone-error"));
  EXPECT_TRUE(frame->get_style_context()->has_class("kivo-snack"));
}

TEST_F(NoticeViewsTest, AnEditorHasAMessageAreaOfItsOwn) {
  Gtk::Window& window = Window(520, 320);
  Gtk::Box box(Gtk::ORIENTATION_HORIZONTAL);
  SnackOverlay root(loop());
  SnackOverlay editor(loop(), "editor-message-area");
  Gtk::Label a("page"), b("form");
  root.add(a);
  editor.add(b);
  box.pack_start(root, Gtk::PACK_EXPAND_WIDGET);
  box.pack_start(editor, Gtk::PACK_EXPAND_WIDGET);
  window.add(box);
  Show(window);
  editor.Show({"invalid port", 5s, {}, false});
  EXPECT_TRUE(editor.Showing());
  EXPECT_FALSE(root.Showing());
  EXPECT_EQ(testkit::Find(window, "editor-message-area"), &editor);
}

TEST_F(NoticeViewsTest, FatalDialogClosesOrExits) {
  Gtk::Window& window = Window(520, 320);
  Show(window);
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
  testkit::Settle(dialog);
  EXPECT_TRUE(dialog.get_visible());
  testkit::ExpectAllNamed(dialog);
  testkit::Screenshot(dialog, "kivo-fatal");
  testkit::Click(dialog, "fatal-close");
  EXPECT_FALSE(dialog.get_visible());
  EXPECT_EQ(exits, 0);
  notices.fatalMessageDialog("again");
  testkit::Click(*host.Current(), "fatal-exit");
  EXPECT_EQ(exits, 1);
}

}  // namespace
}  // namespace corvane::widgets
