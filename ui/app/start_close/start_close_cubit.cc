#include "ui/app/start_close/start_close_cubit.h"

#include "ui/utils/log.h"

#include <cstdlib>
#include <string_view>

namespace corvane::start_close {

using quarl::Error;
using runtime::Task;

namespace {

// C++ keeps no stack trace with an error; the snack bar keeps its place.
constexpr std::string_view kNoStackTrace = "";

}  // namespace

StartCloseLook LookOf(tm::QuarlStatus status) {
  using C = StartCloseLook::Content;
  using K = StartCloseLook::Command;
  using l10n::TextId;
  switch (status) {
    case tm::QuarlStatus::disconnected:
      return {C::play, false, TextId::kStartButton, false, K::start};
    case tm::QuarlStatus::connecting:
      return {C::ring, false, TextId::kStatusConnecting, false, K::none};
    case tm::QuarlStatus::connected:
      return {C::stop, false, TextId::kDisconnect, true, K::stop};
    case tm::QuarlStatus::disconnecting:
      return {C::ring, false, TextId::kStatusDisconnecting, true, K::none};
    case tm::QuarlStatus::reconnecting:
      return {C::ring, false, TextId::kStatusReconnecting, false, K::none};
    case tm::QuarlStatus::unknown:
      return {C::play, true, TextId::kStatusUnknown, false, K::start};
    case tm::QuarlStatus::preparing:
      return {C::ring, false, TextId::kStatusPreparing, false, K::none};
  }
  return {};
}

std::optional<int> SqliteExtendedCode(const Error& err) {
  // The database's errors end "(SQLITE_BUSY, code 5)".
  const std::string& text = err.Message();
  const size_t open = text.rfind("(SQLITE_");
  if (open == std::string::npos) return std::nullopt;
  const size_t code = text.find(", code ", open);
  if (code == std::string::npos) return std::nullopt;
  const char* digits = text.c_str() + code + 7;
  char* end = nullptr;
  long value = std::strtol(digits, &end, 10);
  if (end == digits || *end != ')') return std::nullopt;
  return static_cast<int>(value);
}

std::string StartFailureText(const Error& err, const l10n::AppLocalizations& texts) {
  using l10n::TextId;
  if (const controller::ConfigException* config = controller::AsConfigException(err)) {
    return texts.Text(TextId::kFailedToStart) + config->message + texts.Text(TextId::kStackTrace) +
           std::string(kNoStackTrace);
  }
  if (std::optional<int> code = SqliteExtendedCode(err); code && *code == 5) {
    return texts.Text(TextId::kDatabaseWrong) + err.Message() +
           texts.Text(TextId::kRestartMightHelp);
  }
  return texts.Text(TextId::kFailedToStart) + err.Message() + texts.Text(TextId::kStackTrace) +
         std::string(kNoStackTrace);
}

StartCloseCubit::StartCloseCubit(runtime::Loop& loop, pref_helper::PrefHelperExtension& prefs,
                                 controller::QuarlController& controller,
                                 common::RootNotices& notices)
    : Cubit(loop, StartCloseState{}), prefs_(prefs), controller_(controller), notices_(notices) {
  status_conn_ = controller_.statusStream().Listen(
      [this](const tm::QuarlStatus& s) { Emit(StartCloseState{s}); });
  // The stream of a status subject never fails; its end resets the button as a failure would.
  controller_.statusStream().OnDone([this] {
    if (IsClosed()) return;
    utils::Logger().E("quarl state stream error");
    utils::ReportError("quarl state stream error", "stream closed");
    Emit(StartCloseState{tm::QuarlStatus::unknown});
  });
}

StartCloseCubit::~StartCloseCubit() { status_conn_.disconnect(); }

void StartCloseCubit::Close() {
  status_conn_.disconnect();
  Cubit::Close();
}

const l10n::AppLocalizations& StartCloseCubit::Texts() const {
  const l10n::AppLocalizations* texts = notices_.rootLocalizations();
  return texts != nullptr ? *texts : l10n::AppLocalizations::Of(l10n::Language::en);
}

void StartCloseCubit::start() { Start(Starting(), "start"); }
void StartCloseCubit::stop() { Start(Stopping(), "stop"); }

Task<void> StartCloseCubit::Starting() {
  using l10n::TextId;
  if (!prefs_.routingMode()) {
    notices_.snack(Texts().Text(TextId::kFailedToStart) + Texts().Text(TextId::kSelectRoutingMode) +
                       Texts().Text(TextId::kStackTrace),
                   kStartFailureSnack);
    co_return;
  }
  prefs_.setConnect(true);
  Error err = co_await controller_.start();
  if (!err) co_return;
  const bool busy = SqliteExtendedCode(err) == std::optional<int>(5);
  if (!busy) {
    utils::Logger().E("start error", err.Message());
    if (!controller::AsConfigException(err) && !SqliteExtendedCode(err)) {
      utils::ReportError("start error", err);
    }
  }
  notices_.snack(StartFailureText(err, Texts()), kStartFailureSnack);
}

Task<void> StartCloseCubit::Stopping() {
  prefs_.setConnect(false);
  Error err = co_await controller_.stop();
  if (err) notices_.snack(err.Message());
}

InboundCubit::InboundCubit(runtime::Loop& loop, pref_helper::PrefHelperExtension& prefs,
                           controller::QuarlController& controller, common::RootNotices& notices)
    : Cubit(loop, prefs.inboundMode()), prefs_(prefs), controller_(controller), notices_(notices) {}

void InboundCubit::setInboundMode(tm::InboundMode mode) {
  Emit(mode);
  prefs_.setInboundMode(mode);
  Start(Changing(), "changeInboundMode");
}

Task<void> InboundCubit::Changing() {
  Error err = co_await controller_.changeInboundMode();
  if (!err) co_return;
  utils::Logger().E("changeInboundMode error", err.Message());
  const l10n::AppLocalizations* texts = notices_.rootLocalizations();
  if (texts == nullptr) texts = &l10n::AppLocalizations::Of(l10n::Language::en);
  notices_.snack(texts->Text(l10n::TextId::kFailedToChangeInbound));
}

}  // namespace corvane::start_close
