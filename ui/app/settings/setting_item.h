#pragma once

// The settings entries, in the order of the settings list, and the holders of the two settings
// screens: the two-pane screen of wide windows (list and the chosen entry's page) and the plain
// list of narrow windows, from which each entry's page is pushed on its own. No GTK here.

#include "ui/app/router/router.h"
#include "ui/l10n/l10n.h"
#include "ui/runtime/holders.h"

#include <array>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

namespace corvane::settings {

enum class SettingItem {
  account,
  advanced,
  general,
  privacyPolicy,
  contactUs,
  openSourceSoftwareNotice,
  debugLog,
  ads,
};

inline constexpr std::array<SettingItem, 8> kSettingItems = {
    SettingItem::account,       SettingItem::advanced,  SettingItem::general,
    SettingItem::privacyPolicy, SettingItem::contactUs, SettingItem::openSourceSoftwareNotice,
    SettingItem::debugLog,      SettingItem::ads};

// The address part of an entry ("privacy" for the privacy policy, not the entry's name).
std::string_view PathSegment(SettingItem item);
// The first entry, in list order, whose segment is exactly `segment` (case-sensitive); none else.
std::optional<SettingItem> FromPathSegment(std::string_view segment);
l10n::TextId TitleText(SettingItem item);
// Only the advanced entry has one ("VPN related settings").
std::optional<l10n::TextId> SubtitleText(SettingItem item);
// A themed icon name per entry.
std::string_view IconName(SettingItem item);
// The widget name of the entry's tile: "setting-" + segment.
std::string TileName(SettingItem item);
// Whether the entry's page keeps a page stack of its own inside the pane.
bool KeepsPaneStack(SettingItem item);

// The two-pane screen. The selected entry follows the route the screen is built with, and a tap
// selects at once before it moves the address, so the pane never waits for the router.
struct LargeSettingState {
  std::optional<SettingItem> selected;
  bool operator==(const LargeSettingState&) const = default;
};

class LargeSettingCubit : public runtime::Cubit<LargeSettingState> {
 public:
  LargeSettingCubit(runtime::Loop& loop, router::Router& router,
                    std::optional<SettingItem> setting_item);

  // The screen rebuilt with the route's entry: adopted only when it differs from the last one
  // the screen was built with, so a tap's selection is not undone by the same route.
  void RebuiltWith(std::optional<SettingItem> setting_item);
  void Tap(SettingItem item);
  // The pane's own stack lost its first page (the user closed the general or advanced page).
  void PaneStackEmptied();

 private:
  router::Router& router_;
  std::optional<SettingItem> built_with_;
};

// The location a tap on the compact list pushes: the current one without one trailing "/",
// then "/" and the entry's segment.
std::string CompactTarget(const std::string& location, SettingItem item);

// The version line and its hidden switch: the tenth tap, and every later one, turns on the
// demonstration mode. The count starts again whenever the line is built anew (a new object).
std::string VersionText(std::string_view version, std::string_view build);

class VersionTaps {
 public:
  explicit VersionTaps(std::function<void()> on_demo) : on_demo_(std::move(on_demo)) {}
  // True when this tap turned the demonstration mode on.
  bool Tap();
  int Count() const { return count_; }

 private:
  std::function<void()> on_demo_;
  int count_ = 0;
};

}  // namespace corvane::settings
