/*
 * Shows a titled card with a chip each for the TUN and system proxy modes and keeps their
 * selection in step with the cubit's state. A click handler only calls setInboundMode; the new
 * selection comes back through the listener, which runs Apply.
 */
#include "ui/app/start_close/inbound_view.h"

#include "ui/widgets/style.h"

namespace corvane::start_close {

InboundView::InboundView(InboundCubit& cubit, const l10n::AppLocalizations& texts)
    : Gtk::Box(Gtk::ORIENTATION_VERTICAL, 8), cubit_(cubit) {
  get_style_context()->add_class("kivo-control-card");
  set_margin_top(10);
  set_margin_bottom(10);
  set_margin_start(10);
  set_margin_end(10);
  title_.set_text(texts.Text(l10n::TextId::kInboundMode));
  title_.set_halign(Gtk::ALIGN_START);
  // The chips get their first selection here, as the constructor makes no Apply call of its own.
  const bool tun = cubit_.State() == tm::InboundMode::tun;
  const bool proxy = cubit_.State() == tm::InboundMode::systemProxy;
  tun_ = std::make_unique<widgets::ChoiceChip>(
      "inbound-tun", tm::localizedString(tm::InboundMode::tun, texts), tun,
      [this](bool) { cubit_.setInboundMode(tm::InboundMode::tun); });
  system_proxy_ = std::make_unique<widgets::ChoiceChip>(
      "inbound-system-proxy", tm::localizedString(tm::InboundMode::systemProxy, texts), proxy,
      [this](bool) { cubit_.setInboundMode(tm::InboundMode::systemProxy); });
  chips_.pack_start(*tun_, Gtk::PACK_SHRINK);
  chips_.pack_start(*system_proxy_, Gtk::PACK_SHRINK);
  pack_start(title_, Gtk::PACK_SHRINK);
  pack_start(chips_, Gtk::PACK_SHRINK);
  // Connected last, because Apply dereferences both chips and they must exist by then.
  conn_ = cubit_.Listen([this](const tm::InboundMode& mode) { Apply(mode); });
}

void InboundView::SetTexts(const l10n::AppLocalizations& texts) {
  title_.set_text(texts.Text(l10n::TextId::kInboundMode));
  tun_->SetLabel(tm::localizedString(tm::InboundMode::tun, texts));
  system_proxy_->SetLabel(tm::localizedString(tm::InboundMode::systemProxy, texts));
}

// Sets both chips on each change: systemProxy gives false to tun_ and true to system_proxy_.
void InboundView::Apply(tm::InboundMode mode) {
  tun_->SetSelected(mode == tm::InboundMode::tun);
  system_proxy_->SetSelected(mode == tm::InboundMode::systemProxy);
}

}  // namespace corvane::start_close
