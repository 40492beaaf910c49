/*
 * Builds the home page from the services in the object graph and opens its layout editor. The
 * route handler given to the registry makes a set of card builders, wraps them in the page's
 * dependencies and returns a managed page; the page asks for cards through those callbacks. A
 * builder checks the optional services it depends on and returns null when one is absent, so a
 * missing service costs a card and not the page. The callbacks keep pointers and references into
 * the graph, the window and the texts, which therefore have to outlive the widgets.
 */
#include "ui/corvane/home_route_view.h"

#include "ui/ads/views/ads_view.h"
#include "ui/app/blocs/proxy_selector/proxy_selector_bloc.h"
#include "ui/app/controller/quarl_controller.h"
#include "ui/app/home/cards/mode_cards_view.h"
#include "ui/app/home/cards/nodes_card_view.h"
#include "ui/app/home/cards/nodes_helper_view.h"
#include "ui/app/home/cards/realm_card_view.h"
#include "ui/app/realm_server/realm_card_binding_view.h"
#include "ui/app/home/cards/stats_cards_view.h"
#include "ui/app/home/cards/subscription_card_view.h"
#include "ui/app/home/home_layout_editor.h"
#include "ui/app/home/page/home_editor_view.h"
#include "ui/app/home/page/home_page_view.h"
#include "ui/app/home/realtime_speed_notifier.h"
#include "ui/app/outbound/outbounds_bloc/outbounds_bloc.h"
#include "ui/app/ports/ports.h"
#include "ui/app/routing/repo/repos.h"
#include "ui/app/routing/selector_widget/selector_widget_view.h"
#include "ui/app/start_close/start_close_cubit.h"
#include "ui/app/subscription/subscription_bloc.h"
#include "ui/common/layout.h"
#include "ui/data/database_provider/database_provider.h"
#include "ui/pref_helper/pref_helper.h"
#include "ui/runtime/completion.h"

#include <cstdlib>
#include <memory>

