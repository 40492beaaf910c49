#pragma once

// Stand-ins for the file-transfer service and the sync service, for the tests of the quick
// actions.

#include "ui/app/quick_actions/quick_actions_cubit.h"

#include <sigc++/signal.h>

namespace corvane::quick_actions::testing {

class FakeTransfer final : public FileTransferStatus {
 public:
  bool isReceiving() const override { return receiving; }
  bool isReceiveTransferring() const override { return transferring; }
  void openFileTransferPage() override { ++opened; }
  sigc::connection OnChange(sigc::slot<void()> changed) override {
    return changes.connect(std::move(changed));
  }
  void Set(bool r, bool t) {
    receiving = r;
    transferring = t;
    changes.emit();
  }
  bool receiving = false, transferring = false;
  int opened = 0;
  sigc::signal<void()> changes;
};

class FakeSync final : public SyncPort {
 public:
  void sync() override { ++syncs; }
  int syncs = 0;
};

}  // namespace corvane::quick_actions::testing
