#include "ui/widgets/outbound_handler_form/view/outbound_handler_form_view.h"

#include "ui/widgets/style.h"

namespace corvane::outbound_handler_form {

OutboundHandlerFormView::OutboundHandlerFormView(std::unique_ptr<OutboundHandlerForm> form)
    : OutboundHandlerFormView(*form) {
  owned_ = std::move(form);
}

OutboundHandlerFormView::OutboundHandlerFormView(OutboundHandlerForm& form, std::string name_prefix)
    : Gtk::Box(Gtk::ORIENTATION_VERTICAL, 0),
      form_(&form),
      items_([f = form_] { return f->Build(); }, std::move(name_prefix)) {
  set_name("outbound-handler-form");
  // The form keeps about 400 pixels: two fields side by side stay readable, and the add dialog with
  // its tabs stays within 450.
  set_size_request(390, -1);
  form_->SetOnChanged([this] { items_.RenderSoon(); });
  pack_start(items_, Gtk::PACK_SHRINK);
  show_all_children();
}

OutboundHandlerFormView::~OutboundHandlerFormView() {
  form_->SetOnChanged(nullptr);
  form_->SetSnack(nullptr);
}

bool OutboundHandlerFormView::Validate() {
  // The rules run over the tree on screen, whose text states the widgets write.
  items_.Render();
  const bool ok = form_->Validate();
  items_.Render();
  return ok;
}

Gtk::Widget* MakeFormOrError(const kivo::outbound::OutboundHandlerConfig* config,
                             const l10n::AppLocalizations& l10n, runtime::Loop& loop,
                             CertificatePort* api, OutboundHandlerFormView** form_out) {
  *form_out = nullptr;
  auto form = OutboundHandlerForm::Make(config, l10n, loop, api);
  if (!form) {
    auto* label = Gtk::make_managed<Gtk::Label>(form.error().Message());
    label->set_name("form-error");
    label->set_line_wrap(true);
    label->get_style_context()->add_class("kivo-field-error");
    return label;
  }
  auto* view = Gtk::make_managed<OutboundHandlerFormView>(std::move(*form));
  *form_out = view;
  return view;
}

}  // namespace corvane::outbound_handler_form