namespace corvane {

namespace {

// The advertising page; none set: the invitation opens nothing.
std::string AdvertiseUrl() {
  // getenv returns null for an unset variable, and a std::string must not be constructed from
  // null.
  const char* url = std::getenv("KIVO_ADVERTISE_URL");
  return url != nullptr ? url : "";
}

// False also when the graph has no start/close cubit; the Has check comes first so that Get runs
// on a registered service.
bool Connected(AppServices& s) {
  return s.Has<start_close::StartCloseCubit>() &&
         s.Get<start_close::StartCloseCubit>().State().status == tm::QuarlStatus::connected;
}

// The subscription cards' services; none while the graph has no subscription state.
std::optional<home_cards::SubscriptionCardDeps> SubscriptionCards(
    AppServices& s, const l10n::AppLocalizations& texts) {
  if (!s.Has<subscription::SubscriptionBloc>()) return std::nullopt;
  return home_cards::SubscriptionCardDeps{
      s.Get<runtime::Loop>(),
      s.Get<subscription::SubscriptionBloc>(),
      s.Get<outbound_repo::OutboundRepo>(),
      texts,
      [] {
        // The clock's own tick may be finer than a millisecond; the cast drops the rest, so 1500.9
        // ms since the epoch becomes 1500 ms.
        return std::chrono::time_point_cast<std::chrono::milliseconds>(
            std::chrono::system_clock::now());
      },
      &s.Get<database_provider::DatabaseProvider>()};
}

// `node` is taken by value because the coroutine's frame must own it across the suspension; a
// reference could outlive the caller's object. `bloc` is a plain pointer and has to stay alive
// until the test has finished.
runtime::Task<home::NodeFigures> TestNode(outbounds_bloc::OutboundBloc* bloc,
                                          database::OutboundHandler node) {
  const outbounds_bloc::NodeTestResult got = co_await bloc->testHandler(std::move(node));
  co_return home::NodeFigures{got.ok, got.ping, got.speed};
}

// Turns the bloc's callback into something that can be awaited: the event carries `finished`, and
// the task resumes once the bloc has called it. The `true` it completes with is a bare signal and
// says nothing about whether the switch succeeded. If the callback were not called, the task would
// stay suspended.
runtime::Task<void> SwitchNode(runtime::Loop* loop, outbounds_bloc::OutboundBloc* bloc,
                               database::OutboundHandler node, bool on) {
  runtime::Completion<bool> done(*loop);
  // The lambda is mutable because it calls Complete on its own captured copy of `done`, while the
  // coroutine waits on the local one.
  auto finished = [done]() mutable { done.Complete(true); };
  bloc->Add(outbounds_bloc::SwitchHandlerEvent{std::move(node), on, finished});
  co_await done.Wait();
}

// The recommended-nodes card; none while the routing mode has no default proxy selector.
Gtk::Widget* NodesHelperCard(AppServices& s, const l10n::AppLocalizations& texts,
                             home::HomeLayoutPreset preset) {
  if (!s.Has<outbounds_bloc::OutboundBloc>()) return nullptr;
  // A graph without the proxy selector bloc still gets the card. With the bloc present,
  // showProxySelector true keeps the card and false removes it.
  if (s.Has<proxy_selector::ProxySelectorBloc>() &&
      s.Get<proxy_selector::ProxySelectorBloc>().State().showProxySelector == false) {
    return nullptr;
  }
  // Plain pointers are taken here so that the callbacks below can copy them; capturing the locals
  // by reference would leave them dangling once this function returns.
  auto* loop = &s.Get<runtime::Loop>();
  auto* bloc = &s.Get<outbounds_bloc::OutboundBloc>();
  auto* prefs = &s.Get<pref_helper::PrefHelperExtension>();
  // The callbacks start out null and are set below; listenInUse stays null when the graph has no
  // controller.
  home::NodesHelperPorts ports{s.Get<outbound_repo::OutboundRepo>(), *prefs, nullptr, nullptr,
                               nullptr};
  ports.test = [bloc](database::OutboundHandler node) { return TestNode(bloc, std::move(node)); };
  ports.switchHandler = [loop, bloc](database::OutboundHandler node, bool on) {
    return SwitchNode(loop, bloc, std::move(node), on);
  };
  if (s.Has<controller::QuarlController>()) {
    auto* core = &s.Get<controller::QuarlController>();
    ports.listenInUse = [core](sigc::slot<void(const kivo::grpcservice::HandlerBeingUsed&)> slot) {
      return core->handlerBeingUsedStream().Listen(std::move(slot));
    };
  }
  // The mode callback reads the preference at each call, so it follows a later change of mode. The
  // last argument is 294 for the compact preset and 614 for the others.
  return Gtk::make_managed<cards::NodesHelperView>(cards::NodesHelperViewDeps{
      *loop, std::move(ports), texts, s.Get<common::MyLayout>(),
      [prefs] { return prefs->proxySelectorMode() == pref_helper::ProxySelectorMode::manual; },
      preset == home::HomeLayoutPreset::compact ? 294 : 614});
}

// The built-in proxy selector's controls in the home card's form, with what they need kept as
// long as they live.
class HomeSelectorControls : public Gtk::Box {
 public:
  // Requires the proxy selector bloc and the controller in the graph; ProxySelectorCard checks for
  // both before it makes the card whose callback constructs this.
  HomeSelectorControls(AppServices& s, const HomeRouteDeps& route,
                       const l10n::AppLocalizations& texts)
      : Gtk::Box(Gtk::ORIENTATION_VERTICAL, 0),
        handlers_(s.Get<outbound_repo::OutboundRepo>()),
        deps_{s.Get<runtime::Loop>(),
              s.Get<repo::SelectorRepo>(),
              s.Get<outbound_repo::OutboundRepo>(),
              s.Get<controller::QuarlController>(),
              s.Get<common::RootNotices>(),
              texts,
              [&s, window = &route.window, pages = &route.pages, &texts] {
                // `route.window` and `route.pages` are references, so their addresses are those of
                // the window and the page host themselves. The lambda thus stays valid after the
                // `route` object passed in is gone. The layout is looked up at each call, not
                // fixed at construction.
                return widgets::EditorPlace{*window, *pages, s.Get<common::MyLayout>(),
                                            s.Get<runtime::Loop>(), texts};
              },
              handlers_,
              flags_,
              [&s] {
                // Node groups are read from the bloc's state when asked for, so the list is the
                // current one; without the bloc it is empty.
                return s.Has<outbounds_bloc::OutboundBloc>()
                           ? s.Get<outbounds_bloc::OutboundBloc>().State().gs
                           : std::vector<outbound_repo::NodeGroup>{};
              },
              nullptr,
              &s.Get<proxy_selector::ProxySelectorBloc>()},
        control_(s.Get<proxy_selector::ProxySelectorBloc>(), deps_, false) {
    pack_start(control_, Gtk::PACK_SHRINK);
  }
  // The widget belongs to `control_`, so the reference is good for as long as this object lives.
  Gtk::Widget& InUse() { return control_.InUse(); }

