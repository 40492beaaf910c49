// The home page under live statistics, one run: the customizable page holding every card beside
// the standard page, each drawn first and then fed one statistics sample a second for 60 samples
// from a scripted statistics stream. The cards are the application's own (statistics, routing
// mode, inbound mode, proxy selector, the nodes in use and the recommended nodes over a database
// file, realm server) over stand-in holders; the subscription card and the selector's controls,
// whose holders need a running application, are frames of their size. Printed for each: CPU time of
// the first frame, CPU time per sample and the loop's longest stall (the longest single turn of
// handling a sample and drawing), and the customizable page's CPU per sample as a ratio of the
// standard page's.
//
// Needs a display: runner/testing/with_display.sh
// build/ui/app/home/page/ui_app_home_page_bench. KIVO_BENCH_SAMPLES changes the 60 samples.

#include "ui/app/home/cards/mode_cards_view.h"
#include "ui/app/home/cards/nodes_card_view.h"
#include "ui/app/home/cards/nodes_helper_view.h"
#include "ui/app/home/cards/realm_card_view.h"
#include "ui/app/home/cards/stats_cards_view.h"
#include "ui/app/home/page/home_page_view.h"
#include "ui/app/home/scripted_stats_core.h"
#include "ui/common/snowflake_id.h"
#include "ui/data/database/testing.h"
#include "ui/data/database_provider/database_provider.h"
#include "ui/pref_helper/preference_store.h"
#include "ui/runtime/fake_loop.h"

#include <gtk/gtk.h>

#include <time.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>

namespace {

using namespace corvane;
using Clock = std::chrono::steady_clock;

double CpuSeconds() {
  timespec ts{};
  clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &ts);
  return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) / 1e9;
}

void Pump() {
  while (Gtk::Main::events_pending()) Gtk::Main::iteration(false);
}

// Holders whose state the benchmark sets once.
class SelectorState : public runtime::Cubit<proxy_selector::ProxySelectorState> {
 public:
  using Cubit::Cubit;
};
class InboundState : public runtime::Cubit<tm::InboundMode> {
 public:
  using Cubit::Cubit;
};

Gtk::Widget* Frame(const std::string& text) {
  auto* frame = Gtk::make_managed<Gtk::Label>(text);
  frame->set_size_request(-1, 200);
  return frame;
}

struct Figures {
  double first_frame_ms = 0;
  double cpu_per_sample_ms = 0;
  double longest_stall_ms = 0;
};

kivo::grpcservice::StatsResponse Sample(int i) {
  kivo::grpcservice::StatsResponse r;
  r.set_memory(40000000 + 100000 * i);
  r.set_connections(10 + i % 11);
  auto* s = r.add_stats();
  s->set_id("7");
  s->set_up(1000 * i);
  s->set_down(50000 * (i % 7 + 1));
  s->set_interval(1.0f);
  return r;
}

