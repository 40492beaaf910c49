#pragma once

// The connect button's holder and the inbound mode's. `StartCloseCubit` follows the controller's
// status one for one and turns the failures of a start into the snack bars the user reads (60 s
// for start failures); `InboundCubit` holds the inbound mode and restarts a connected core with a
// new one. Neither passes a failure on to the screen that asked.

#include "common/errors/errors.h"
#include "ui/app/controller/quarl_controller.h"
#include "ui/common/notices.h"
#include "ui/l10n/l10n.h"
#include "ui/pref_helper/pref_helper.h"
#include "ui/runtime/holders.h"
#include "ui/tm/quarl_status.h"

#include <chrono>
#include <optional>
#include <string>

namespace corvane::start_close {

inline constexpr runtime::Duration kStartFailureSnack = std::chrono::seconds(60);

struct StartCloseState {
  tm::QuarlStatus status = tm::QuarlStatus::unknown;
  friend bool operator==(const StartCloseState&, const StartCloseState&) = default;
};

// What the connect button shows for a status: its content, label, colours and command.
struct StartCloseLook {
  enum class Content { play, stop, ring };
  enum class Command { none, start, stop };
  Content content = Content::play;
  // The play icon of `unknown` keeps the default size, not the button's.
  bool default_icon_size = false;
  l10n::TextId label = l10n::TextId::kStartButton;
  // On the error-container colours.
  bool error_colours = false;
  Command command = Command::start;
  bool enabled() const { return command != Command::none; }
  friend bool operator==(const StartCloseLook&, const StartCloseLook&) = default;
};
StartCloseLook LookOf(tm::QuarlStatus status);

// The snack bar text of a failed start, in the given language; none when nothing is shown.
std::string StartFailureText(const quarl::Error& err, const l10n::AppLocalizations& texts);
// The extended result code of an SQLite failure in `err`'s text, if it is one.
std::optional<int> SqliteExtendedCode(const quarl::Error& err);

class StartCloseCubit : public runtime::Cubit<StartCloseState> {
 public:
  StartCloseCubit(runtime::Loop& loop, pref_helper::PrefHelperExtension& prefs,
                  controller::QuarlController& controller, common::RootNotices& notices);
  ~StartCloseCubit() override;

  void start();
  void stop();
  void Close() override;

 private:
  runtime::Task<void> Starting();
  runtime::Task<void> Stopping();
  const l10n::AppLocalizations& Texts() const;

  pref_helper::PrefHelperExtension& prefs_;
  controller::QuarlController& controller_;
  common::RootNotices& notices_;
  sigc::connection status_conn_;
};

class InboundCubit : public runtime::Cubit<tm::InboundMode> {
 public:
  InboundCubit(runtime::Loop& loop, pref_helper::PrefHelperExtension& prefs,
               controller::QuarlController& controller, common::RootNotices& notices);

  void setInboundMode(tm::InboundMode mode);

 private:
  runtime::Task<void> Changing();

  pref_helper::PrefHelperExtension& prefs_;
  controller::QuarlController& controller_;
  common::RootNotices& notices_;
};

}  // namespace corvane::start_close
