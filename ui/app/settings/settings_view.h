#pragma once

// The two settings screens: the two-pane screen of wide windows (list, divider, the selected
// entry's page) and the list of narrow windows with its title bar, and the page frame of an entry
// pushed on its own. Rules live in setting_item.h and setting_frame.h.

#include "ui/app/settings/setting_frame.h"
#include "ui/app/settings/setting_item.h"
#include "ui/widgets/narrowest_width.h"
#include "ui/widgets/scoped_connection.h"

#include <gtkmm.h>

#include <functional>
#include <memory>
#include <vector>

namespace corvane::settings {

// Makes the page of an entry (floating, for a container to take); `full_screen` as the pages take.
using EntryPageFactory = std::function<Gtk::Widget*(SettingItem item, bool full_screen)>;

// The entries and, below them, the bottom buttons.
class SettingListView : public Gtk::ScrolledWindow {
 public:
  SettingListView(const l10n::AppLocalizations& l10n, bool compact, SettingFrame& frame,
                  std::function<void(SettingItem)> on_tap);
  void ShowSelected(std::optional<SettingItem> selected);

 private:
  void AddBottomButtons(const l10n::AppLocalizations& l10n);
  void OnBottom(BottomButton b);
  bool OnVersionPress(GdkEventButton* e);

  SettingFrame& frame_;
  std::function<void(SettingItem)> on_tap_;
  Gtk::Box box_{Gtk::ORIENTATION_VERTICAL, 0};
  std::vector<std::pair<SettingItem, Gtk::Button*>> tiles_;
  Gtk::EventBox version_box_;
  Gtk::Label version_;
  VersionTaps taps_;
  // "Check Update": a 12-pixel ring while the search runs, else its label.
  std::unique_ptr<CheckUpdateCubit> check_update_;
  Gtk::Button check_button_;
  Gtk::Stack check_face_;
  Gtk::Label check_label_;
  Gtk::Spinner check_ring_;
  widgets::ScopedConnection check_conn_;
};

// Below 600 the list alone replaces it, so the page in its pane never holds the window wider than
// the list needs.
class LargeSettingView : public widgets::NarrowestWidth<Gtk::Box> {
 public:
  LargeSettingView(LargeSettingCubit& cubit, const l10n::AppLocalizations& l10n,
                   SettingFrame& frame, EntryPageFactory pages);

 protected:
  int NarrowestMinimumWidth() const override;

 private:
  void OnState(const LargeSettingState& s);

  LargeSettingCubit& cubit_;
  EntryPageFactory pages_;
  SettingListView list_;
  Gtk::Box right_{Gtk::ORIENTATION_HORIZONTAL, 0};
  Gtk::Separator divider_{Gtk::ORIENTATION_VERTICAL};
  Gtk::Box pane_{Gtk::ORIENTATION_VERTICAL, 0};
  Gtk::Widget* page_ = nullptr;
  std::optional<SettingItem> shown_;
  widgets::ScopedConnection state_conn_;
};

class CompactSettingView : public Gtk::Box {
 public:
  CompactSettingView(const l10n::AppLocalizations& l10n, SettingFrame& frame,
                     std::function<void(SettingItem)> on_tap, std::function<void()> on_back);

 private:
  std::unique_ptr<Gtk::Widget> bar_;
  SettingListView list_;
};

// An entry's page pushed on its own: its title bar with a back button over `content`.
Gtk::Widget* MakeFullScreenEntryPage(const l10n::AppLocalizations& l10n, SettingItem item,
                                     Gtk::Widget* content, std::function<void()> on_back);

}  // namespace corvane::settings
