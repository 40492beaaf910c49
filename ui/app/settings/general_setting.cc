#include "ui/app/settings/general_setting.h"

#include "ui/app/settings/advanced_setting.h"
#include "ui/utils/log.h"

namespace corvane::settings {
namespace {

GeneralState Stored(const GeneralPorts& ports) {
  const pref_helper::PrefHelperExtension& p = *ports.prefs;
  GeneralState s;
  s.theme = p.themeMode();
  s.ping = p.pingMode();
  s.auto_geo = p.autoUpdateGeoFiles();
  s.geo_interval = std::to_string(p.geoUpdateInterval());
  s.auto_test = p.autoTestNodes();
  s.node_interval = std::to_string(p.nodeTestInterval());
  s.speed_test_bytes = std::to_string(p.outboundSpeedTestBytes());
  s.sampling_seconds = ports.sampling_seconds;
  s.language = p.language();
  return s;
}

}  // namespace

std::string_view LanguageDisplayName(l10n::Language language) {
  switch (language) {
    case l10n::Language::zh:
      return "简体中文(中国)";
    case l10n::Language::en:
      return "English(United States)";
    case l10n::Language::ru:
      return "русский";
  }
  return {};
}

bool MachineTranslated(l10n::Language language) { return language == l10n::Language::ru; }

std::vector<LanguageRow> LanguageRows() {
  std::vector<LanguageRow> rows;
  for (l10n::Language l : l10n::kLanguages) {
    if (!MachineTranslated(l)) rows.push_back({l});
  }
  rows.push_back({std::nullopt});
  for (l10n::Language l : l10n::kLanguages) {
    if (MachineTranslated(l)) rows.push_back({l});
  }
  return rows;
}

GeneralSettingCubit::GeneralSettingCubit(runtime::Loop& loop, GeneralPorts ports)
    : runtime::Cubit<GeneralState>(loop, Stored(ports), {.drop_equal = true}),
      ports_(std::move(ports)) {}

void GeneralSettingCubit::ChooseTheme(pref_helper::ThemeMode mode) {
  ports_.prefs->setThemeMode(mode);
  if (ports_.set_theme) ports_.set_theme(mode);
  GeneralState next = State();
  next.theme = mode;
  Emit(std::move(next));
}

void GeneralSettingCubit::ChoosePingMode(pref_helper::PingMode mode) {
  ports_.prefs->setPingMode(mode);
  GeneralState next = State();
  next.ping = mode;
  Emit(std::move(next));
}

void GeneralSettingCubit::ToggleAutoUpdateGeo(bool on) {
  ports_.prefs->setAutoUpdateGeoFiles(on);
  GeneralState next = State();
  next.auto_geo = on;
  Emit(std::move(next));
  if (ports_.geo_reset) ports_.geo_reset();
}

std::string GeneralSettingCubit::EditGeoInterval(std::string text) {
  GeneralState next = State();
  next.geo_interval = text;
  std::optional<int64_t> v = ParseWholeNumber(text);
  if (v) {
    if (*v < 1) {
      v = 1;
      next.geo_interval = std::to_string(*v);
    }
    ports_.prefs->setGeoUpdateInterval(*v);
  }
  std::string shown = next.geo_interval;
  Emit(std::move(next));
  if (v && ports_.geo_reset) ports_.geo_reset();
  return shown;
}

runtime::Task<void> GeneralSettingCubit::RunGeo(bool restore) {
  runtime::OwnerRef owner = Owner();
  bool GeneralState::*busy = restore ? &GeneralState::restoring_geo : &GeneralState::updating_geo;
  GeneralState marked = State();
  marked.*busy = true;
  Emit(std::move(marked));
  const std::function<runtime::Task<quarl::Error>()>& run =
      restore ? ports_.restore_geo : ports_.update_geo;
  quarl::Error err = quarl::errors::New("no geo file service");
  if (run) err = co_await run();
  if (owner.expired()) co_return;
  if (err) {
    utils::Logger().E(restore ? "Error restoring geo files: " : "Error updating geo files: ",
                      err.Message());
  }
  if (ports_.notices && ports_.l10n) {
    ports_.notices->snack(err ? err.Message()
                              : ports_.l10n->Text(l10n::TextId::kGeneralGeoUpdateSuccess));
  }
  GeneralState cleared = State();
  cleared.*busy = false;
  Emit(std::move(cleared));
}

runtime::Task<void> GeneralSettingCubit::UpdateGeoNow() { return RunGeo(false); }
runtime::Task<void> GeneralSettingCubit::RestoreDefaultGeo() { return RunGeo(true); }
void GeneralSettingCubit::StartUpdateGeoNow() { Start(UpdateGeoNow(), "update geo"); }
void GeneralSettingCubit::StartRestoreDefaultGeo() { Start(RestoreDefaultGeo(), "restore geo"); }

void GeneralSettingCubit::ToggleNodeTests(bool on) {
  ports_.prefs->setAutoTestNodes(on);
  GeneralState next = State();
  next.auto_test = on;
  Emit(std::move(next));
  if (ports_.node_tests) ports_.node_tests(on);
}

void GeneralSettingCubit::EditNodeTestInterval(std::string text) {
  GeneralState next = State();
  next.node_interval = text;
  std::optional<int64_t> v = ParseWholeNumber(text);
  Emit(std::move(next));
  if (!v) return;
  if (ports_.reset_node_interval) {
    ports_.reset_node_interval(*v);
  } else {
    ports_.prefs->setNodeTestInterval(*v);
  }
}

void GeneralSettingCubit::EditSpeedTestBytes(std::string text) {
  GeneralState next = State();
  next.speed_test_bytes = text;
  std::optional<int64_t> v = ParseWholeNumber(text);
  if (v && *v >= pref_helper::PrefHelperExtension::kMinSpeedTestBytes &&
      *v <= pref_helper::PrefHelperExtension::kMaxSpeedTestBytes) {
    ports_.prefs->setOutboundSpeedTestBytes(*v);
  }
  Emit(std::move(next));
}

void GeneralSettingCubit::ChooseSampling(int seconds) {
  GeneralState next = State();
  next.sampling_seconds = seconds;
  Emit(std::move(next));
  if (ports_.set_sampling) ports_.set_sampling(seconds);
}

void GeneralSettingCubit::ChooseLanguage(l10n::Language language) {
  ports_.prefs->setLanguage(language);
  GeneralState next = State();
  next.language = language;
  Emit(std::move(next));
  if (ports_.set_locale) ports_.set_locale(language);
}

}  // namespace corvane::settings
