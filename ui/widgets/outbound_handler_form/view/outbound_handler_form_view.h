#pragma once

// The node form on screen: the form's tree drawn by `ItemsView`, drawn again whenever the form
// changes shape. Owners validate through `Validate` (errors show under the fields) and then read
// `outboundHandler`.

#include "ui/widgets/outbound_handler_form/outbound_handler_form.h"
#include "ui/widgets/outbound_handler_form/view/items_view.h"

#include <gtkmm.h>

#include <memory>

namespace corvane::outbound_handler_form {

class OutboundHandlerFormView : public Gtk::Box {
 public:
  explicit OutboundHandlerFormView(std::unique_ptr<OutboundHandlerForm> form);
  // A view of a form that stays its owner's (a chain member's form).
  // `name_prefix` goes before every control's name.
  explicit OutboundHandlerFormView(OutboundHandlerForm& form, std::string name_prefix = {});
  ~OutboundHandlerFormView() override;

  bool Validate();
  quarl::Result<kivo::outbound::OutboundHandlerConfig> outboundHandler() const {
    return form_->outboundHandler();
  }
  OutboundHandlerForm& form() { return *form_; }
  ItemsView& items() { return items_; }

 private:
  std::unique_ptr<OutboundHandlerForm> owned_;
  OutboundHandlerForm* form_;
  ItemsView items_;
};

// The form for a stored node, or, when the form cannot edit it, a page that says why (the node's
// protocol is unknown or has no client settings).
Gtk::Widget* MakeFormOrError(const kivo::outbound::OutboundHandlerConfig* config,
                             const l10n::AppLocalizations& l10n, runtime::Loop& loop,
                             CertificatePort* api, OutboundHandlerFormView** form_out);

}  // namespace corvane::outbound_handler_form