 private:
  // The order of these members matters: C++ initializes them as declared, whatever the initializer
  // list says. `deps_` is built from `handlers_` and `flags_`, and `control_` from `deps_`, so
  // each must come after what it uses. Destruction runs in reverse, so the control goes first,
  // while its dependencies still exist.
  handler_picker::RepoHandlerSource handlers_;
  outbound_page::Flags flags_;
  selector_widget::SelectorWidgetDeps deps_;
  selector_widget::DefaultProxySelectorControl control_;
};

// The home card of a pinned selector, with what its editor needs kept as long as it lives.
class HomePinnedSelector : public Gtk::Box {
 public:
  // Takes the same dependencies as HomeSelectorControls except for the last one: no proxy selector
  // bloc is passed, so a pinned card can be built in a graph without it. `tag` tells the card
  // which selector it shows.
  HomePinnedSelector(AppServices& s, const HomeRouteDeps& route,
                     const l10n::AppLocalizations& texts, const std::string& tag)
      : Gtk::Box(Gtk::ORIENTATION_VERTICAL, 0),
        handlers_(s.Get<outbound_repo::OutboundRepo>()),
        deps_{s.Get<runtime::Loop>(),
              s.Get<repo::SelectorRepo>(),
              s.Get<outbound_repo::OutboundRepo>(),
              s.Get<controller::QuarlController>(),
              s.Get<common::RootNotices>(),
              texts,
              [&s, window = &route.window, pages = &route.pages, &texts] {
                return widgets::EditorPlace{*window, *pages, s.Get<common::MyLayout>(),
                                            s.Get<runtime::Loop>(), texts};
              },
              handlers_,
              flags_,
              [&s] {
                return s.Has<outbounds_bloc::OutboundBloc>()
                           ? s.Get<outbounds_bloc::OutboundBloc>().State().gs
                           : std::vector<outbound_repo::NodeGroup>{};
              },
              nullptr,
              nullptr},
        card_(tag, deps_) {
    pack_start(card_, Gtk::PACK_SHRINK);
  }

