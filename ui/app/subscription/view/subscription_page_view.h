#pragma once

// The Subscription segment of the node page: "Update" (all subscriptions), "Settings" (the update
// settings) and the small add menu over a grid of tiles, 130 high, in (width + 8) / 258 columns.
// A tile shows the usage, the expiry and the last update, and has its own update button; a tap
// opens the editor, a right click or long press the tile's menu. The list follows the
// subscriptions table; the update buttons follow the subscription bloc.

#include "ui/app/outbound/outbound_repo/outbound_repo.h"
#include "ui/app/subscription/subscription_bloc.h"
#include "ui/app/subscription/subscription_page.h"
#include "ui/widgets/adaptive_dialog.h"
#include "ui/widgets/card_grid.h"
#include "ui/widgets/form_fields.h"
#include "ui/widgets/press.h"
#include "ui/widgets/scoped_connection.h"

#include <gtkmm.h>

#include <functional>
#include <memory>
#include <optional>
#include <vector>

namespace corvane::database_provider {
class DatabaseProvider;
}
namespace corvane::pref_helper {
class PrefHelperExtension;
}

namespace corvane::subscription {

// What the tile menu asks of others: the node list for pinning and deleting, the home layout, the
// share view.
struct TileActions {
  std::function<void(const database::Subscription&)> togglePin;
  std::function<void(const database::Subscription&)> remove;
  std::function<void(std::string widget_id)> addToHome;
  std::function<void(const database::Subscription&)> share;
};

struct SubscriptionPageDeps {
  runtime::Loop& loop;
  SubscriptionBloc& bloc;
  outbound_repo::OutboundRepo& repo;
  pref_helper::PrefHelperExtension& prefs;
  UpdateSettingsPort& settings;
  const l10n::AppLocalizations& l10n;
  std::function<widgets::EditorPlace()> place;
  TileActions actions;
  // The add menu in its small look; none leaves its place empty.
  Gtk::Widget* addAnchor = nullptr;
  // The wall clock, for the expiry icons.
  std::function<TimePoint()> now;
  // Where a restore or reset replaces the database: the list then follows the new one.
  database_provider::DatabaseProvider* databases = nullptr;
};

// The update button of one tile: a spinner while the subscription is updated, disabled while it
// or all subscriptions are.
class UpdateSubButton : public Gtk::Button {
 public:
  UpdateSubButton(SubscriptionBloc& bloc, database::Subscription sub);

 private:
  void OnState(const SubscriptionState& s);
  SubscriptionBloc& bloc_;
  database::Subscription sub_;
  Gtk::Image refresh_;
  Gtk::Spinner spinner_;
  std::optional<bool> updating_;
  widgets::ScopedConnection state_;
};

class SubscriptionTile : public Gtk::Box {
 public:
  SubscriptionTile(const SubscriptionPageDeps& d, const database::Subscription& sub,
                   std::function<void()> edit);
  const TileModel& Model() const { return model_; }

 private:
  TileModel model_;
  Gtk::Box card_{Gtk::ORIENTATION_VERTICAL, 6};
  Gtk::Box top_{Gtk::ORIENTATION_HORIZONTAL, 4};
  Gtk::Label name_;
  UpdateSubButton update_;
  Gtk::Box usage_{Gtk::ORIENTATION_HORIZONTAL, 4};
  Gtk::Image usage_icon_, expiry_icon_;
  Gtk::Label usage_text_, expiry_text_, description_;
  Gtk::Box status_{Gtk::ORIENTATION_HORIZONTAL, 4};
  Gtk::Image status_icon_;
  Gtk::Label status_text_;
  std::unique_ptr<widgets::Clickable> click_;
};

class SubscriptionPageView : public Gtk::Box {
 public:
  explicit SubscriptionPageView(SubscriptionPageDeps deps);
  ~SubscriptionPageView() override;

  widgets::CardGrid& grid() { return grid_; }
  const std::vector<database::Subscription>& Rows() const { return rows_; }
  // Opens the editor of a shown subscription, as a tap on its tile does.
  void Edit(const database::Subscription& sub);
  void OpenSettings();

 private:
  void Watch();
  void OnSubs(std::vector<database::Subscription> subs);
  void OnState(const SubscriptionState& s);
  std::unique_ptr<Gtk::Widget> BuildTile(size_t index);
  static runtime::Task<void> RunEdit(SubscriptionPageView* self, database::Subscription sub);
  static runtime::Task<void> RunSettings(SubscriptionPageView* self);

  SubscriptionPageDeps d_;
  Gtk::Box header_{Gtk::ORIENTATION_HORIZONTAL, 8};
  Gtk::Button update_all_;
  Gtk::Box update_all_box_{Gtk::ORIENTATION_HORIZONTAL, 6};
  Gtk::Image update_all_icon_;
  Gtk::Spinner update_all_spinner_;
  Gtk::Label update_all_label_;
  Gtk::Button settings_;
  Gtk::Box add_slot_{Gtk::ORIENTATION_HORIZONTAL};
  widgets::CardGrid grid_;
  std::vector<database::Subscription> rows_;
  std::optional<bool> updating_all_;
  SubscriptionState last_state_;
  widgets::ScopedConnection state_;
  database::WatchHandle watch_;
  widgets::ScopedConnection database_changed_;
  runtime::Lifetime lifetime_;
};

// The editor of one subscription: closes with the form's texts, or with nothing when cancelled.
runtime::Task<std::optional<SubscriptionFormData>> ShowEditSubscription(widgets::EditorPlace place,
                                                                        database::Subscription sub);

// The switch "Auto Update" and, while it is on, "Update Interval" with its slider.
class UpdateSettingsView : public Gtk::Box {
 public:
  UpdateSettingsView(UpdateSettingsCubit& cubit, const l10n::AppLocalizations& l10n);

 private:
  void OnState(const UpdateSettingsState& s);
  UpdateSettingsCubit& cubit_;
  const l10n::AppLocalizations& l10n_;
  widgets::SwitchRow auto_update_;
  Gtk::Box interval_{Gtk::ORIENTATION_VERTICAL, 4};
  Gtk::Box interval_row_{Gtk::ORIENTATION_HORIZONTAL, 8};
  Gtk::Label interval_label_, interval_value_;
  Gtk::Scale slider_;
  bool updating_ = false;
  widgets::ScopedConnection state_;
};

// The update settings: a dialog in windows wider than 600 (one button, "Close"), a page
// otherwise. Each change is applied at once.
runtime::Task<void> ShowUpdateSettings(widgets::EditorPlace place, UpdateSettingsCubit& cubit);

}  // namespace corvane::subscription
