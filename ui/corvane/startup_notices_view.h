#pragma once

// The notices of the start that the user must see before going on: the start-up error, the
// recovery notice, damage the background check found. Each opens the fatal dialog over the main
// window, one after the other, once the window has drawn its first frame; notices given before
// that wait for it. Loop thread only.
//
// `MountStartupNotices` is the one place that puts the dialog over the window, so that the
// application shell can take the mount over as it is.

#include "ui/l10n/l10n.h"
#include "ui/widgets/notice_views.h"

#include <gtkmm/window.h>

#include <deque>
#include <functional>
#include <memory>
#include <string>

namespace corvane {

class StartupNotices {
 public:
  StartupNotices() = default;
  StartupNotices(const StartupNotices&) = delete;
  StartupNotices& operator=(const StartupNotices&) = delete;
  ~StartupNotices();

  // Shows `message` in the fatal dialog once a window is mounted and has drawn a frame, after the
  // notices given before it.
  void Show(std::string message);

  // Tests: the dialog on screen, or none.
  widgets::FatalDialog* Current();

 private:
  friend void MountStartupNotices(StartupNotices& notices, Gtk::Window& window,
                                  const l10n::AppLocalizations& l10n,
                                  std::function<void()> on_exit);
  void ShowNext();

  std::unique_ptr<widgets::FatalDialogHost> host_;
  std::deque<std::string> waiting_;
  bool drawn_ = false;    // the window has drawn its first frame
  bool showing_ = false;  // a dialog is open
  sigc::connection mapped_, idle_, hidden_, unmapped_;
};

// Mounts the fatal dialog over `window`; "Exit" in it calls `on_exit`. A window mounted again
// replaces the first.
void MountStartupNotices(StartupNotices& notices, Gtk::Window& window,
                         const l10n::AppLocalizations& l10n, std::function<void()> on_exit);

}  // namespace corvane