Figures Run(bool customizable, int samples) {
  runtime::FakeLoop loop;
  auto store = pref_helper::PreferenceStore::InMemory();
  pref_helper::PrefHelperExtension prefs(*store);
  prefs.setUseCustomizableHomePage(customizable);
  home::HomeLayoutRepo repo(loop, prefs);
  // Every card on the customizable page: the default layout plus the subscription card.
  repo.addWidgetIdToHome("subscription");
  home::HomePageCubit page(loop, prefs);
  home::StandardHomeWidgetVisibilityNotifier standard(loop, prefs);
  home::CustomHomePageLayoutProvider layouts(loop, repo);
  home::testing::ScriptedStatsCore core;
  home::RealtimeSpeedNotifier stats(loop, core);
  core.Set(tm::QuarlStatus::connected);
  loop.RunUntilIdle();
  common::MyLayout layout;
  layout.setFields(1280, 800);
  const auto& texts = l10n::AppLocalizations::Of(l10n::Language::en);

  proxy_selector::ProxySelectorState in_force;
  in_force.routeMode = "Proxy All";
  in_force.showProxySelector = true;
  SelectorState selector(loop, in_force);
  InboundState inbound(loop, tm::InboundMode::systemProxy);
  std::vector<database::CustomRouteMode> modes;
  for (const char* name : {"GFW", "CN", "Proxy All", "Russia Blocked", "Direct"}) {
    database::CustomRouteMode m;
    m.id = static_cast<int64_t>(modes.size()) + 1;
    m.name = name;
    modes.push_back(std::move(m));
  }
  database::testing::TempDir dir;
  auto db = std::make_shared<database::AppDatabase>(loop, dir.File("db.sqlite"));
  database_provider::DatabaseProvider provider(loop, db);
  common::SnowflakeId ids(1);
  outbound_repo::OutboundRepo nodes(provider, ids);
  kivo::grpcservice::RealmServerStatus realm;
  realm.set_active(true);
  realm.set_peers(3);
  realm.add_public_addresses("203.0.113.7:4000");

  home_page::HomeCardBuilders builders;
  builders.builtIn = [&](home::HomeWidgetId id, home::HomeLayoutPreset) -> Gtk::Widget* {
    const int index = static_cast<int>(id);
    if (index <= static_cast<int>(home::HomeWidgetId::connections)) {
      return Gtk::make_managed<cards::StatCardView>(loop, stats, static_cast<home::StatCard>(index),
                                                    texts, layout);
    }
    switch (id) {
      case home::HomeWidgetId::route:
        return Gtk::make_managed<cards::RouteCardView>(
            cards::RouteCardDeps{selector, texts,
                                 [&modes](repo::Listener<cards::RouteModes> l) {
                                   l(modes);
                                   return database::WatchHandle();
                                 },
                                 [](database::CustomRouteMode) {}});
      case home::HomeWidgetId::inbound:
        return Gtk::make_managed<cards::InboundCardView>(inbound, texts, [](tm::InboundMode) {});
      case home::HomeWidgetId::proxySelector:
        return Gtk::make_managed<cards::ProxySelectorCardView>(selector, texts, [] {
          auto controls = std::make_unique<Gtk::Label>("Node Selection");
          controls->set_size_request(-1, 160);
          return cards::ProxySelectorParts{std::move(controls), nullptr};
        });
      case home::HomeWidgetId::nodesHelper:
        return Gtk::make_managed<cards::NodesHelperView>(cards::NodesHelperViewDeps{
            loop, home::NodesHelperPorts{nodes, prefs, nullptr, nullptr, nullptr}, texts, layout,
            [] { return true; }});
      case home::HomeWidgetId::nodes:
        return Gtk::make_managed<cards::NodesCardView>(
            cards::NodesCardDeps{stats, selector, [] { return true; },
                                 cards::CurrentNodesDeps{nodes, texts, nullptr, nullptr}});
      case home::HomeWidgetId::realmServer: {
        auto* card = Gtk::make_managed<cards::RealmServerCardView>(texts);
        card->Set(true, realm);
        return card;
      }
      default:
        return Frame(std::string(home::HomeWidgetIdText(id)));
    }
  };
  home_page::HomeCards cards;
  cards.card = [&builders](const std::string& id, home::HomeLayoutPreset p) {
    return home_page::CardOf(builders, id, p);
  };

  Figures f;
  Gtk::Window window;
  window.set_default_size(1280, 800);
  const double cpu0 = CpuSeconds();
  home_page::HomePageView view(home_page::HomePageDeps{
      page, standard, layouts, cards, [] { return true; }, [] { return true; },
      [&stats](bool v) { stats.setStatsWidgetsVisible(v); }});
  window.add(view);
  window.show_all();
  for (int i = 0; i < 50; ++i) Pump();
  loop.RunUntilIdle();
  window.get_window()->process_updates(true);
  f.first_frame_ms = (CpuSeconds() - cpu0) * 1000;
  if (!core.Reading()) {
    std::fprintf(stderr, "the statistics stream did not open\n");
    return f;
  }
  const double cpu1 = CpuSeconds();
  for (int i = 1; i <= samples; ++i) {
    const auto t0 = Clock::now();
    core.Push(Sample(i));
    loop.Advance(std::chrono::seconds(1));
    Pump();
    // Drawn now, not at the next tick of the frame clock.
    window.queue_draw();
    window.get_window()->process_updates(true);
    const auto t1 = Clock::now();
    f.longest_stall_ms =
        std::max(f.longest_stall_ms, std::chrono::duration<double, std::milli>(t1 - t0).count());
  }
  f.cpu_per_sample_ms = (CpuSeconds() - cpu1) * 1000 / samples;
  stats.dispose();
  // The recommended-nodes card's database jobs come back before the database goes.
  auto marker = [](SQLite::Database&) {};
  (void)database::testing::Await(loop, db->Run(marker));
  loop.RunUntilIdle();
  return f;
}

}  // namespace

int main() {
  if (!gtk_init_check(nullptr, nullptr)) {
    std::fprintf(stderr, "no display\n");
    return 77;
  }
  Gtk::Main::init_gtkmm_internals();
  int samples = 60;
  if (const char* s = std::getenv("KIVO_BENCH_SAMPLES")) samples = std::max(1, std::atoi(s));
  const Figures standard = Run(false, samples);
  const Figures custom = Run(true, samples);
  for (const auto& [name, f] :
       {std::pair{"standard", standard}, std::pair{"customizable", custom}}) {
    std::printf("%-13s first frame %7.1f ms CPU, %6.2f ms CPU per sample, longest stall %6.1f ms\n",
                name, f.first_frame_ms, f.cpu_per_sample_ms, f.longest_stall_ms);
  }
  if (standard.cpu_per_sample_ms > 0) {
    std::printf("customizable / standard CPU per sample: %.2f\n",
                custom.cpu_per_sample_ms / standard.cpu_per_sample_ms);
  }
  return 0;
}
