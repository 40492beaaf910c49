#pragma once

// The buttons below both settings lists: links to the product's pages, the rating switch, the
// repair of the database's schema and the reset to a clean database. No GTK here: the two reset
// dialogs, the exit and the check whether the settings are still shown are ports.

#include "common/errors/errors.h"
#include "ui/app/ports/ports.h"
#include "ui/app/settings/check_update.h"
#include "ui/app/settings/setting_item.h"
#include "ui/common/notices.h"
#include "ui/l10n/l10n.h"
#include "ui/pref_helper/pref_helper.h"
#include "ui/runtime/task.h"
#include "ui/data/backup_service/backup_service.h"
#include "ui/utils/paths.h"

#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace corvane::settings {

using quarl::Result;

// The product's addresses, build settings (KIVO_WEBSITE_URL, KIVO_TUTORIAL_URL, KIVO_ADS_URL).
std::string_view WebsiteUrl();
std::string_view TutorialUrl();
std::string_view PublishAdsUrl();

// The bottom of the settings lists, in order. Spaces and gaps between them are the view's.
enum class BottomButton {
  website,
  rateKivo,
  tutorial,
  publishAds,
  repairDbSchema,
  reset,
  version,
  checkUpdate,
  bannerAd,
};
const std::vector<BottomButton>& BottomButtons();

struct SettingFramePorts {
  runtime::Loop* loop = nullptr;
  ports::UrlOpener* urls = nullptr;
  pref_helper::PrefHelperExtension* prefs = nullptr;
  common::RootNotices* notices = nullptr;
  const l10n::AppLocalizations* l10n = nullptr;
  backup_service::BackupService* backup = nullptr;
  utils::Paths paths;
  std::string clean_db_asset;
  // "Repair DB Schema": stops the core, repairs, shows its own snack bars.
  std::function<runtime::Task<Result<void>>()> repair_schema;
  // The confirmation: true only for "Reset".
  std::function<runtime::Task<bool>()> confirm_reset;
  // "Reset complete": true for "Exit".
  std::function<runtime::Task<bool>()> reset_complete;
  // Whether the settings screen that started the reset is still shown.
  std::function<bool()> screen_shown;
  std::function<void()> exit_app;
  // The package's version and build number, for the version line.
  std::string version;
  std::string build;
  // Turns the demonstration mode on and rebuilds the screens.
  std::function<void()> on_demo;
  // "Check Update"; none: the button is left out.
  ui_common::AutoUpdateService* updates = nullptr;
};

class SettingFrame {
 public:
  explicit SettingFrame(SettingFramePorts ports) : ports_(std::move(ports)) {}

  void OpenWebsite() { ports_.urls->Open(std::string(WebsiteUrl())); }
  void OpenTutorial() { ports_.urls->Open(std::string(TutorialUrl())); }
  void OpenPublishAds() { ports_.urls->Open(std::string(PublishAdsUrl())); }
  // The desktop has no review prompt: only the automatic prompt is turned off for good.
  void RateKivo() { ports_.prefs->setReviewAutoPromptDisabled(); }

  std::string VersionLine() const { return VersionText(ports_.version, ports_.build); }
  std::function<void()> DemoSwitch() const { return ports_.on_demo; }
  // A "Check Update" button's holder, or none without the update service.
  std::unique_ptr<CheckUpdateCubit> MakeCheckUpdate() const {
    if (ports_.updates == nullptr || ports_.loop == nullptr || ports_.notices == nullptr ||
        ports_.l10n == nullptr) {
      return nullptr;
    }
    return std::make_unique<CheckUpdateCubit>(*ports_.loop, *ports_.updates, *ports_.notices,
                                              *ports_.l10n);
  }

  runtime::Task<Result<void>> RepairSchema();
  // The two above, started on the loop; they end when this object goes.
  void StartRepairSchema();
  void StartReset();
  // Asks first; on "Reset" clears every preference, marks the database uninitialised and
  // restores the clean database. Nothing changes unless the user chose "Reset".
  runtime::Task<Result<void>> Reset();

 private:
  runtime::Task<Result<void>> ResetFromCleanAsset();
  void Snack(std::string text);

  SettingFramePorts ports_;
  runtime::Lifetime lifetime_;
};

}  // namespace corvane::settings
