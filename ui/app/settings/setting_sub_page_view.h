#pragma once

// A page a settings page opens from its list (proxy sharing, the realm server, the language,
// "Sync & Backup"). From 600 it is pushed on the settings page's own stack under a small bar with
// its back control. Below 600 the settings page is itself a page under its entry's bar, and a
// second bar under it would leave the window with two: there the page goes over the window on
// the root navigator with one bar of its own, as the pages pushed full-screen do.

#include "ui/widgets/adaptive_dialog.h"
#include "ui/widgets/scoped_connection.h"

#include <gtkmm.h>

#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace corvane::settings {

struct SubPageSpec {
  std::string title;
  // The back control's name, apart from the entry bar's `app-bar-back` it may cover.
  std::string back_name;
  // The page's name on the settings page's stack; over the window the page is `<name>-page`.
  std::string name;
};

// One page at a time opened from a settings page's list; it goes with its back control, with
// `Close`, or when the settings page leaves the window (the route popped, or the window widened
// into the wide settings, which open it on their stack again), even if that page lives on.
class SettingSubPage : public sigc::trackable {
 public:
  // `stack` is the settings page; its child "list" is shown again when the page goes.
  // `dropped` hears of each page once it and its content are destroyed (not when the settings
  // page goes: its own members go then too).
  explicit SettingSubPage(Gtk::Stack& stack, std::function<void(Gtk::Widget*)> dropped = {});
  ~SettingSubPage();
  SettingSubPage(const SettingSubPage&) = delete;
  SettingSubPage& operator=(const SettingSubPage&) = delete;

  // Opens `content` (managed; the page takes it) where `place` says: over the window when its
  // layout is compact, else on the stack (and there too without a place). Returns the page.
  Gtk::Widget* Open(const std::function<widgets::EditorPlace()>& place, const SubPageSpec& spec,
                    Gtk::Widget& content);
  void Close();
  bool IsOpen() const { return shown_ != nullptr; }

 private:
  Gtk::Widget* OpenOverWindow(widgets::PageHost& host, const SubPageSpec& spec,
                              Gtk::Widget& content);
  Gtk::Widget* OpenOnStack(const SubPageSpec& spec, Gtk::Widget& content);
  void DropOnStack(Gtk::Widget* page);
  void DropOverWindow();

  Gtk::Stack& stack_;
  std::function<void(Gtk::Widget*)> dropped_;
  Gtk::Widget* shown_ = nullptr;
  // The page over the window, the navigator it is on, and those popped but not yet destroyed
  // (not from inside their own back control's handler).
  std::unique_ptr<Gtk::Box> over_;
  widgets::PageHost* host_ = nullptr;
  std::vector<std::unique_ptr<Gtk::Box>> leaving_;
  widgets::ScopedConnection anchor_;
};

}  // namespace corvane::settings
