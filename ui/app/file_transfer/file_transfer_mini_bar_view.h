#pragma once

// The small card over every screen while a transfer runs and its page is closed: the direction,
// the state, the file and its progress. A press on the card opens the page; its close button
// hides the card until the next transfer starts or the page opens again. Everything it shows and
// whether it shows at all is the controller's.

#include "ui/app/file_transfer/file_transfer_controller.h"
#include "ui/l10n/l10n.h"
#include "ui/widgets/scoped_connection.h"

#include <gtkmm.h>

#include <functional>

namespace corvane::file_transfer {

class FileTransferMiniBar : public Gtk::Box {
 public:
  // `open` opens the page.
  FileTransferMiniBar(FileTransferController& controller, const l10n::AppLocalizations& l10n,
                      std::function<void()> open);
  ~FileTransferMiniBar() override;

  // The distance from the window's bottom edge: clear of the compact navigation bar below 700.
  static int BottomMarginFor(int window_width) { return window_width >= 700 ? 12 : 96; }
  void FitWidth(int window_width);

 private:
  void OnChange();

  FileTransferController& controller_;
  const l10n::AppLocalizations& l10n_;
  std::function<void()> open_;

  // The card's body is one button, so that a press anywhere but on "Close" opens the page.
  Gtk::Button open_button_;
  Gtk::Box card_{Gtk::ORIENTATION_HORIZONTAL, 12};
  Gtk::Image icon_;
  Gtk::Box texts_{Gtk::ORIENTATION_VERTICAL, 4};
  Gtk::Label title_, filename_, progress_text_;
  Gtk::ProgressBar progress_;
  Gtk::Button close_;
  widgets::ScopedConnection changed_;
};

}  // namespace corvane::file_transfer
