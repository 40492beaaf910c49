#pragma once

// The inbound-mode chips of the control panel: "TUN" and "System Proxy", the one of the
// holder's state selected. Choosing either, also the selected one, asks the holder.

#include "ui/app/start_close/start_close_cubit.h"
#include "ui/l10n/l10n.h"
#include "ui/widgets/chips.h"
#include "ui/widgets/scoped_connection.h"

#include <gtkmm.h>

#include <memory>

namespace corvane::start_close {

class InboundView : public Gtk::Box {
 public:
  InboundView(InboundCubit& cubit, const l10n::AppLocalizations& texts);
  void SetTexts(const l10n::AppLocalizations& texts);

  widgets::ChoiceChip& Tun() { return *tun_; }
  widgets::ChoiceChip& SystemProxy() { return *system_proxy_; }

 private:
  void Apply(tm::InboundMode mode);

  InboundCubit& cubit_;
  Gtk::Label title_;
  Gtk::Box chips_{Gtk::ORIENTATION_HORIZONTAL, 5};
  std::unique_ptr<widgets::ChoiceChip> tun_;
  std::unique_ptr<widgets::ChoiceChip> system_proxy_;
  widgets::ScopedConnection conn_;
};

}  // namespace corvane::start_close
