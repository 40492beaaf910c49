#pragma once

// What the subscription page shows, worked out away from the widgets: one tile's lines from a
// stored subscription and the bloc's state, the tile columns, the editor's changes, and the update
// settings (the interval list, its labels, and the holder that stores and applies a change).

#include "ui/app/subscription/subscription_bloc.h"
#include "ui/app/subscription/subscription_data.h"
#include "ui/data/database/outbound_handler.h"
#include "ui/l10n/l10n.h"
#include "ui/runtime/holders.h"

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace corvane::pref_helper {
class PrefHelperExtension;
}

namespace corvane::subscription {

inline constexpr int kTileHeight = 130;
inline constexpr int kTileGap = 8;
// The whole part of (width + 8) / 258, at least 1.
int TileColumns(int width);

enum class ExpiryIcon { kNone, kPassed, kNear, kCalendar };

// One tile; texts the view shows as they stand.
struct TileModel {
  int64_t id = 0;
  std::string name;
  bool pinned = false;
  // "88.25GB / 100GB" when the remaining traffic is known.
  std::optional<std::string> usage;
  // "Forever" or "yyyy-MM-dd", with its icon; only beside a known usage.
  std::optional<std::string> expiry;
  ExpiryIcon expiryIcon = ExpiryIcon::kNone;
  // The description in small text, when it yields neither traffic nor expiry.
  std::optional<std::string> description;
  // "Failure" when true, else "Updated at " + `updatedAt`.
  bool failed = false;
  std::string updatedAt;  // "MM-dd HH:mm", local time
  bool operator==(const TileModel&) const = default;
};

TileModel BuildTile(const database::Subscription& sub, const SubscriptionState& state,
                    TimePoint now, const l10n::AppLocalizations& l10n);

// Passed before now; near when at most 7 whole days ahead; a calendar otherwise.
ExpiryIcon ExpiryState(TimePoint expiry, TimePoint now);

// Pinned subscriptions first, the others in the order given.
std::vector<database::Subscription> PinnedFirst(std::vector<database::Subscription> subs);

// The three texts of the subscription form, kept as typed.
struct SubscriptionFormData {
  std::string name;
  std::string link;
  std::string shareLinkQueryExtra;
  bool operator==(const SubscriptionFormData&) const = default;
};
SubscriptionFormData FormDataOf(const database::Subscription& sub);
// The form's checks, as texts shown under the fields (none when acceptable).
std::optional<std::string> ValidateLink(const std::string& link,
                                        const l10n::AppLocalizations& l10n);
std::optional<std::string> ValidateShareLinkQueryExtra(const std::string& text,
                                                       const l10n::AppLocalizations& l10n);
// The edit to send after the editor closed with `edited`: only the changed texts; none when
// nothing changed.
std::optional<SubscriptionEditedEvent> EditOf(const database::Subscription& sub,
                                              const SubscriptionFormData& edited);

// The update settings open as a dialog in windows wider than 600, as a page otherwise.
inline bool SettingsAsDialog(int window_width) { return window_width > 600; }

// 5, 10, 20, 30, then 60 to 1440 by 60: the positions of the interval slider.
const std::array<int32_t, 28>& UpdateIntervals();
// The position of a stored interval; 7 (240 minutes) for a value not in the list.
int IntervalPosition(int64_t minutes);
// "5 Minutes", "1 Hour", "24 Hours" (and 1440 or more all read "24 Hours").
std::string formatSubscriptionInterval(const l10n::AppLocalizations& l10n, int64_t minutes);

// Where a change of the update settings goes besides the preferences: the running core (the
// controller sends only while connected) and the user interface's own timer.
class UpdateSettingsPort {
 public:
  virtual ~UpdateSettingsPort() = default;
  virtual runtime::Task<void> setSubscriptionAutoUpdate(bool enable) = 0;
  virtual runtime::Task<void> setSubscriptionInterval(int32_t minutes) = 0;
  virtual runtime::Task<void> resetUpdater() = 0;
  virtual runtime::Task<void> intervalChanged() = 0;
};

struct UpdateSettingsState {
  bool autoUpdate = true;
  int position = 7;
  bool operator==(const UpdateSettingsState&) const = default;
};

// The settings as opened: the stored flag and the position of the stored interval. Each change
// is shown, stored and applied at once; closing keeps what was applied.
class UpdateSettingsCubit : public runtime::Cubit<UpdateSettingsState> {
 public:
  UpdateSettingsCubit(runtime::Loop& loop, pref_helper::PrefHelperExtension& prefs,
                      UpdateSettingsPort& port);
  void SetAutoUpdate(bool enable);
  // A slider value: the nearest position is taken.
  void SetSliderValue(double value);

 private:
  runtime::Task<void> ApplyAutoUpdate(bool enable);
  runtime::Task<void> ApplyInterval(int32_t minutes);

  pref_helper::PrefHelperExtension& prefs_;
  UpdateSettingsPort& port_;
};

}  // namespace corvane::subscription
