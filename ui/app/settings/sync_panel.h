#pragma once

// The sync panel of "Sync & Backup": which groups of tables take part in cloud sync, the password
// that encrypts the synced data, and a sync by hand. The work is the sync service's; the panel
// reads the preferences and the saved password once, when it is made, and follows only the
// service's syncing flag afterwards. No GTK here.

#include "ui/data/sync_service/sync_service.h"
#include "ui/pref_helper/preference_store.h"
#include "ui/runtime/holders.h"

#include <sigc++/connection.h>

#include <functional>
#include <string>
#include <string_view>

namespace corvane::settings {

// What the "Sync & Backup" page needs for its sync panel.
struct SyncPanelPorts {
  sync_service::SyncService* service = nullptr;
  pref_helper::PreferenceStore* preferences = nullptr;
  // Whether a user is signed in, asked when the page is built.
  std::function<bool()> signed_in;
};

enum class SyncGroup { kNodeSub, kRoute, kSelectorSetting, kServer };

// The preference of each switch, in the panel's order.
std::string_view SyncGroupPreference(SyncGroup group);

struct SyncPanelState {
  bool cloud_sync = true;
  bool node_sub = false;
  bool route = false;
  bool selector_setting = false;
  bool server = false;
  std::string password_text;
  bool unsaved = false;
  bool syncing = false;

  bool Group(SyncGroup g) const;
  bool operator==(const SyncPanelState&) const = default;
};

class SyncPanelCubit : public runtime::Cubit<SyncPanelState> {
 public:
  SyncPanelCubit(runtime::Loop& loop, sync_service::SyncService& service,
                 pref_helper::PreferenceStore& preferences);
  ~SyncPanelCubit() override;

  // Shows the value, writes its preference and has the service recompute whether sync runs.
  void SetGroup(SyncGroup group, bool on);
  // A text that differs from the saved password marks the field unsaved; returning to the saved
  // text does not clear the mark (only Save does).
  void EditPassword(std::string text);
  // Hands the text as it is (empty turns encryption off) to the service and clears the mark.
  void Save();
  // A fetch by hand; the syncing flag follows the service.
  void Sync();

 private:
  sync_service::SyncService& service_;
  pref_helper::PreferenceStore& preferences_;
  sigc::connection service_conn_;
};

}  // namespace corvane::settings
