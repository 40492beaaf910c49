#pragma once

// The file-transfer and sync services as the quick actions see them, until those services are
// there: nothing is ever received, and choosing either action only logs that it is not there yet.

#include "ui/app/quick_actions/quick_actions_cubit.h"

namespace corvane {

class PendingFileTransfer final : public quick_actions::FileTransferStatus {
 public:
  bool isReceiving() const override { return false; }
  bool isReceiveTransferring() const override { return false; }
  void openFileTransferPage() override;
  sigc::connection OnChange(sigc::slot<void()>) override { return {}; }
};

class PendingSync final : public quick_actions::SyncPort {
 public:
  void sync() override;
};

}  // namespace corvane
