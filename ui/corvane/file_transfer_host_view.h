#pragma once

// The "File transfer" page over the window: pushed full-screen when the quick actions or the mini
// bar ask for it, taken away by "Minimize". The transfer itself lives in the controller, so
// closing the page stops nothing.

#include "ui/app/file_transfer/file_transfer_page_view.h"
#include "ui/common/notices.h"
#include "ui/data/realm_device/realm_device.h"
#include "ui/runtime/jobs.h"
#include "ui/widgets/adaptive_dialog.h"

#include <functional>
#include <memory>

namespace corvane {

struct FileTransferHostDeps {
  runtime::Loop& loop;
  file_transfer::FileTransferController& controller;
  pref_helper::PrefHelperExtension& prefs;
  common::RootNotices& notices;
  ports::Clipboard& clipboard;
  ports::FilePicker& picker;
  runtime::JobThread& blocking;
  std::function<widgets::EditorPlace()> place;
  std::function<const l10n::AppLocalizations&()> l10n;
  // Whether a user is signed in; the page lists the account's devices only then.
  std::function<bool()> signedIn;
  // The account's device list; none leaves "Your devices" empty.
  realm_device::RealmDeviceService* devices = nullptr;
};

class FileTransferHost {
 public:
  explicit FileTransferHost(FileTransferHostDeps deps);
  ~FileTransferHost();
  void Open();

 private:
  void Close();
  runtime::Task<std::optional<file_transfer::RealmServerEndpoint>> AskEndpoint(
      file_transfer::RegenerateChoice initial);

  FileTransferHostDeps d_;
  std::unique_ptr<file_transfer::FileTransferPageCubit> cubit_;
  std::unique_ptr<file_transfer::FileTransferPageView> view_;
  runtime::Lifetime lifetime_;
};

}  // namespace corvane
