#pragma once

// The root message area (an overlay over the window's content with a revealer at its bottom edge)
// and the fatal dialog. Snack bars come one at a time: one asked for while another shows waits
// for it to hide. Timed on the loop, so tests move them with a fake loop.

#include "ui/common/notices.h"
#include "ui/l10n/l10n.h"
#include "ui/runtime/loop.h"

#include <gtkmm.h>

#include <deque>
#include <functional>
#include <memory>

namespace corvane::widgets {

class SnackOverlay final : public Gtk::Overlay, public common::SnackHost {
 public:
  explicit SnackOverlay(runtime::Loop& loop);
  void ShowSnack(const std::string& message, runtime::Duration duration) override;
  bool Showing() const { return revealer_.get_reveal_child(); }
  std::string Text() const { return label_.get_text(); }

 private:
  void ShowNext();

  runtime::Loop& loop_;
  Gtk::Revealer revealer_;
  Gtk::EventBox frame_;
  Gtk::Label label_;
  std::deque<std::pair<std::string, runtime::Duration>> waiting_;
  runtime::Timer hide_;
};

// The dialog of a failure that leaves the application unusable: an error icon as its title, the
// message (at most 400 pixels wide), "Close" and "Exit". Clicking beside it does nothing.
class FatalDialog final : public Gtk::Dialog {
 public:
  FatalDialog(Gtk::Window& parent, const std::string& message, const l10n::AppLocalizations& l10n,
              std::function<void()> on_exit);

 private:
  Gtk::Image icon_;
  Gtk::Label message_;
  std::function<void()> on_exit_;
};

// Opens the fatal dialog on the main window.
class FatalDialogHost final : public common::DialogHost {
 public:
  FatalDialogHost(Gtk::Window& parent, const l10n::AppLocalizations& l10n,
                  std::function<void()> on_exit)
      : parent_(parent), l10n_(l10n), on_exit_(std::move(on_exit)) {}
  void ShowFatal(const std::string& message) override;
  FatalDialog* Current() { return dialog_.get(); }

 private:
  Gtk::Window& parent_;
  const l10n::AppLocalizations& l10n_;
  std::function<void()> on_exit_;
  std::unique_ptr<FatalDialog> dialog_;
};

}  // namespace corvane::widgets
