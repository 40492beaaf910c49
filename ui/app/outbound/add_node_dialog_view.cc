#include "ui/app/outbound/add_node_dialog_view.h"

#include "ui/app/outbound/chain_handler_form_view.h"
#include "ui/app/subscription/view/subscription_form_view.h"
#include "ui/widgets/form_fields.h"
#include "ui/widgets/name.h"
#include "ui/widgets/outbound_handler_form/view/outbound_handler_form_view.h"

namespace corvane::outbound {

using l10n::TextId;
namespace ohf = outbound_handler_form;

namespace {

Gtk::ScrolledWindow* Scrolling(Gtk::Widget& child) {
  auto* s = Gtk::make_managed<Gtk::ScrolledWindow>();
  s->set_policy(Gtk::POLICY_NEVER, Gtk::POLICY_AUTOMATIC);
  s->set_propagate_natural_height(true);
  s->add(child);
  return s;
}

}  // namespace

runtime::Task<std::optional<AddDialogResult>> ShowAddNodeDialog(
    widgets::EditorPlace place, AddTab tab, std::vector<std::string> group_names,
    ChainHandlerForm::LoadGroup load, ohf::CertificatePort* api) {
  // Declared first, so it outlives the views in the tabs that refer to it.
  ChainHandlerForm chain(nullptr, std::move(group_names), std::move(load), place.l10n, place.loop,
                         api);
  Gtk::Notebook tabs;
  widgets::Name(tabs, "add-tabs");
  // Node.
  auto made = ohf::OutboundHandlerForm::Make(nullptr, place.l10n, place.loop, api);
  auto* node = Gtk::make_managed<ohf::OutboundHandlerFormView>(std::move(*made));
  tabs.append_page(*Scrolling(*node), place.l10n.Text(TextId::kHfNode));
  // Subscription: the one subscription form, empty.
  auto* sub_form =
      Gtk::make_managed<subscription::SubscriptionFormView>(SubscriptionFormData{}, place.l10n);
  tabs.append_page(*sub_form, place.l10n.Text(TextId::kHfSubscription));
  // Chain.
  auto* chain_view = Gtk::make_managed<ChainHandlerFormView>(chain, place.l10n);
  chain.Start();
  tabs.append_page(*Scrolling(*chain_view), place.l10n.Text(TextId::kHfChainProxy));
  tabs.show_all();
  tabs.set_current_page(static_cast<int>(tab));

  std::function<void(widgets::AdaptiveContext<AddDialogResult>&)> on_save =
      [&tabs, node, sub_form, &chain](widgets::AdaptiveContext<AddDialogResult>& ctx) {
        switch (static_cast<AddTab>(tabs.get_current_page())) {
          case AddTab::kNode: {
            if (!node->Validate()) return;
            auto config = node->outboundHandler();
            if (!config) {
              ctx.Snack(config.error().Message());
              return;
            }
            kivo::outbound::HandlerConfig h;
            *h.mutable_outbound() = std::move(*config);
            ctx.Close(std::move(h));
            return;
          }
          case AddTab::kSubscription:
            if (!sub_form->Validate()) return;
            ctx.Close(sub_form->Data());
            return;
          case AddTab::kChain: {
            auto c = chain.Save();
            if (!c) {
              ctx.Snack(c.error().Message(), kChainRefusalDuration);
              return;
            }
            ctx.Close(std::move(*c));
            return;
          }
        }
      };
  widgets::AdaptiveOptions options;
  std::optional<AddDialogResult> result =
      co_await widgets::showMyAdaptiveDialog<AddDialogResult>(place, tabs, on_save, options);
  co_return result;
}

}  // namespace corvane::outbound
