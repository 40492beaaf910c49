#include "ui/corvane/startup_notices_view.h"

#include <glibmm/main.h>

#include <utility>

namespace corvane {

StartupNotices::~StartupNotices() {
  unmapped_.disconnect();
  mapped_.disconnect();
  idle_.disconnect();
  hidden_.disconnect();
}

void StartupNotices::Show(std::string message) {
  waiting_.push_back(std::move(message));
  ShowNext();
}

widgets::FatalDialog* StartupNotices::Current() {
  return host_ && showing_ ? host_->Current() : nullptr;
}

void StartupNotices::ShowNext() {
  if (!host_ || !drawn_ || showing_ || waiting_.empty()) return;
  std::string message = std::move(waiting_.front());
  waiting_.pop_front();
  host_->ShowFatal(message);
  showing_ = true;
  hidden_.disconnect();
  hidden_ = host_->Current()->signal_hide().connect([this] {
    showing_ = false;
    // The next one after this turn: the closed dialog is still on its way out.
    idle_ = Glib::signal_idle().connect(
        [this] {
          ShowNext();
          return false;
        },
        Glib::PRIORITY_LOW);
  });
}

void MountStartupNotices(StartupNotices& notices, Gtk::Window& window,
                         const l10n::AppLocalizations& l10n, std::function<void()> on_exit) {
  notices.mapped_.disconnect();
  notices.idle_.disconnect();
  notices.hidden_.disconnect();
  notices.unmapped_.disconnect();
  notices.showing_ = false;
  notices.drawn_ = false;
  notices.host_ = std::make_unique<widgets::FatalDialogHost>(window, l10n, std::move(on_exit));
  // A window that goes takes the mount with it: later notices wait for the next window.
  notices.unmapped_ = window.signal_hide().connect([&notices] {
    notices.mapped_.disconnect();
    notices.idle_.disconnect();
    notices.hidden_.disconnect();
    notices.unmapped_.disconnect();
    notices.host_.reset();
    notices.showing_ = false;
    notices.drawn_ = false;
  });
  // After the first frame: an idle below the redraw's priority runs once the mapped window drew.
  auto after_frame = [&notices] {
    notices.idle_ = Glib::signal_idle().connect(
        [&notices] {
          notices.drawn_ = true;
          notices.ShowNext();
          return false;
        },
        Glib::PRIORITY_LOW);
  };
  if (window.get_mapped()) {
    after_frame();
  } else {
    notices.mapped_ = window.signal_map_event().connect([&notices, after_frame](GdkEventAny*) {
      notices.mapped_.disconnect();
      after_frame();
      return false;
    });
  }
}

}  // namespace corvane
