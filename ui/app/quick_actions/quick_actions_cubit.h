#pragma once

// The quick actions behind the application's logo: "File transfer" and "Sync". The holder follows
// the file-transfer service (whether a file is being received, and whether its bytes flow) for
// the badge, the status line and the tooltip, and decides whether a press opens the menu.

#include "ui/l10n/l10n.h"
#include "ui/runtime/holders.h"

#include <sigc++/connection.h>

#include <optional>

namespace corvane::quick_actions {

// What the menu needs from the file-transfer service. `changes` announces every change of the two
// readings.
class FileTransferStatus {
 public:
  virtual ~FileTransferStatus() = default;
  virtual bool isReceiving() const = 0;
  virtual bool isReceiveTransferring() const = 0;
  virtual void openFileTransferPage() = 0;
  virtual sigc::connection OnChange(sigc::slot<void()> changed) = 0;
};

class SyncPort {
 public:
  virtual ~SyncPort() = default;
  virtual void sync() = 0;
};

struct QuickActionsState {
  bool receiving = false;
  // "Transferring…" once bytes flow, "Waiting for sender…" before; none while nothing is received.
  std::optional<l10n::TextId> status;
  // The status, or "File transfer".
  l10n::TextId tooltip = l10n::TextId::kQuickFileTransfer;
  bool menu_open = false;
  friend bool operator==(const QuickActionsState&, const QuickActionsState&) = default;
};

QuickActionsState StateOf(bool receiving, bool transferring, bool menu_open);

class QuickActionsCubit : public runtime::Cubit<QuickActionsState> {
 public:
  QuickActionsCubit(runtime::Loop& loop, FileTransferStatus& transfer, SyncPort& sync);
  ~QuickActionsCubit() override;

  // A press on the logo: true when the menu is to open, false while it is open already.
  bool Press();
  void MenuClosed();
  void ChooseFileTransfer();
  void ChooseSync();

 private:
  void Refresh();

  FileTransferStatus& transfer_;
  SyncPort& sync_;
  sigc::connection changes_;
};

}  // namespace corvane::quick_actions