 private:
  // Declaration order is initialization order here too: `card_` uses `deps_`, which uses
  // `handlers_` and `flags_`.
  handler_picker::RepoHandlerSource handlers_;
  outbound_page::Flags flags_;
  selector_widget::SelectorWidgetDeps deps_;
  selector_widget::SelectorHomeCard card_;
};

// Needs both the bloc and the route repository. The card gets its modes by listening to the
// repository's stream, and a choice goes back as an event to the bloc, so the card itself writes
// no routing state.
Gtk::Widget* RouteCard(AppServices& s, const l10n::AppLocalizations& texts) {
  if (!s.Has<proxy_selector::ProxySelectorBloc>() || !s.Has<repo::RouteRepo>()) return nullptr;
  auto* bloc = &s.Get<proxy_selector::ProxySelectorBloc>();
  auto* modes = &s.Get<repo::RouteRepo>();
  return Gtk::make_managed<cards::RouteCardView>(cards::RouteCardDeps{
      *bloc, texts,
      [modes](repo::Listener<cards::RouteModes> l) {
        return modes->getCustomRouteModesStream(std::move(l));
      },
      [bloc](database::CustomRouteMode mode) {
        bloc->Add(proxy_selector::RoutingModeSelectionChangeEvent{std::move(mode)});
      }});
}

Gtk::Widget* InboundCard(AppServices& s, const l10n::AppLocalizations& texts) {
  if (!s.Has<start_close::InboundCubit>()) return nullptr;
  auto* inbound = &s.Get<start_close::InboundCubit>();
  return Gtk::make_managed<cards::InboundCardView>(
      *inbound, texts, [inbound](tm::InboundMode mode) { inbound->setInboundMode(mode); });
}

Gtk::Widget* ProxySelectorCard(AppServices& s, const HomeRouteDeps& route,
                               const l10n::AppLocalizations& texts) {
  if (!s.Has<proxy_selector::ProxySelectorBloc>() || !s.Has<controller::QuarlController>()) {
    return nullptr;
  }
  // The callback captures `route` by value, since the parameter may be gone by the time the card
  // asks for its controls. The copy holds references, so it still names the same window and page
  // host.
  return Gtk::make_managed<cards::ProxySelectorCardView>(
      s.Get<proxy_selector::ProxySelectorBloc>(), texts, [&s, route, &texts] {
        auto controls = std::make_unique<HomeSelectorControls>(s, route, texts);
        // Taken before the move: braced initializers are evaluated left to right, so by the second
        // member `controls` would already be empty. The widget itself does not move, as only the
        // owning pointer changes hands.
        Gtk::Widget* in_use = &controls->InUse();
        return cards::ProxySelectorParts{std::move(controls), in_use};
      });
}

Gtk::Widget* NodesCard(AppServices& s, const l10n::AppLocalizations& texts) {
  if (!s.Has<home::RealtimeSpeedNotifier>() || !s.Has<proxy_selector::ProxySelectorBloc>()) {
    return nullptr;
  }
  auto* prefs = &s.Get<pref_helper::PrefHelperExtension>();
  // The node page is reached through the navigation; the card does not open it yet.
  return Gtk::make_managed<cards::NodesCardView>(cards::NodesCardDeps{
      s.Get<home::RealtimeSpeedNotifier>(), s.Get<proxy_selector::ProxySelectorBloc>(),
      [prefs] { return prefs->proxySelectorMode() == pref_helper::ProxySelectorMode::manual; },
      cards::CurrentNodesDeps{s.Get<outbound_repo::OutboundRepo>(), texts, nullptr, nullptr}});
}

// Maps a widget id to its card. Null means that there is no card to show for this id now, because
// a service is absent, the state hides the card, or the id has no case here.
Gtk::Widget* BuiltInCard(AppServices& s, const HomeRouteDeps& route,
                         const l10n::AppLocalizations& texts, home::HomeWidgetId id,
                         home::HomeLayoutPreset preset) {
  using home::HomeWidgetId;
  // The four figures share one notifier and one check; they differ in the StatCard value passed
  // in.
  auto stat = [&](home::StatCard card) -> Gtk::Widget* {
    if (!s.Has<home::RealtimeSpeedNotifier>()) return nullptr;
    return Gtk::make_managed<cards::StatCardView>(s.Get<runtime::Loop>(),
                                                  s.Get<home::RealtimeSpeedNotifier>(), card, texts,
                                                  s.Get<common::MyLayout>());
  };
  switch (id) {
    case HomeWidgetId::upload:
      return stat(home::StatCard::upload);
    case HomeWidgetId::download:
      return stat(home::StatCard::download);
    case HomeWidgetId::memory:
      return stat(home::StatCard::memory);
    case HomeWidgetId::connections:
      return stat(home::StatCard::connections);
    case HomeWidgetId::realmServer: {
      // The connection state is sampled when the card is built; the card does not watch it from
      // here.
      if (!home::RealmCardShown(Connected(s))) return nullptr;
      auto* card = Gtk::make_managed<cards::RealmServerCardView>(texts);
      if (!s.Has<realm_server::RealmServerStatusNotifier>()) {
        // With no status notifier there is nothing to follow, so the card is set once from the
        // stored preference, with no status.
        card->Set(s.Get<pref_helper::PrefHelperExtension>().realmServerEnabled(), std::nullopt);
        return card;
      }
      realm_server::FollowRealmStatus(*card, s.Get<realm_server::RealmServerStatusNotifier>());
      return card;
    }
    case HomeWidgetId::nodesHelper:
      return NodesHelperCard(s, texts, preset);
    case HomeWidgetId::route:
      return RouteCard(s, texts);
    case HomeWidgetId::nodes:
      return NodesCard(s, texts);
    case HomeWidgetId::inbound:
      return InboundCard(s, texts);
    case HomeWidgetId::proxySelector:
      return ProxySelectorCard(s, route, texts);
    case HomeWidgetId::subscription: {
      auto deps = SubscriptionCards(s, texts);
      if (!deps) return nullptr;
      return Gtk::make_managed<home_cards::FirstSubscriptionCard>(*deps);
    }
    default:
      // The other cards join as their screens provide them.
      return nullptr;
  }
}

}  // namespace

// The handler keeps its own copy of `deps`, but that copy holds references: the services, the
// window and the page host must live as long as the registry can still build the page.
void RegisterHomePage(router::PageRegistry& registry, HomeRouteDeps deps) {
  registry.Register("/home", [deps](const router::RouteMatch&, AppServices& s) -> Gtk::Widget* {
    // Fetched each time the route is built, so a new page gets the texts current at that moment.
    // The builders keep this reference, so the object behind it must outlive the page.
    const l10n::AppLocalizations& texts = deps.texts();
    home_page::HomeCardBuilders builders;
    builders.builtIn = [&s, &texts, deps](home::HomeWidgetId id, home::HomeLayoutPreset preset) {
      return BuiltInCard(s, deps, texts, id, preset);
    };
    builders.subscription = [&s, &texts](int64_t id) -> Gtk::Widget* {
      // This `deps` is the subscription cards' optional and hides the route's `deps` of the outer
      // lambda.
      auto deps = SubscriptionCards(s, texts);
      if (!deps) return nullptr;
      return Gtk::make_managed<home_cards::SubscriptionByIdCard>(*deps, id);
    };
    builders.selector = [&s, &texts, deps](const std::string& tag) -> Gtk::Widget* {
      // HomePinnedSelector fetches the controller in its constructor without asking, so the check
      // has to be made here.
      if (!s.Has<controller::QuarlController>()) return nullptr;
      return Gtk::make_managed<HomePinnedSelector>(s, deps, texts, tag);
    };
    home_page::HomeCards cards;
    // `builders` is copied into this lambda, so its three functions must be set before this point;
    // a later assignment would not reach the page.
    cards.card = [builders](const std::string& id, home::HomeLayoutPreset preset) {
      return home_page::CardOf(builders, id, preset);
    };
    // Without an ads provider `banner` stays an empty function. It has to be set before `cards` is
    // handed to the page below.
    if (s.Has<ads::AdsProvider>()) {
      cards.banner = [&s, &texts]() -> Gtk::Widget* {
        auto* urls = &s.Get<ports::UrlOpener>();
        return Gtk::make_managed<ads_views::BannerAdWidget>(ads_views::AdsViewDeps{
            s.Get<runtime::Loop>(), s.Get<ads::AdsProvider>(), texts,
            [urls](const std::string& url) { urls->Open(url); }, AdvertiseUrl()});
      };
    }
    auto* prefs = &s.Get<pref_helper::PrefHelperExtension>();
    // May be null; the visibility callback below tests for that and then does nothing.
    home::RealtimeSpeedNotifier* stats =
        s.Has<home::RealtimeSpeedNotifier>() ? &s.Get<home::RealtimeSpeedNotifier>() : nullptr;
    auto* page = Gtk::make_managed<home_page::HomePageView>(home_page::HomePageDeps{
        s.Get<home::HomePageCubit>(), s.Get<home::StandardHomeWidgetVisibilityNotifier>(),
        s.Get<home::CustomHomePageLayoutProvider>(), cards,
        [prefs] { return prefs->proxySelectorMode() == pref_helper::ProxySelectorMode::manual; },
        [&s] { return Connected(s); },
        [stats](bool visible) {
          if (stats != nullptr) stats->setStatsWidgetsVisible(visible);
        }});
    // Each change of the start/close state refreshes the page. Refresh is called without
    // arguments, so sigc::hide drops the one the listener receives.
    if (s.Has<start_close::StartCloseCubit>()) {
      // Ends with the page (it is trackable).
      s.Get<start_close::StartCloseCubit>().Listen(
          sigc::hide(sigc::mem_fun(*page, &home_page::HomePageView::Refresh)));
    }
    return page;
  });
}

std::function<void()> HomeEditOpener(HomeRouteDeps deps) {
  // Made once, outside the returned function, so that each press of the button, and each copy of
  // the function, works on the same host.
  auto host = std::make_shared<home_page::HomeEditorHost>();
  return [deps, host] {
    AppServices& s = deps.services;
    // Gathered anew at each press, so the editor opens with the current texts and the window width
    // of that moment.
    const home_page::HomeEditorHost::Deps d{deps.window,
                                            deps.pages,
                                            s.Get<runtime::Loop>(),
                                            s.Get<home::HomePageCubit>(),
                                            s.Get<home::StandardHomeWidgetVisibilityNotifier>(),
                                            s.Get<home::HomeLayoutRepo>(),
                                            deps.texts()};
    host->Open(d, s.Get<common::MyLayout>().width());
  };
}

}  // namespace corvane
