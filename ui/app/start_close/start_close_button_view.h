#pragma once

// The one button that connects and disconnects, in three sizes: `small` at the top of the
// navigation rail, `middle` (raised) floating in the compact arrangement, `large` with its label in
// the permanent drawer. What it shows for each status is the holder's (`LookOf`).

#include "ui/app/start_close/start_close_cubit.h"
#include "ui/l10n/l10n.h"
#include "ui/widgets/page_actions.h"
#include "ui/widgets/scoped_connection.h"

#include <gtkmm.h>

namespace corvane::start_close {

enum class StartCloseButtonSize { small, middle, large };

// The icon of each size, in pixels.
int IconSize(StartCloseButtonSize size);

class StartCloseButtonView : public Gtk::Button {
 public:
  StartCloseButtonView(StartCloseCubit& cubit, StartCloseButtonSize size, bool raised,
                       const l10n::AppLocalizations& texts);
  void SetTexts(const l10n::AppLocalizations& texts);

  // For tests: what is shown.
  const Gtk::Label& Label() const { return label_; }
  const Gtk::Spinner& Ring() const { return ring_; }
  const Gtk::Image& Icon() const { return icon_; }

 private:
  void Apply(const StartCloseState& state);

  StartCloseCubit& cubit_;
  StartCloseButtonSize size_;
  const l10n::AppLocalizations* texts_;
  widgets::PageActions actions_;
  Gtk::Box box_{Gtk::ORIENTATION_HORIZONTAL, 8};
  Gtk::Image icon_;
  Gtk::Spinner ring_;
  Gtk::Label label_;
  std::optional<StartCloseLook> shown_;
  widgets::ScopedConnection conn_;
};

}  // namespace corvane::start_close
