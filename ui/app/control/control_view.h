#pragma once

// The control panel's content and its drawer: the inbound-mode chips and the help button. The
// routing-mode card, the proxy selector, the fake-DNS card and the banner join it from their own
// screens.

#include "ui/app/start_close/inbound_view.h"
#include "ui/l10n/l10n.h"

#include <gtkmm.h>

#include <memory>
#include <vector>

namespace corvane::control {

class ControlView : public Gtk::Box {
 public:
  // `cards` (the routing-mode card, the proxy selector, ...) stand above the inbound chips, in
  // order, and `below` (the fake-DNS card) under them; the panel takes them over.
  ControlView(start_close::InboundCubit& inbound, const l10n::AppLocalizations& texts,
              std::vector<Gtk::Widget*> cards = {}, std::vector<Gtk::Widget*> below = {});
  void SetTexts(const l10n::AppLocalizations& texts);

 private:
  void ShowHelp();

  const l10n::AppLocalizations* texts_;
  start_close::InboundView inbound_;
  Gtk::Button help_;
  Gtk::Label help_mark_{"?"};
  std::unique_ptr<Gtk::Dialog> dialog_;
};

// A drawer on the surface colour holding the panel, padded by 10.
class ControlDrawer : public Gtk::Box {
 public:
  ControlDrawer(start_close::InboundCubit& inbound, const l10n::AppLocalizations& texts,
                std::vector<Gtk::Widget*> cards = {}, std::vector<Gtk::Widget*> below = {});
  void SetTexts(const l10n::AppLocalizations& texts) { control_.SetTexts(texts); }

 private:
  ControlView control_;
};

}  // namespace corvane::control
