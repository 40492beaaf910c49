#include "ui/app/settings/setting_item.h"

namespace corvane::settings {

using l10n::TextId;

namespace {

struct Entry {
  SettingItem item;
  std::string_view segment;
  TextId title;
  std::string_view icon;
};

// List order.
constexpr Entry kEntries[] = {
    {SettingItem::account, "account", TextId::kSettingAccount, "avatar-default-symbolic"},
    {SettingItem::advanced, "advanced", TextId::kSettingAdvanced,
     "applications-engineering-symbolic"},
    {SettingItem::general, "general", TextId::kSettingGeneral, "preferences-system-symbolic"},
    {SettingItem::privacyPolicy, "privacy", TextId::kSettingPrivacyPolicy,
     "security-high-symbolic"},
    {SettingItem::contactUs, "contactUs", TextId::kSettingContactUs, "mail-unread-symbolic"},
    {SettingItem::openSourceSoftwareNotice, "openSourceSoftwareNotice",
     TextId::kSettingOpenSourceSoftwareNotice, "text-x-generic-symbolic"},
    {SettingItem::debugLog, "debugLog", TextId::kSettingDebugLog, "dialog-warning-symbolic"},
    {SettingItem::ads, "ads", TextId::kSettingPromotion, "starred-symbolic"},
};

const Entry& EntryOf(SettingItem item) { return kEntries[static_cast<size_t>(item)]; }

}  // namespace

std::string_view PathSegment(SettingItem item) { return EntryOf(item).segment; }

std::optional<SettingItem> FromPathSegment(std::string_view segment) {
  for (const Entry& e : kEntries) {
    if (e.segment == segment) return e.item;
  }
  return std::nullopt;
}

TextId TitleText(SettingItem item) { return EntryOf(item).title; }

std::optional<TextId> SubtitleText(SettingItem item) {
  if (item == SettingItem::advanced) return TextId::kSettingAdvancedSubtitle;
  return std::nullopt;
}

std::string_view IconName(SettingItem item) { return EntryOf(item).icon; }

std::string TileName(SettingItem item) { return "setting-" + std::string(PathSegment(item)); }

bool KeepsPaneStack(SettingItem item) {
  return item == SettingItem::general || item == SettingItem::advanced;
}

LargeSettingCubit::LargeSettingCubit(runtime::Loop& loop, router::Router& router,
                                     std::optional<SettingItem> setting_item)
    : Cubit(loop, LargeSettingState{setting_item}), router_(router), built_with_(setting_item) {}

void LargeSettingCubit::RebuiltWith(std::optional<SettingItem> setting_item) {
  if (setting_item == built_with_) return;
  built_with_ = setting_item;
  Emit(LargeSettingState{setting_item});
}

void LargeSettingCubit::Tap(SettingItem item) {
  Emit(LargeSettingState{item});
  router_.Go("/setting/" + std::string(PathSegment(item)));
}

void LargeSettingCubit::PaneStackEmptied() { router_.Go("/setting"); }

std::string CompactTarget(const std::string& location, SettingItem item) {
  std::string base = router::PathOf(location);
  if (!base.empty() && base.back() == '/') base.pop_back();
  return base + "/" + std::string(PathSegment(item));
}

std::string VersionText(std::string_view version, std::string_view build) {
  return "Version: " + std::string(version) + " (" + std::string(build) + ")";
}

bool VersionTaps::Tap() {
  ++count_;
  if (count_ <= 9) return false;
  if (on_demo_) on_demo_();
  return true;
}

}  // namespace corvane::settings
