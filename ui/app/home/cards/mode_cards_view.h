#pragma once

// The home cards that switch how traffic goes: the routing mode ("Mode", one chip per stored
// mode), the inbound mode ("Inbound", TUN or the system proxy) and the built-in proxy selector
// ("Proxy", shown only while the mode in force sends traffic to it). Each draws the state of its
// holder and hands the user's choice back; none keeps a selection of its own.

#include "ui/app/blocs/proxy_selector/proxy_selector_bloc.h"
#include "ui/l10n/l10n.h"
#include "ui/tm/quarl_status.h"
#include "ui/widgets/chips.h"
#include "ui/widgets/home_card.h"
#include "ui/widgets/scoped_connection.h"

#include <gtkmm.h>

#include <functional>
#include <memory>
#include <vector>

namespace corvane::cards {

using SelectorState = runtime::StateHolder<proxy_selector::ProxySelectorState>;
using RouteModes = std::vector<database::CustomRouteMode>;

struct RouteCardDeps {
  SelectorState& state;
  const l10n::AppLocalizations& texts;
  // Watches the stored modes; the card keeps the handle while it lives.
  std::function<database::WatchHandle(repo::Listener<RouteModes>)> watchModes;
  // Asks for another mode to be in force.
  std::function<void(database::CustomRouteMode)> choose;
};

class RouteCardView : public Gtk::Box {
 public:
  explicit RouteCardView(RouteCardDeps deps);
  // The chips' modes, in order.
  const RouteModes& Modes() const { return modes_; }

 private:
  void SetModes(RouteModes modes);
  void OnState(const proxy_selector::ProxySelectorState& s);

  RouteCardDeps d_;
  widgets::ChipWrap chips_;
  std::unique_ptr<widgets::HomeCard> card_;
  RouteModes modes_;
  std::vector<std::unique_ptr<widgets::ChoiceChip>> chip_widgets_;
  widgets::ScopedConnection conn_;
  database::WatchHandle watch_;
};

class InboundCardView : public Gtk::Box {
 public:
  InboundCardView(runtime::StateHolder<tm::InboundMode>& state, const l10n::AppLocalizations& texts,
                  std::function<void(tm::InboundMode)> set);

 private:
  void OnMode(tm::InboundMode mode);

  runtime::StateHolder<tm::InboundMode>& state_;
  std::function<void(tm::InboundMode)> set_;
  Gtk::Box chips_{Gtk::ORIENTATION_HORIZONTAL, 5};
  std::unique_ptr<widgets::ChoiceChip> tun_, system_proxy_;
  std::unique_ptr<widgets::HomeCard> card_;
  widgets::ScopedConnection conn_;
};

// The parts of the proxy selector's card the routing screens make: the view of the nodes it uses
// now, and the controls of its mode. Made when the card first shows, gone when it hides.
struct ProxySelectorParts {
  std::unique_ptr<Gtk::Widget> controls;
  // Lives as long as `controls` (it may be part of them).
  Gtk::Widget* inUse = nullptr;
};

class ProxySelectorCardView : public Gtk::Box {
 public:
  ProxySelectorCardView(SelectorState& state, const l10n::AppLocalizations& texts,
                        std::function<ProxySelectorParts()> make);
  bool Shown() const { return card_ != nullptr; }

 private:
  void OnState(const proxy_selector::ProxySelectorState& s);

  SelectorState& state_;
  const l10n::AppLocalizations& texts_;
  std::function<ProxySelectorParts()> make_;
  ProxySelectorParts parts_;
  std::unique_ptr<Gtk::Box> title_row_;
  std::unique_ptr<Gtk::Label> title_;
  std::unique_ptr<widgets::HomeCard> card_;
  widgets::ScopedConnection conn_;
};

}  // namespace corvane::cards
