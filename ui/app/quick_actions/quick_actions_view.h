#pragma once

// `GlobalQuicActionMenuAnchor`: the area around the application's logo that opens the quick
// actions. A red dot marks the logo while a file is received; the tooltip tells how that goes.

#include "ui/app/quick_actions/quick_actions_cubit.h"
#include "ui/l10n/l10n.h"
#include "ui/widgets/scoped_connection.h"

#include <gtkmm.h>

#include <memory>

namespace corvane::quick_actions {

class GlobalQuicActionMenuAnchor : public Gtk::EventBox {
 public:
  // `child` is the logo, which the anchor takes into itself; none shows a "more" icon.
  GlobalQuicActionMenuAnchor(QuickActionsCubit& cubit, const l10n::AppLocalizations& texts,
                             Gtk::Widget* child = nullptr);
  ~GlobalQuicActionMenuAnchor() override;
  void SetTexts(const l10n::AppLocalizations& texts);

  // For tests.
  Gtk::Menu& Menu() { return menu_; }
  const Gtk::Widget& Badge() const { return dot_; }
  const Gtk::Label& TransferStatus() const { return transfer_status_; }

 private:
  void Apply(const QuickActionsState& s);
  bool OnPress(GdkEventButton* e);
  void Open();

  QuickActionsCubit& cubit_;
  const l10n::AppLocalizations* texts_;
  Gtk::Overlay overlay_;
  Gtk::Image more_;
  Gtk::Box dot_;
  // The menu: "File transfer" with its icon, badge and status line, then "Sync".
  Gtk::Menu menu_;
  Gtk::MenuItem transfer_item_, sync_item_;
  Gtk::Box transfer_row_{Gtk::ORIENTATION_HORIZONTAL, 8}, transfer_text_{Gtk::ORIENTATION_VERTICAL};
  Gtk::Overlay transfer_icon_;
  Gtk::Image transfer_image_;
  Gtk::Box transfer_dot_;
  Gtk::Label transfer_label_, transfer_status_;
  Gtk::Box sync_row_{Gtk::ORIENTATION_HORIZONTAL, 8};
  Gtk::Image sync_image_;
  Gtk::Label sync_label_;
  std::shared_ptr<GdkEvent> trigger_;
  sigc::connection open_;
  widgets::ScopedConnection conn_;
};

}  // namespace corvane::quick_actions
