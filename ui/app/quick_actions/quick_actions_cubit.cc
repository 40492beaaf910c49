#include "ui/app/quick_actions/quick_actions_cubit.h"

namespace corvane::quick_actions {

QuickActionsState StateOf(bool receiving, bool transferring, bool menu_open) {
  QuickActionsState s;
  s.receiving = receiving;
  if (receiving) {
    s.status =
        transferring ? l10n::TextId::kQuickTransferring : l10n::TextId::kQuickWaitingForSender;
  }
  s.tooltip = s.status.value_or(l10n::TextId::kQuickFileTransfer);
  s.menu_open = menu_open;
  return s;
}

QuickActionsCubit::QuickActionsCubit(runtime::Loop& loop, FileTransferStatus& transfer,
                                     SyncPort& sync)
    : Cubit(loop, StateOf(transfer.isReceiving(), transfer.isReceiveTransferring(), false)),
      transfer_(transfer),
      sync_(sync) {
  changes_ = transfer_.OnChange([this] { Refresh(); });
}

QuickActionsCubit::~QuickActionsCubit() { changes_.disconnect(); }

void QuickActionsCubit::Refresh() {
  Emit(StateOf(transfer_.isReceiving(), transfer_.isReceiveTransferring(), State().menu_open));
}

bool QuickActionsCubit::Press() {
  if (State().menu_open) return false;
  QuickActionsState next = State();
  next.menu_open = true;
  Emit(next);
  return true;
}

void QuickActionsCubit::MenuClosed() {
  if (!State().menu_open) return;
  QuickActionsState next = State();
  next.menu_open = false;
  Emit(next);
}

void QuickActionsCubit::ChooseFileTransfer() { transfer_.openFileTransferPage(); }

void QuickActionsCubit::ChooseSync() { sync_.sync(); }

}  // namespace corvane::quick_actions
