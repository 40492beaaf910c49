#pragma once

// The realm server's home card: registration state, peers and public addresses. It takes no
// space at all while the realm server is switched off, and shows only while connected.

#include "kivo/grpcservice/grpcservice.pb.h"
#include "ui/l10n/l10n.h"
#include "ui/widgets/home_card.h"

#include <gtkmm.h>

#include <memory>
#include <optional>

namespace corvane::cards {

class RealmServerCardView : public Gtk::Box {
 public:
  explicit RealmServerCardView(const l10n::AppLocalizations& texts);
  // What the card shows: whether the server is enabled and, once known, its last status.
  void Set(bool enabled, const std::optional<kivo::grpcservice::RealmServerStatus>& status);
  const std::string& StateText() const { return state_text_; }

 private:
  const l10n::AppLocalizations& texts_;
  Gtk::Box body_{Gtk::ORIENTATION_VERTICAL, 3};
  std::unique_ptr<widgets::HomeCard> card_;
  Gtk::Widget* content_ = nullptr;
  std::string state_text_;
};

}  // namespace corvane::cards
