#include "ui/app/subscription/subscription_page.h"

#include "ui/app/subscription/share_link_query_extra.h"
#include "ui/pref_helper/pref_helper.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <ctime>

namespace corvane::subscription {

using l10n::TextId;
using runtime::Task;

namespace {

std::tm LocalTm(TimePoint t) {
  const auto s = static_cast<std::time_t>(
      std::chrono::duration_cast<std::chrono::seconds>(t.time_since_epoch()).count());
  std::tm tm{};
  localtime_r(&s, &tm);
  return tm;
}

std::string Strftime(const char* format, const std::tm& tm) {
  char buf[64];
  const size_t n = std::strftime(buf, sizeof buf, format, &tm);
  return std::string(buf, n);
}

// The UTC date of an instant, for expiries that the usage header gives in Unix seconds.
std::tm UtcTm(TimePoint t) {
  const auto s = static_cast<std::time_t>(
      std::chrono::duration_cast<std::chrono::seconds>(t.time_since_epoch()).count());
  std::tm tm{};
  gmtime_r(&s, &tm);
  return tm;
}

}  // namespace

int TileColumns(int width) { return std::max(1, (width + kTileGap) / 258); }

ExpiryIcon ExpiryState(TimePoint expiry, TimePoint now) {
  if (expiry < now) return ExpiryIcon::kPassed;
  const auto days = std::chrono::duration_cast<std::chrono::hours>(expiry - now).count() / 24;
  if (days <= 7 && expiry > now) return ExpiryIcon::kNear;
  return ExpiryIcon::kCalendar;
}

TileModel BuildTile(const database::Subscription& sub, const SubscriptionState& state,
                    TimePoint now, const l10n::AppLocalizations& l10n) {
  TileModel t;
  t.id = sub.id;
  t.name = sub.name;
  t.pinned = sub.placeOnTop;
  const SubscriptionData data = SubscriptionData::parse(sub.description);
  if (data.remaining) {
    t.usage = *data.remaining + (data.total ? " / " + *data.total : std::string());
    if (data.expiry) {
      t.expiryIcon = ExpiryState(*data.expiry, now);
      if (*data.expiry == noExpirationDate()) {
        t.expiry = l10n.Text(TextId::kSubForever);
      } else {
        t.expiry =
            Strftime("%Y-%m-%d", data.expiryUtc ? UtcTm(*data.expiry) : LocalTm(*data.expiry));
      }
    }
  } else if (!data.expiry && !sub.description.empty()) {
    t.description = sub.description;
  }
  const bool running = state.updatingAll || state.updatingSubs.count(sub.id) != 0;
  t.failed = !running && sub.lastSuccessUpdate != sub.lastUpdate;
  const TimePoint success{std::chrono::milliseconds(sub.lastSuccessUpdate)};
  t.updatedAt = Strftime("%m-%d %H:%M", LocalTm(success));
  return t;
}

std::vector<database::Subscription> PinnedFirst(std::vector<database::Subscription> subs) {
  std::stable_partition(subs.begin(), subs.end(),
                        [](const database::Subscription& s) { return s.placeOnTop; });
  return subs;
}

SubscriptionFormData FormDataOf(const database::Subscription& sub) {
  return {sub.name, sub.link, sub.shareLinkQueryExtra};
}

std::optional<std::string> ValidateLink(const std::string& link,
                                        const l10n::AppLocalizations& l10n) {
  if (link.empty()) return l10n.Text(TextId::kHfEmpty);
  return std::nullopt;
}

std::optional<std::string> ValidateShareLinkQueryExtra(const std::string& text,
                                                       const l10n::AppLocalizations& l10n) {
  if (isValidShareLinkQueryExtra(text)) return std::nullopt;
  return l10n.Text(TextId::kSubExtraInvalid);
}

std::optional<SubscriptionEditedEvent> EditOf(const database::Subscription& sub,
                                              const SubscriptionFormData& edited) {
  SubscriptionEditedEvent e;
  e.id = sub.id;
  if (edited.name != sub.name) e.name = edited.name;
  if (edited.link != sub.link) e.link = edited.link;
  if (edited.shareLinkQueryExtra != sub.shareLinkQueryExtra) {
    e.shareLinkQueryExtra = edited.shareLinkQueryExtra;
  }
  if (!e.name && !e.link && !e.shareLinkQueryExtra) return std::nullopt;
  return e;
}

const std::array<int32_t, 28>& UpdateIntervals() {
  static const std::array<int32_t, 28> list = [] {
    std::array<int32_t, 28> a{5, 10, 20, 30};
    for (int i = 4; i < 28; ++i) a[i] = (i - 3) * 60;
    return a;
  }();
  return list;
}

int IntervalPosition(int64_t minutes) {
  const auto& list = UpdateIntervals();
  const auto it = std::find(list.begin(), list.end(), minutes);
  return it == list.end() ? 7 : static_cast<int>(it - list.begin());
}

std::string formatSubscriptionInterval(const l10n::AppLocalizations& l10n, int64_t minutes) {
  if (minutes < 60) return l10n.Format(TextId::kSubIntervalMinutes, {{"n", minutes}});
  if (minutes < 1440) return l10n.Format(TextId::kSubIntervalHours, {{"n", minutes / 60}});
  return l10n.Format(TextId::kSubIntervalHours, {{"n", 24}});
}

UpdateSettingsCubit::UpdateSettingsCubit(runtime::Loop& loop,
                                         pref_helper::PrefHelperExtension& prefs,
                                         UpdateSettingsPort& port)
    : Cubit(loop, UpdateSettingsState{prefs.autoUpdate(), IntervalPosition(prefs.updateInterval())},
            runtime::HolderOptions{.drop_equal = true}),
      prefs_(prefs),
      port_(port) {}

void UpdateSettingsCubit::SetAutoUpdate(bool enable) {
  Emit(UpdateSettingsState{enable, State().position});
  prefs_.setAutoUpdate(enable);
  Start(ApplyAutoUpdate(enable), "subscription auto update");
}

void UpdateSettingsCubit::SetSliderValue(double value) {
  const int last = static_cast<int>(UpdateIntervals().size()) - 1;
  const int position = std::clamp(static_cast<int>(std::lround(value)), 0, last);
  if (position == State().position) return;
  Emit(UpdateSettingsState{State().autoUpdate, position});
  const int32_t minutes = UpdateIntervals()[static_cast<size_t>(position)];
  prefs_.setUpdateInterval(minutes);
  Start(ApplyInterval(minutes), "subscription interval");
}

Task<void> UpdateSettingsCubit::ApplyAutoUpdate(bool enable) {
  co_await port_.setSubscriptionAutoUpdate(enable);
  co_await port_.resetUpdater();
}

Task<void> UpdateSettingsCubit::ApplyInterval(int32_t minutes) {
  co_await port_.setSubscriptionInterval(minutes);
  co_await port_.intervalChanged();
}

}  // namespace corvane::subscription
