#pragma once

// The chain editor on screen and its dialog ("Chain Proxy"): the name, "Your Devices", the member
// tiles each followed by an insert button, and "Destination". A tile is dragged by its whole
// header to reorder; its delete button removes it; opening it shows the member's node form.

#include "ui/widgets/adaptive_dialog.h"
#include "ui/widgets/form_fields.h"
#include "ui/widgets/outbound_handler_form/chain_handler_form.h"

#include <gtkmm.h>

#include <memory>
#include <optional>

namespace corvane::outbound {

using outbound_handler_form::ChainGroup;
using outbound_handler_form::ChainHandlerForm;
using outbound_handler_form::ExpansionHandler;

class ChainHandlerFormView : public Gtk::Box {
 public:
  ChainHandlerFormView(ChainHandlerForm& form, const l10n::AppLocalizations& l10n);
  ~ChainHandlerFormView() override;
  // What a drop does: the member at `from` goes to `to`.
  void MoveMember(size_t from, size_t to);
  void Render();
  ChainHandlerForm& form() { return form_; }

 private:
  Gtk::Widget* InsertButton(size_t position);
  Gtk::Widget* Tile(size_t index);

  ChainHandlerForm& form_;
  const l10n::AppLocalizations& l10n_;
  widgets::TextField name_;
  Gtk::Box members_{Gtk::ORIENTATION_VERTICAL, 4};
  std::vector<std::unique_ptr<Gtk::Menu>> menus_;
  sigc::connection idle_;
};

// The chain's editor: a dialog from 600 on, a full page below; "Save" refuses a member that cannot
// be read and a chain of fewer than two, for 5 s each, and closes with the chain.
runtime::Task<std::optional<kivo::outbound::ChainHandlerConfig>> ShowAddEditChainHandlerDialog(
    widgets::EditorPlace place, std::optional<kivo::outbound::ChainHandlerConfig> config,
    std::vector<std::string> group_names, ChainHandlerForm::LoadGroup load,
    outbound_handler_form::CertificatePort* api);

// The message time of the chain's refusals.
inline constexpr runtime::Duration kChainRefusalDuration = std::chrono::seconds(5);

}  // namespace corvane::outbound
