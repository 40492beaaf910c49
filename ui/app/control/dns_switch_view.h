#pragma once

// The fake-DNS card of the control panel: shown only in TUN mode, a switch over the preference
// "fakeDns" that a running core follows at once.

#include "ui/app/routing/dns/dns_cubits.h"
#include "ui/widgets/form_fields.h"
#include "ui/widgets/scoped_connection.h"

#include <gtkmm.h>

namespace corvane::control {

class FakeDnsView final : public Gtk::Box {
 public:
  FakeDnsView(runtime::Loop& loop, runtime::StateHolder<tm::InboundMode>& inbound,
              pref_helper::PrefHelperExtension& prefs, controller::QuarlController& controller,
              common::RootNotices& notices);
  ~FakeDnsView() override;
  dns::FakeDnsCubit& cubit() { return cubit_; }

 private:
  void OnState(const dns::FakeDnsState& s);

  runtime::Loop& loop_;
  dns::FakeDnsCubit cubit_;
  // The same text in every language.
  widgets::SwitchRow row_;
  widgets::ScopedConnection conn_;
  runtime::Lifetime lifetime_;
};

}  // namespace corvane::control
