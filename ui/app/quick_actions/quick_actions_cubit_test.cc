#include "ui/app/quick_actions/quick_actions_cubit.h"

#include "ui/app/quick_actions/quick_actions_fakes.h"

#include "ui/runtime/fake_loop.h"

#include <gtest/gtest.h>

namespace corvane::quick_actions {
namespace {

using l10n::TextId;

using testing::FakeSync;
using testing::FakeTransfer;

TEST(QuickActionsCubitTest, TheStatusAndTooltipFollowTheTransfer) {
  struct Case {
    bool receiving, transferring;
    std::optional<TextId> status;
    TextId tooltip;
  };
  const Case cases[] = {
      {false, false, std::nullopt, TextId::kQuickFileTransfer},
      {false, true, std::nullopt, TextId::kQuickFileTransfer},  // bytes without a receive
      {true, false, TextId::kQuickWaitingForSender, TextId::kQuickWaitingForSender},
      {true, true, TextId::kQuickTransferring, TextId::kQuickTransferring},
  };
  runtime::FakeLoop loop;
  FakeTransfer transfer;
  FakeSync sync;
  QuickActionsCubit cubit(loop, transfer, sync);
  for (const Case& c : cases) {
    transfer.Set(c.receiving, c.transferring);
    EXPECT_EQ(cubit.State().receiving, c.receiving);
    EXPECT_EQ(cubit.State().status, c.status);
    EXPECT_EQ(cubit.State().tooltip, c.tooltip);
  }
}

TEST(QuickActionsCubitTest, APressWhileTheMenuIsOpenLeavesItOpen) {
  runtime::FakeLoop loop;
  FakeTransfer transfer;
  FakeSync sync;
  QuickActionsCubit cubit(loop, transfer, sync);
  EXPECT_TRUE(cubit.Press());
  EXPECT_TRUE(cubit.State().menu_open);
  EXPECT_FALSE(cubit.Press());
  // A change of the transfer keeps the menu's state.
  transfer.Set(true, false);
  EXPECT_TRUE(cubit.State().menu_open);
  cubit.MenuClosed();
  EXPECT_FALSE(cubit.State().menu_open);
  EXPECT_TRUE(cubit.Press());
  cubit.ChooseSync();
  cubit.ChooseFileTransfer();
  EXPECT_EQ(sync.syncs, 1);
  EXPECT_EQ(transfer.opened, 1);
}

}  // namespace
}  // namespace corvane::quick_actions
