#pragma once

// What the update service's two reports do with the person: a newer release is offered in a
// dialog whose "Okay" downloads it under a note that stays until the download has ended, and a
// downloaded installer is offered in a dialog whose "Install" stops a connected core and opens the
// terminal; "Skip this version" in either marks the version skipped. Both dialogs open only while
// the root window is there to hold them; a report without it is only logged. A failing action's
// text comes back in an alert ("Failed to install update, reason: " and the error).
//
// The window mounts itself as the host (`UpdatePromptSlot`), so that the graph can make the
// prompts with the service, before or after the window exists. Loop thread only; no GTK.

#include "common/errors/errors.h"
#include "ui/app/dialogs/shell_dialogs_cubit.h"
#include "ui/common/notices.h"
#include "ui/l10n/l10n.h"
#include "ui/runtime/holders.h"
#include "ui/runtime/loop.h"
#include "ui/runtime/task.h"
#include "ui/ui_common/auto_update_service.h"

#include <functional>
#include <optional>
#include <string>

namespace corvane {

enum class UpdateOffer { newer, downloaded };

// The root window's side: the dialog, its answer, and the alert.
class UpdatePromptHost {
 public:
  virtual ~UpdatePromptHost() = default;
  // Opens the dialog for `version` with `notes` as plain text; the choice once it closes, none when
  // it went without one (the window closed, Escape).
  virtual runtime::Task<std::optional<dialogs::UpdateChoice>> AskUpdate(UpdateOffer offer,
                                                                        std::string version,
                                                                        std::string notes) = 0;
  virtual void Alert(std::string text) = 0;
  // The texts of the window's language.
  virtual const l10n::AppLocalizations& Texts() = 0;
};

// Where the window mounts itself while it is there.
class UpdatePromptSlot {
 public:
  void Mount(UpdatePromptHost* host) { host_ = host; }
  UpdatePromptHost* Host() const { return host_; }

 private:
  UpdatePromptHost* host_ = nullptr;
};

class UpdatePrompts {
 public:
  // `stop_if_connected` runs before an install (none: no core to stop).
  UpdatePrompts(runtime::Loop& loop, common::RootNotices& notices, UpdatePromptSlot& slot,
                ui_common::AutoUpdateService& service,
                std::function<runtime::Task<quarl::Error>()> stop_if_connected);

  // The service's two callbacks.
  void NewerRelease(const ui_common::GitHubRelease& release);
  void InstallerReady(const ui_common::DownloadedInstaller& installer);

  // The flows themselves, awaited by tests.
  runtime::Task<void> OfferRelease(ui_common::GitHubRelease release);
  runtime::Task<void> OfferInstaller(ui_common::DownloadedInstaller installer);

 private:
  runtime::Task<void> Answered(std::optional<dialogs::UpdateChoice> choice,
                               std::function<void()> skip,
                               std::function<runtime::Task<quarl::Error>()> proceed);

  runtime::Loop& loop_;
  common::RootNotices& notices_;
  UpdatePromptSlot& slot_;
  ui_common::AutoUpdateService& service_;
  std::function<runtime::Task<quarl::Error>()> stop_if_connected_;
  // Last: the flows end before what they use goes.
  runtime::Lifetime lifetime_;
};

}  // namespace corvane
