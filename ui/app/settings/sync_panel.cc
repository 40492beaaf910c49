/*
 * Keeps the state behind the sync panel. It starts from the preferences and the saved password,
 * and afterwards changes through the user's edits and the service's syncing flag. Each change
 * copies the state, alters the copy and emits it.
 */
#include "ui/app/settings/sync_panel.h"

namespace corvane::settings {

namespace {

bool* Field(SyncPanelState& s, SyncGroup g) {
  switch (g) {
    case SyncGroup::kNodeSub:
      return &s.node_sub;
    case SyncGroup::kRoute:
      return &s.route;
    case SyncGroup::kSelectorSetting:
      return &s.selector_setting;
    case SyncGroup::kServer:
      return &s.server;
  }
  return &s.node_sub;
}

// An empty store gives cloud sync on and all four groups off. No saved password looks the same as
// an empty one.
SyncPanelState Initial(sync_service::SyncService& service, pref_helper::PreferenceStore& prefs) {
  SyncPanelState s;
  s.cloud_sync = prefs.getBool("cloudSync").value_or(true);
  for (SyncGroup g : {SyncGroup::kNodeSub, SyncGroup::kRoute, SyncGroup::kSelectorSetting,
                      SyncGroup::kServer}) {
    *Field(s, g) = prefs.getBool(SyncGroupPreference(g)).value_or(false);
  }
  s.password_text = service.password().value_or("");
  s.syncing = service.isSyncing();
  return s;
}

}  // namespace

std::string_view SyncGroupPreference(SyncGroup group) {
  switch (group) {
    case SyncGroup::kNodeSub:
      return "syncNodeSub";
    case SyncGroup::kRoute:
      return "syncRoute";
    case SyncGroup::kSelectorSetting:
      return "syncSelectorSetting";
    case SyncGroup::kServer:
      return "syncServer";
  }
  return "syncNodeSub";
}

// The cast only lets Field serve readers too; nothing is written through the pointer.
bool SyncPanelState::Group(SyncGroup g) const {
  return *Field(const_cast<SyncPanelState&>(*this), g);
}

SyncPanelCubit::SyncPanelCubit(runtime::Loop& loop, sync_service::SyncService& service,
                               pref_helper::PreferenceStore& preferences)
    : Cubit(loop, Initial(service, preferences)), service_(service), preferences_(preferences) {
  service_conn_ = service_.AddListener([this] {
    // Notices that leave the flag as it was emit nothing.
    if (State().syncing == service_.isSyncing()) return;
    SyncPanelState next = State();
    next.syncing = service_.isSyncing();
    Emit(std::move(next));
  });
}

// The listener captures `this`, and a sigc::connection does not disconnect by itself when
// destroyed.
SyncPanelCubit::~SyncPanelCubit() { service_conn_.disconnect(); }

void SyncPanelCubit::SetGroup(SyncGroup group, bool on) {
  SyncPanelState next = State();
  *Field(next, group) = on;
  Emit(std::move(next));
  // Written before the reset, which works out from the preferences whether sync should run.
  preferences_.setBool(SyncGroupPreference(group), on);
  service_.StartReset();
}

void SyncPanelCubit::EditPassword(std::string text) {
  SyncPanelState next = State();
  // Compared before the move below takes the text away.
  if (text != service_.password().value_or("")) next.unsaved = true;
  next.password_text = std::move(text);
  Emit(std::move(next));
}

void SyncPanelCubit::Save() {
  service_.StartSetPassword(State().password_text);
  SyncPanelState next = State();
  next.unsaved = false;
  Emit(std::move(next));
}

void SyncPanelCubit::Sync() {
  service_.StartSync();
}

}  // namespace corvane::settings
