#include "ui/app/quick_actions/quick_actions_view.h"

#include "ui/app/quick_actions/quick_actions_fakes.h"
#include "ui/runtime/fake_loop.h"
#include "ui/testkit/testkit.h"

#include <gtest/gtest.h>

namespace corvane::quick_actions {
namespace {

class QuickActionsViewTest : public testkit::DisplayTest {};

TEST_F(QuickActionsViewTest, TheLogoOpensTheMenuAndShowsAReceive) {
  testing::FakeTransfer transfer;
  testing::FakeSync sync;
  QuickActionsCubit cubit(loop(), transfer, sync);
  const auto& en = l10n::AppLocalizations::Of(l10n::Language::en);
  Gtk::Window& window = Window(600, 120);
  Gtk::Box bar(Gtk::ORIENTATION_HORIZONTAL);
  auto* logo = Gtk::make_managed<Gtk::Image>();
  logo->set_from_icon_name("network-workgroup-symbolic", Gtk::ICON_SIZE_BUTTON);
  GlobalQuicActionMenuAnchor anchor(cubit, en, logo);
  bar.pack_start(anchor, Gtk::PACK_SHRINK);
  window.add(bar);
  Show(window);
  testkit::ExpectAllNamed(window);
  EXPECT_EQ(anchor.get_tooltip_text(), "File transfer");
  EXPECT_FALSE(anchor.Badge().get_visible());
  EXPECT_EQ(anchor.get_allocated_width(), 80);

  transfer.Set(true, false);
  testkit::PumpToIdle();
  EXPECT_TRUE(anchor.Badge().get_visible());
  EXPECT_EQ(anchor.get_tooltip_text(), "Waiting for sender…");
  transfer.Set(true, true);
  testkit::PumpToIdle();
  EXPECT_EQ(anchor.get_tooltip_text(), "Transferring…");
  ScreenshotsAtWidths(window, "quick-actions", 120);

  // A press opens the menu after the frame; a second press leaves it open.
  testkit::Press(anchor);
  testkit::Release(anchor);
  testkit::PumpToIdle();
  ASSERT_TRUE(anchor.Menu().get_visible());
  EXPECT_TRUE(anchor.TransferStatus().get_visible());
  EXPECT_EQ(anchor.TransferStatus().get_text(), "Transferring…");
  testkit::Press(anchor);
  testkit::Release(anchor);
  testkit::PumpToIdle();
  EXPECT_TRUE(anchor.Menu().get_visible());
  testkit::Click(anchor.Menu(), "quick-sync");
  testkit::PumpToIdle();
  EXPECT_EQ(sync.syncs, 1);
  EXPECT_FALSE(cubit.State().menu_open);
  EXPECT_FALSE(anchor.Menu().get_visible());
  EXPECT_EQ(transfer.opened, 0);
}

TEST_F(QuickActionsViewTest, FileTransferOpensItsPageWithoutALogo) {
  testing::FakeTransfer transfer;
  testing::FakeSync sync;
  QuickActionsCubit cubit(loop(), transfer, sync);
  Gtk::Window& window = Window(600, 120);
  Gtk::Box bar(Gtk::ORIENTATION_HORIZONTAL);
  // Without a logo the anchor shows the "more" icon.
  GlobalQuicActionMenuAnchor anchor(cubit, l10n::AppLocalizations::Of(l10n::Language::zh));
  bar.pack_start(anchor, Gtk::PACK_SHRINK);
  window.add(bar);
  Show(window);
  EXPECT_EQ(anchor.get_tooltip_text(), "文件传输");
  testkit::Press(anchor);
  testkit::Release(anchor);
  testkit::PumpToIdle();
  ASSERT_TRUE(anchor.Menu().get_visible());
  EXPECT_FALSE(anchor.TransferStatus().get_visible());
  testkit::Click(anchor.Menu(), "quick-file-transfer");
  testkit::PumpToIdle();
  EXPECT_EQ(transfer.opened, 1);
  EXPECT_EQ(sync.syncs, 0);
}

}  // namespace
}  // namespace corvane::quick_actions
