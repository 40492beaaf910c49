#pragma once

// The file transfer as the application assembles it: the realm services the receiver is built
// with (this device's id, this run's rendezvous servers, the account's realm secret), and the
// controller as the quick actions follow it, whose "open the page" the root view supplies.

#include "ui/app/file_transfer/file_transfer_controller.h"
#include "ui/app/quick_actions/quick_actions_cubit.h"

#include <functional>

namespace corvane {

class AppFileTransferRealm final : public file_transfer::RealmServices {
 public:
  explicit AppFileTransferRealm(pref_helper::PrefHelperExtension& prefs) : prefs_(prefs) {}
  std::string deviceId() override { return prefs_.uniqueDeviceId(); }
  utils::RealmRendezvous servers() override { return utils::RealmRendezvousFromEnvironment(); }
  // The account's realm secret comes with signing in; until then the maker's server is refused.
  runtime::Task<quarl::Result<std::string>> fetchRealmSecret() override;

 private:
  pref_helper::PrefHelperExtension& prefs_;
};

class ControllerTransferStatus final : public quick_actions::FileTransferStatus {
 public:
  explicit ControllerTransferStatus(file_transfer::FileTransferController& c) : c_(c) {}
  bool isReceiving() const override { return c_.isReceiving(); }
  bool isReceiveTransferring() const override { return c_.isReceiveTransferring(); }
  void openFileTransferPage() override;
  sigc::connection OnChange(sigc::slot<void()> changed) override {
    return c_.AddListener(std::move(changed));
  }
  // Set by the root view once it can push pages.
  std::function<void()> opener;

 private:
  file_transfer::FileTransferController& c_;
};

}  // namespace corvane
