#include "ui/app/settings/setting_frame.h"

#include "ui/utils/log.h"

#include <filesystem>
#include <system_error>

#ifndef KIVO_WEBSITE_URL
#define KIVO_WEBSITE_URL "https://kivo.app"
#endif
#ifndef KIVO_TUTORIAL_URL
#define KIVO_TUTORIAL_URL "https://www.youtube.com/@kivo-app"
#endif
#ifndef KIVO_ADS_URL
#define KIVO_ADS_URL "https://kivo.app/ads"
#endif

namespace corvane::settings {

namespace fs = std::filesystem;
using l10n::TextId;

std::string_view WebsiteUrl() { return KIVO_WEBSITE_URL; }
std::string_view TutorialUrl() { return KIVO_TUTORIAL_URL; }
std::string_view PublishAdsUrl() { return KIVO_ADS_URL; }

const std::vector<BottomButton>& BottomButtons() {
  static const std::vector<BottomButton> buttons = {
      BottomButton::website,    BottomButton::rateKivo,       BottomButton::tutorial,
      BottomButton::publishAds, BottomButton::repairDbSchema, BottomButton::reset,
      BottomButton::version,    BottomButton::checkUpdate,    BottomButton::bannerAd};
  return buttons;
}

void SettingFrame::Snack(std::string text) {
  if (ports_.notices != nullptr) ports_.notices->snack(std::move(text));
}

runtime::Task<Result<void>> SettingFrame::RepairSchema() {
  if (!ports_.repair_schema) co_return Result<void>{};
  co_return co_await ports_.repair_schema();
}

void SettingFrame::StartRepairSchema() {
  if (ports_.loop == nullptr) return;
  runtime::Spawn(*ports_.loop, lifetime_.Ref(), RepairSchema(), "repair schema");
}

void SettingFrame::StartReset() {
  if (ports_.loop == nullptr) return;
  runtime::Spawn(*ports_.loop, lifetime_.Ref(), Reset(), "reset");
}

runtime::Task<Result<void>> SettingFrame::Reset() {
  if (!ports_.confirm_reset) co_return Result<void>{};
  const bool confirmed = co_await ports_.confirm_reset();
  if (!confirmed) co_return Result<void>{};
  Result<void> out = co_await ResetFromCleanAsset();
  if (!out) {
    utils::Logger().E("Failed to reset database from clean asset", out.error().Message());
    Snack(ports_.l10n->Text(TextId::kSettingResetFailed) + out.error().Message());
    co_return out;
  }
  if (ports_.screen_shown && ports_.screen_shown()) {
    bool exit = false;
    if (ports_.reset_complete) exit = co_await ports_.reset_complete();
    if (exit && ports_.exit_app) ports_.exit_app();
  } else {
    Snack(ports_.l10n->Text(TextId::kSettingResetCompleteText));
  }
  co_return Result<void>{};
}

runtime::Task<Result<void>> SettingFrame::ResetFromCleanAsset() {
  ports_.prefs->store().clear();
  const std::string temp = ports_.paths.tempFilePath();
  std::error_code ec;
  fs::create_directories(fs::path(temp).parent_path(), ec);
  fs::copy_file(ports_.clean_db_asset, temp, fs::copy_options::overwrite_existing, ec);
  if (ec) {
    co_return quarl::Err(
        quarl::errors::New("cannot read " + ports_.clean_db_asset + ": " + ec.message()));
  }
  ports_.prefs->setDatabaseInitialized(false);
  Result<void> restored = co_await ports_.backup->restoreFromLocalBackup(temp);
  fs::remove(temp, ec);
  co_return restored;
}

}  // namespace corvane::settings
