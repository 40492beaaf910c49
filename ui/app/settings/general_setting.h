#pragma once

// The general settings as one holder: theme, latency method, the refresh of the geo files, the
// periodic node tests, the speed-test size, the sampling period of the live speed figures and the
// language. None of them restarts the core: each is stored at once and the service concerned is
// told; what the core's configuration uses reaches it at its next start. No GTK here.

#include "common/errors/errors.h"
#include "ui/common/notices.h"
#include "ui/l10n/l10n.h"
#include "ui/pref_helper/pref_helper.h"
#include "ui/runtime/holders.h"
#include "ui/runtime/task.h"

#include <array>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace corvane::settings {

// The sampling periods offered, in seconds.
inline constexpr std::array<int, 5> kSamplingChoices = {1, 2, 3, 5, 10};

// The language page's rows: the languages whose texts are not machine-translated, the note, then
// the marked ones; zh, en, ru within each group.
struct LanguageRow {
  std::optional<l10n::Language> language;  // none: the note
};
std::vector<LanguageRow> LanguageRows();
bool MachineTranslated(l10n::Language language);
// The name a row of the language page shows, the same in every language: "简体中文(中国)",
// "English(United States)", "русский".
std::string_view LanguageDisplayName(l10n::Language language);

struct GeneralPorts {
  pref_helper::PrefHelperExtension* prefs = nullptr;
  // Re-plans the geo refresh from the stored flag and interval.
  std::function<void()> geo_reset;
  // Starts (true) or stops the periodic node tests.
  std::function<void(bool)> node_tests;
  // Stores the node-test interval and re-times a running schedule.
  std::function<void(int64_t)> reset_node_interval;
  // The live speed figures' period, in seconds, and the period in force.
  std::function<void(int)> set_sampling;
  int sampling_seconds = 3;
  std::function<void(l10n::Language)> set_locale;
  std::function<void(pref_helper::ThemeMode)> set_theme;
  // "Update Now": both geo files downloaded and handed to the core's API for processing.
  std::function<runtime::Task<quarl::Error>()> update_geo;
  // "Restore to Default": the built-in simplified geo files written over the local ones.
  std::function<runtime::Task<quarl::Error>()> restore_geo;
  common::RootNotices* notices = nullptr;
  const l10n::AppLocalizations* l10n = nullptr;
};

struct GeneralState {
  pref_helper::ThemeMode theme = pref_helper::ThemeMode::system;
  pref_helper::PingMode ping = pref_helper::PingMode::Real;
  bool auto_geo = true;
  std::string geo_interval;
  bool auto_test = true;
  std::string node_interval;
  std::string speed_test_bytes;
  int sampling_seconds = 3;
  std::optional<l10n::Language> language;
  // "Update Now" and "Restore to Default" under way (each shows a progress indicator in place of
  // its label and stays pressable).
  bool updating_geo = false;
  bool restoring_geo = false;
  // "Time used to retrieve a result" stands under the latency method while it is `Real`.
  bool ShowsRealLatencyNote() const { return ping == pref_helper::PingMode::Real; }
  bool operator==(const GeneralState&) const = default;
};

class GeneralSettingCubit : public runtime::Cubit<GeneralState> {
 public:
  GeneralSettingCubit(runtime::Loop& loop, GeneralPorts ports);

  void ChooseTheme(pref_helper::ThemeMode mode);
  void ChoosePingMode(pref_helper::PingMode mode);
  void ToggleAutoUpdateGeo(bool on);
  // An empty text or one that is no number does nothing; a number below 1 turns the field into
  // "1" and stores 1. Returns the field's text.
  std::string EditGeoInterval(std::string text);
  void ToggleNodeTests(bool on);
  // A number (0 included, which the service takes as one minute) is handed to the service.
  void EditNodeTestInterval(std::string text);
  // Stored only within 1000 to 100000000 bytes; other input stays in the field, unstored.
  void EditSpeedTestBytes(std::string text);
  void ChooseSampling(int seconds);
  void ChooseLanguage(l10n::Language language);
  // Each marks itself busy, awaits its service and tells the outcome in the snack bar: "Geo
  // update success", or the error (logged with its own message).
  runtime::Task<void> UpdateGeoNow();
  runtime::Task<void> RestoreDefaultGeo();
  void StartUpdateGeoNow();
  void StartRestoreDefaultGeo();

 private:
  runtime::Task<void> RunGeo(bool restore);

  GeneralPorts ports_;
};

}  // namespace corvane::settings
