#pragma once

// How code outside any screen reaches the user: snack bars on the root message area, the fatal
// dialog on the root navigator, the texts of the language in force. Both places exist only once
// the window is built; until then (and after it is gone) every call here does nothing, without
// error. Loop thread only.

#include "ui/l10n/l10n.h"
#include "ui/runtime/loop.h"

#include <chrono>
#include <optional>
#include <string>
#include <vector>

namespace corvane::common {

inline constexpr runtime::Duration kDefaultSnackDuration = std::chrono::seconds(4);
// A snack shown for this long stays until the user dismisses it: it gets a close button.
inline constexpr runtime::Duration kUntilDismissed = runtime::Duration::max();

// The root message area.
class SnackHost {
 public:
  virtual ~SnackHost() = default;
  virtual void ShowSnack(const std::string& message, runtime::Duration duration) = 0;
  // Takes away the snack bar that is showing, if any.
  virtual void HideSnack() {}
};

// The root navigator.
class DialogHost {
 public:
  virtual ~DialogHost() = default;
  virtual void ShowFatal(const std::string& message) = 0;
};

class RootNotices {
 public:
  // The view mounts its parts as it builds them and unmounts them before they go.
  void MountMessageArea(SnackHost* host) { snack_host_ = host; }
  void MountNavigator(DialogHost* host, const l10n::AppLocalizations* l10n) {
    dialog_host_ = host;
    l10n_ = host != nullptr ? l10n : nullptr;
  }
  void SetLocalizations(const l10n::AppLocalizations* l10n) {
    if (dialog_host_ != nullptr) l10n_ = l10n;
  }

  // Shows `message` for `duration` (4 s when none is given). Nothing happens for no message or
  // while the message area is not mounted.
  void snack(const std::optional<std::string>& message,
             std::optional<runtime::Duration> duration = std::nullopt) {
    if (!message || snack_host_ == nullptr) return;
    snack_host_->ShowSnack(*message, duration.value_or(kDefaultSnackDuration));
  }
  // Takes away the snack bar that is showing; nothing while the message area is not mounted.
  void hideSnack() {
    if (snack_host_ != nullptr) snack_host_->HideSnack();
  }
  void fatalMessageDialog(const std::string& message) {
    if (dialog_host_ != nullptr) dialog_host_->ShowFatal(message);
  }
  // Whether the root navigator is mounted (a fatal dialog would show).
  bool navigatorMounted() const { return dialog_host_ != nullptr; }
  // The texts of the root navigator's language; none before it is mounted.
  const l10n::AppLocalizations* rootLocalizations() const { return l10n_; }

  // Set when start-up could not open the database or reach the API client before the navigator
  // existed; shown and cleared after the first frame.
  std::optional<std::string> startupError;
  // Whether the interface runs as root; false until the check has finished.
  bool isRunningAsAdmin = false;

 private:
  SnackHost* snack_host_ = nullptr;
  DialogHost* dialog_host_ = nullptr;
  const l10n::AppLocalizations* l10n_ = nullptr;
};

// Records what would have been shown, for headless tests of the code that reports to the user.
class RecordingNoticeHost final : public SnackHost, public DialogHost {
 public:
  struct Snack {
    std::string message;
    runtime::Duration duration;
  };
  void ShowSnack(const std::string& message, runtime::Duration duration) override {
    snacks.push_back({message, duration});
  }
  void HideSnack() override { ++hidden; }
  void ShowFatal(const std::string& message) override { fatals.push_back(message); }

  std::vector<Snack> snacks;
  int hidden = 0;
  std::vector<std::string> fatals;
};

}  // namespace corvane::common
