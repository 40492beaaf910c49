/*
 * Turns the update service's reports into dialogs and carries out the answer. NewerRelease and
 * InstallerReady only log when no window is mounted; otherwise they spawn a coroutine that asks
 * through the host and hands the choice to Answered with two callables, one to skip and one to go
 * ahead. The window can go during a co_await, so the host is taken from the slot again afterwards
 * rather than kept.
 */
#include "ui/corvane/update_prompts.h"

#include "ui/utils/log.h"

#include <utility>

namespace corvane {

namespace {

// Fills in the first placeholder only, and a text without one comes back as it is: "Downloading
// {version}..." with 2.0.1 gives "Downloading 2.0.1...".
std::string WithVersion(std::string text, const std::string& version) {
  if (size_t at = text.find("{version}"); at != std::string::npos) {
    text.replace(at, std::string_view("{version}").size(), version);
  }
  return text;
}

}  // namespace

UpdatePrompts::UpdatePrompts(runtime::Loop& loop, common::RootNotices& notices,
                             UpdatePromptSlot& slot, ui_common::AutoUpdateService& service,
                             std::function<runtime::Task<quarl::Error>()> stop_if_connected)
    : loop_(loop),
      notices_(notices),
      slot_(slot),
      service_(service),
      stop_if_connected_(std::move(stop_if_connected)) {}

void UpdatePrompts::NewerRelease(const ui_common::GitHubRelease& release) {
  if (slot_.Host() == nullptr) {
    utils::Logger().I("newer release " + release.version() + ", no window to offer it");
    return;
  }
  // OfferRelease takes the release by value, so the coroutine owns a copy that outlasts this
  // callback's reference.
  runtime::Spawn(loop_, lifetime_.Ref(), OfferRelease(release), "offer release");
}

void UpdatePrompts::InstallerReady(const ui_common::DownloadedInstaller& installer) {
  if (slot_.Host() == nullptr) {
    utils::Logger().I("installer ready " + installer.version + ", no window to offer it");
    return;
  }
  runtime::Spawn(loop_, lifetime_.Ref(), OfferInstaller(installer), "offer installer");
}

runtime::Task<void> UpdatePrompts::OfferRelease(ui_common::GitHubRelease release) {
  UpdatePromptHost* host = slot_.Host();
  // Checked here too, because the flow can be awaited directly, without the check in NewerRelease.
  if (host == nullptr) co_return;
  std::optional<dialogs::UpdateChoice> choice =
      co_await host->AskUpdate(UpdateOffer::newer, release.tagName, release.body);
  // The note stays while the download runs and goes when it ends, either way; the window may have
  // gone meanwhile, and then the texts are English.
  auto proceed = [this, release]() -> runtime::Task<quarl::Error> {
    UpdatePromptHost* h = slot_.Host();
    const l10n::AppLocalizations& texts =
        h != nullptr ? h->Texts() : l10n::AppLocalizations::Of(l10n::Language::en);
    notices_.snack(WithVersion(texts.Text(l10n::TextId::kDownloadingVersion), release.version()),
                   common::kUntilDismissed);
    quarl::Error err = co_await service_.updateToRelease(release);
    notices_.hideSnack();
    co_return err;
  };
  auto skip = [this, release] { service_.skipRelease(release); };
  co_await Answered(choice, skip, proceed);
}

runtime::Task<void> UpdatePrompts::OfferInstaller(ui_common::DownloadedInstaller installer) {
  UpdatePromptHost* host = slot_.Host();
  if (host == nullptr) co_return;
  std::optional<dialogs::UpdateChoice> choice =
      co_await host->AskUpdate(UpdateOffer::downloaded, installer.version, installer.newFeatures);
  auto proceed = [this]() -> runtime::Task<quarl::Error> {
    if (stop_if_connected_) {
      // The copy sits in this coroutine's frame, so the callable and its captures stay alive until
      // the awaited stop has ended. An error from it returns before the installer is started.
      auto stop = stop_if_connected_;
      if (quarl::Error err = co_await stop(); err) co_return err;
    }
    co_return co_await service_.installLocalInstaller();
  };
  auto skip = [this] { service_.setSkipCurrentVersion(); };
  co_await Answered(choice, skip, proceed);
}

// Common end of both offers. A dialog closed without a choice runs neither callable. Both are
// taken by value, so this frame keeps them alive through the awaits.
runtime::Task<void> UpdatePrompts::Answered(std::optional<dialogs::UpdateChoice> choice,
                                            std::function<void()> skip,
                                            std::function<runtime::Task<quarl::Error>()> proceed) {
  if (!choice) co_return;
  UpdatePromptHost* host = slot_.Host();
  // Built as a string of its own before the action runs, so the window may go during a long
  // download without taking the text with it.
  const std::string prefix =
      l10n::SharedLocalizations::Of(host != nullptr ? host->Texts().language() : l10n::Language::en)
          .Text(l10n::SharedTextId::kUpdateFailed);
  std::optional<std::string> failed =
      co_await dialogs::RunUpdateChoice(*choice, skip, std::move(proceed), prefix);
  if (!failed) co_return;
  utils::Logger().E(*failed);
  // Shown only while the window that asked is still there.
  if (UpdatePromptHost* h = slot_.Host()) h->Alert(*failed);
}

}  // namespace corvane
