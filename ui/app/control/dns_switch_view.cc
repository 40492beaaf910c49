#include "ui/app/control/dns_switch_view.h"

namespace corvane::control {

FakeDnsView::FakeDnsView(runtime::Loop& loop, runtime::StateHolder<tm::InboundMode>& inbound,
                         pref_helper::PrefHelperExtension& prefs,
                         controller::QuarlController& controller, common::RootNotices& notices)
    : Gtk::Box(Gtk::ORIENTATION_VERTICAL),
      loop_(loop),
      cubit_(loop, inbound, prefs, controller, notices),
      row_("fake-dns", "Fake DNS", cubit_.State().enabled,
           [this](bool on) { runtime::Spawn(loop_, lifetime_.Ref(), cubit_.set(on)); }) {
  get_style_context()->add_class("kivo-home-card");
  row_.set_margin_start(16);
  row_.set_margin_end(16);
  row_.set_margin_top(8);
  row_.set_margin_bottom(8);
  pack_start(row_, Gtk::PACK_SHRINK);
  show_all();
  set_no_show_all(true);
  conn_ = cubit_.Listen([this](const dns::FakeDnsState& s) { OnState(s); });
  OnState(cubit_.State());
}

FakeDnsView::~FakeDnsView() { cubit_.Close(); }

void FakeDnsView::OnState(const dns::FakeDnsState& s) {
  set_visible(s.visible);
  if (row_.Active() != s.enabled) row_.SetActive(s.enabled);
}

}  // namespace corvane::control
