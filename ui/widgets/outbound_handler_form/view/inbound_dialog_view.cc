#include "ui/widgets/outbound_handler_form/view/inbound_dialog_view.h"

#include "ui/widgets/outbound_handler_form/inbound_form.h"
#include "ui/widgets/outbound_handler_form/view/items_view.h"

#include <memory>

namespace corvane::outbound_handler_form {

namespace {

// Messages of the form (a failed certificate generation) go to the editor's own area.
void ShowInInboundEditor(const std::string& message) {
  if (widgets::AdaptiveFrame* f = widgets::LastEditor()) {
    f->snacks().Show({message, common::kDefaultSnackDuration, {}, false});
  }
}

template <class Form, class Config>
runtime::Task<std::optional<Config>> ShowInboundEditor(widgets::EditorPlace place,
                                                       std::optional<Config> stored,
                                                       std::vector<std::string> taken,
                                                       CertificatePort* api, std::string add,
                                                       const char* name) {
  // The form keeps a reference to its context, and the view a pointer to the form: the context
  // goes last, the view first.
  FormContext ctx{place.l10n, place.loop, api, nullptr, &ShowInInboundEditor,
                  api ? api->realm() : nullptr};
  quarl::Result<std::unique_ptr<Form>> made = Form::Make(stored ? *stored : Config(), ctx);
  std::unique_ptr<Form> owned;
  Gtk::Box body(Gtk::ORIENTATION_VERTICAL, 0);
  body.set_name(name);
  Form* form = nullptr;
  ItemsView* view = nullptr;
  if (made) {
    owned = std::move(*made);
    form = owned.get();
    view = Gtk::make_managed<ItemsView>([form] { return form->Build(); });
    // About 400 pixels, as the node form: the 450-wide dialog holds it.
    view->set_size_request(390, -1);
    ctx.changed = [view] { view->RenderSoon(); };
    view->Render();
    body.pack_start(*view, Gtk::PACK_SHRINK);
  } else {
    auto* label = Gtk::make_managed<Gtk::Label>(made.error().Message());
    label->set_name("form-error");
    label->set_line_wrap(true);
    label->get_style_context()->add_class("kivo-field-error");
    body.pack_start(*label, Gtk::PACK_SHRINK);
  }
  body.show_all();
  std::function<void(widgets::AdaptiveContext<Config>&)> on_save =
      [form, view, taken = std::move(taken),
       texts = &place.l10n](widgets::AdaptiveContext<Config>& c) {
        if (!form) return;
        // The rules run over the tree on screen, whose text states the widgets write; the second
        // draw shows their errors.
        view->Render();
        // A taken tag is said first: it is the one thing the rest of the form cannot fix.
        if (const TextItem* name = FindText(form->Build(), "form/inbound/name");
            name && name->state && IsDuplicateInboundTag(taken, name->state->text)) {
          c.Snack(texts->Text(l10n::TextId::kHfDuplicateInboundTag));
          return;
        }
        std::optional<Config> result = form->formData();
        view->Render();
        if (!result) return;
        c.Close(std::move(*result));
      };
  widgets::AdaptiveOptions options;
  options.title = stored ? place.l10n.Text(l10n::TextId::kEdit) : add;
  std::optional<Config> result =
      co_await widgets::showMyAdaptiveDialog<Config>(place, body, on_save, options);
  ctx.changed = nullptr;
  co_return result;
}

}  // namespace

runtime::Task<std::optional<kivo::inbound::ProxyInboundConfig>> ShowInboundDialog(
    widgets::EditorPlace place, std::optional<kivo::inbound::ProxyInboundConfig> stored,
    std::vector<std::string> taken, CertificatePort* api) {
  std::string title = place.l10n.Text(l10n::TextId::kHfAddNormalInbound);
  return ShowInboundEditor<InboundForm>(place, std::move(stored), std::move(taken), api,
                                        std::move(title), "inbound-editor");
}

runtime::Task<std::optional<kivo::inbound::MultiProxyInboundConfig>> ShowMultiInboundDialog(
    widgets::EditorPlace place, std::optional<kivo::inbound::MultiProxyInboundConfig> stored,
    std::vector<std::string> taken, CertificatePort* api) {
  std::string title = place.l10n.Text(l10n::TextId::kHfAddMultiInbound);
  return ShowInboundEditor<MultiInboundForm>(place, std::move(stored), std::move(taken), api,
                                             std::move(title), "multi-inbound-editor");
}

}  // namespace corvane::outbound_handler_form
