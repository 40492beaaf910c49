#pragma once

// The settings routes' pages, for the root view's registry: the two-pane screen at
// "/setting/:settingItem", the compact list at "/setting" and each entry's page of its own at
// "/setting/<segment>". Entry pages that are not built yet show the kit's placeholder. Also the
// two reset dialogs.

#include "ui/app/router/router.h"
#include "ui/app/settings/account_page_view.h"
#include "ui/app/router/router_view.h"
#include "ui/app/settings/advanced_setting_view.h"
#include "ui/app/settings/debug_log_setting_view.h"
#include "ui/app/settings/general_setting_view.h"
#include "ui/app/settings/information_view.h"
#include "ui/app/settings/privacy_policy_setting_view.h"
#include "ui/app/settings/setting_frame.h"

#include <gtkmm.h>

#include <functional>
#include <memory>

namespace corvane::settings {

struct SettingsPagesDeps {
  runtime::Loop& loop;
  router::Router& router;
  Gtk::Window& window;
  std::function<const l10n::AppLocalizations&()> l10n;
  // The frame's ports without the loop, the backup service, the dialogs and the screen check,
  // which the pages fill in.
  std::function<SettingFramePorts()> frame_ports;
  // The backup service's ports over the pool the pages own; the service is made at first use
  // and lives as long as the registry.
  std::function<backup_service::BackupPorts(runtime::BlockingPool&)> backup_ports;
  // What the advanced page reaches, asked for each time it is built; none (or no function): the
  // page is not there yet and the placeholder stands in.
  std::function<std::optional<AdvancedPageDeps>()> advanced = {};
  // The same for the general page; its backup row gets the pages' backup service.
  std::function<std::optional<GeneralPageDeps>()> general = {};
  // The same for the information pages; the notice reads its licence files on the pages' pool.
  std::function<std::optional<ContactPageDeps>()> contact = {};
  std::function<std::optional<OssNoticePageDeps>()> oss_notice = {};
  std::function<std::optional<PromotionPageDeps>()> promotion = {};
  // The same for the debug log page.
  std::function<std::optional<DebugLogPageDeps>()> debug_log = {};
  // The same for the privacy page.
  std::function<std::optional<PrivacyPolicyPageDeps>()> privacy = {};
  // The same for the account page.
  std::function<std::optional<AccountPageDeps>()> account = {};
};

void RegisterSettingsPages(router::PageRegistry& registry, SettingsPagesDeps deps);

// A question over `parent`: `text`, "Close" and a filled `confirm` (in the error colour when
// `destructive`). True only for `confirm`; closing the window is no.
runtime::Task<bool> AskQuestion(runtime::Loop& loop, Gtk::Window& parent, std::string title,
                                std::string text, std::string close, std::string confirm,
                                bool destructive);

}  // namespace corvane::settings
