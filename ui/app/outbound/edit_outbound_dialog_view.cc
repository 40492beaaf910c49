/*
 * Builds the node form from the row, shows it in the adaptive editor and waits there until it
 * closes. Saving runs the form's checks first, then reads the node, then closes with a new row
 * made from the old one.
 */
#include "ui/app/outbound/edit_outbound_dialog_view.h"

#include "ui/app/outbound/edit_outbound_dialog.h"
#include "ui/widgets/outbound_handler_form/view/outbound_handler_form_view.h"

namespace corvane::outbound {

namespace ohf = outbound_handler_form;

namespace {

// Messages of the form (a failed certificate generation) go to the editor's own area.
void ShowInEditor(const std::string& message) {
  if (widgets::AdaptiveFrame* f = widgets::LastEditor()) {
    f->snacks().Show({message, common::kDefaultSnackDuration, {}, false});
  }
}

}  // namespace

runtime::Task<std::optional<database::OutboundHandler>> ShowEditOutboundDialog(
    widgets::EditorPlace place, database::OutboundHandler row, ohf::CertificatePort* api) {
  Gtk::Box body(Gtk::ORIENTATION_VERTICAL, 0);
  body.set_name("edit-outbound");
  // Stays null when no form could be made, for instance for a chain row, which has no outbound;
  // each later use checks it.
  ohf::OutboundHandlerFormView* form = nullptr;
  const kivo::outbound::OutboundHandlerConfig* stored =
      row.config.has_outbound() ? &row.config.outbound() : nullptr;
  body.pack_start(*ohf::MakeFormOrError(stored, place.l10n, place.loop, api, &form),
                  Gtk::PACK_SHRINK);
  if (form) form->form().SetSnack(&ShowInEditor);
  body.show_all();
  // The row is copied and not moved, because `stored` points into it.
  std::function<void(widgets::AdaptiveContext<database::OutboundHandler>&)> on_save =
      [form, old = row](widgets::AdaptiveContext<database::OutboundHandler>& ctx) {
        // A failed check keeps the editor open, as does a node that cannot be read.
        if (!form || !form->Validate()) return;
        auto config = form->outboundHandler();
        if (!config) {
          ctx.Snack(config.error().Message());
          return;
        }
        ctx.Close(EditedNodeRow(old, std::move(*config)));
      };
  widgets::AdaptiveOptions options;
  options.title = place.l10n.Text(l10n::TextId::kEdit);
  std::optional<database::OutboundHandler> result =
      co_await widgets::showMyAdaptiveDialog<database::OutboundHandler>(place, body, on_save,
                                                                        options);
  co_return result;
}

}  // namespace corvane::outbound
