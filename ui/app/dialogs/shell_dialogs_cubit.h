#pragma once

// The rules of the shell's dialogs: the sudo password prompt's remember flag, and what the two
// update dialogs do after they close.

#include "common/errors/errors.h"
#include "ui/pref_helper/pref_helper.h"
#include "ui/runtime/holders.h"
#include "ui/runtime/task.h"

#include <functional>
#include <optional>
#include <string>

namespace corvane::dialogs {

struct SudoPassword {
  std::string password;  // as typed; an empty one is confirmed like any other
  bool remember = false;
  bool operator==(const SudoPassword&) const = default;
};

// The state is the remember flag; flipping it stores it at once, whether or not the prompt is
// then confirmed.
class SudoPasswordCubit : public runtime::Cubit<bool> {
 public:
  SudoPasswordCubit(runtime::Loop& loop, pref_helper::PrefHelperExtension& prefs)
      : Cubit(loop, prefs.storeSudoPasswordInMemory()), prefs_(prefs) {}
  void SetRemember(bool remember) {
    prefs_.setStoreSudoPasswordInMemory(remember);
    Emit(remember);
  }
  SudoPassword Confirm(std::string text) const { return {std::move(text), State()}; }

 private:
  pref_helper::PrefHelperExtension& prefs_;
};

// What an update dialog was closed with.
enum class UpdateChoice { skip, proceed };

// The update dialogs close before their action runs; a failing action's text comes back for an
// alert ("Failed to install update, reason: " and the error). None when it succeeded or was
// skipped.
runtime::Task<std::optional<std::string>> RunUpdateChoice(
    UpdateChoice choice, std::function<void()> on_skip,
    std::function<runtime::Task<quarl::Error>()> on_proceed, std::string failure_prefix);

}  // namespace corvane::dialogs
