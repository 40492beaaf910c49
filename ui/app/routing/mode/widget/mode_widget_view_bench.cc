// A mode of 1,000 rules (two conditions each) opened on the mode page, then one rule edited and
// saved, beside the same 1,000 rows with their summaries in a plain unsorted ListStore under a
// plain TreeView, in the same run. Prints the wall time of each step until the view has drawn,
// the ratio page / plain, and the longest single turn of the main loop (the longest stall a user
// would feel) during the page's steps. Each step runs until its view has drawn and nothing is
// left to do. The edit is split into the page's rows shown again and the write of the mode's row,
// which the plain store has no counterpart of.
//
// Needs a display: runner/testing/with_display.sh build/ui/app/routing/mode/widget/
//   ui_app_routing_mode_widget_bench

#include "ui/app/routing/mode/widget/mode_widget_view.h"
#include "ui/app/routing/repo/db_helper.h"
#include "ui/common/snowflake_id.h"
#include "ui/data/database/testing.h"
#include "ui/data/database_provider/database_provider.h"
#include "ui/data/default_data/app_database_default_data.h"
#include "ui/runtime/fake_loop.h"
#include "ui/testkit/testkit.h"

#include <gtk/gtk.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <functional>
#include <string>

namespace {

using namespace corvane;

constexpr int kRules = 1000;

double WallMs() {
  return std::chrono::duration<double, std::milli>(
             std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

double longest_turn = 0;

// Runs the main loop (and the fake loop's posted work) until `done` holds and `view` has drawn.
void RunUntilDrawn(runtime::FakeLoop& loop, Gtk::Widget& view, const std::function<bool()>& done) {
  for (int i = 0; i < 100000; ++i) {
    const double t0 = WallMs();
    loop.RunUntilIdle();
    while (Gtk::Main::events_pending()) Gtk::Main::iteration(false);
    longest_turn = std::max(longest_turn, WallMs() - t0);
    if (done()) break;
    loop.RunUntil([&] { return done(); }, std::chrono::milliseconds(2));
  }
  bool drawn = false;
  view.queue_draw();
  sigc::connection c = view.signal_draw().connect(
      [&drawn](const Cairo::RefPtr<Cairo::Context>&) {
        drawn = true;
        return false;
      },
      true);
  for (int i = 0; i < 10000 && !drawn; ++i) {
    const double t0 = WallMs();
    Gtk::Main::iteration(true);
    longest_turn = std::max(longest_turn, WallMs() - t0);
  }
  c.disconnect();
}

// As RunUntilDrawn, then on, drawing again, until a turn finds no posted work (GTK's own events are
// never all gone: its frame clock keeps ticking). What a view defers past its first picture (rows
// made as they come into view) is part of the step that caused it, not of the next one.
void RunUntilSettled(runtime::FakeLoop& loop, Gtk::Widget& view,
                     const std::function<bool()>& done) {
  RunUntilDrawn(loop, view, done);
  for (int i = 0; i < 1000; ++i) {
    const double t0 = WallMs();
    const int ran = loop.RunUntilIdle();
    while (Gtk::Main::events_pending()) Gtk::Main::iteration(false);
    longest_turn = std::max(longest_turn, WallMs() - t0);
    if (ran == 0) return;
    RunUntilDrawn(loop, view, [] { return true; });
  }
}

kivo::router::RuleConfig Rule(int i) {
  kivo::router::RuleConfig r;
  r.set_rule_name("rule " + std::to_string(i));
  r.set_outbound_tag(i % 3 == 0 ? "direct" : "");
  if (i % 3 == 1) r.set_selector_tag("代理");
  auto* a = r.add_conditions();
  auto* d = a->add_geo_domains();
  d->set_type(kivo::common::geo::Domain::RootDomain);
  d->set_value("site" + std::to_string(i) + ".example");
  auto* b = r.add_conditions();
  auto* p = b->add_dst_port_ranges();
  p->set_from(1000 + i);
  p->set_to(1000 + i);
  b->add_inbound_tags("socks");
  return r;
}

struct Events final : route_mode::ModeEvents {
  int changed = 0;
  void modeChanged(const database::CustomRouteMode&) override { ++changed; }
  void modeDeleted(const database::CustomRouteMode&) override {}
};

}  // namespace

int main() {
  if (!gtk_init_check(nullptr, nullptr)) {
    std::printf("skipped: no display (run under runner/testing/with_display.sh)\n");
    return 0;
  }
  Gtk::Main::init_gtkmm_internals();
  const auto& l10n = l10n::AppLocalizations::Of(l10n::Language::en);
  runtime::FakeLoop loop;
  database::testing::TempDir dir;
  auto db = std::make_shared<database::AppDatabase>(loop, dir.File("quarl_database.sqlite"));
  database_provider::DatabaseProvider provider(loop, db);
  common::SnowflakeId ids(9);
  repo::DbHelper repo(provider, ids);
  database::CustomRouteMode mode;
  mode.id = 1;
  mode.name = "Bench";
  for (int i = 0; i < kRules; ++i) *mode.routerConfig.add_rules() = Rule(i);
  if (!database::testing::Await(loop, repo.addCustomRouteMode(mode))) {
    std::printf("could not store the mode\n");
    return 1;
  }

  // The mode page.
  Events events;
  route_mode::ModeListDeps deps{
      repo,
      [&db] { return std::make_shared<default_data::AppDatabaseDefaultData>(*db); },
      events,
      ids,
      [] { return std::optional<std::string>("Bench"); },
      [] { return l10n::Language::en; },
      [] { return std::string("US"); },
      [](std::string) {}};
  Gtk::Window window;
  window.set_default_size(1280, 800);
  struct NoPages final : widgets::PageHost {
    void PushPage(Gtk::Widget&) override {}
    void PopPage(Gtk::Widget&) override {}
  } pages;
  common::MyLayout layout;
  window.show();
  testkit::Settle(window);
  const double open0 = WallMs();
  route_mode::ModeListCubit list(loop, std::move(deps));
  mode_widget::ModeWidgetDeps page{loop, l10n, {}, &repo, {}, {}, {}};
  page.place = [&] { return widgets::EditorPlace{window, pages, layout, loop, l10n}; };
  mode_widget::ModeWidgetView view(list, std::move(page));
  window.add(view);
  view.show_all();
  list.start();
  RunUntilSettled(loop, view, [&] { return view.editor() != nullptr; });
  const double open_ms = WallMs() - open0;
  const double open_stall = longest_turn;
  const size_t rows_made = view.RowsMade();
  longest_turn = 0;
  const double edit0 = WallMs();
  kivo::router::RuleConfig edited = Rule(500);
  edited.set_rule_name("edited");
  view.editor()->rules().replace(500, edited);
  view.BuildRules();
  // The page's own share first: the rows laid out and drawn again, before the write lands.
  RunUntilDrawn(loop, view, [] { return true; });
  const double shown_ms = WallMs() - edit0;
  RunUntilSettled(loop, view, [&] { return events.changed == 1; });
  const double edit_ms = WallMs() - edit0;
  const double edit_stall = longest_turn;

  // The plain store: leading text, name and the summary lines of each rule.
  Gtk::Window plain_window;
  plain_window.set_default_size(1280, 800);
  plain_window.show();
  testkit::Settle(plain_window);
  const double plain0 = WallMs();
  Gtk::TreeModelColumnRecord record;
  Gtk::TreeModelColumn<Glib::ustring> lead, name, summary;
  record.add(lead);
  record.add(name);
  record.add(summary);
  auto store = Gtk::ListStore::create(record);
  auto names = [](const std::string&) { return std::string(); };
  auto fill = [&](Gtk::TreeRow row, const kivo::router::RuleConfig& r) {
    row[lead] = route_rule::getLeading(r, l10n, names).text;
    row[name] = r.rule_name();
    std::string text;
    for (const auto& line : route_rule::children(r, l10n, names)) text += line + "\n";
    row[summary] = text;
  };
  std::vector<Gtk::TreeIter> iters;
  for (int i = 0; i < kRules; ++i) {
    Gtk::TreeIter it = store->append();
    fill(*it, mode.routerConfig.rules(i));
    iters.push_back(it);
  }
  Gtk::TreeView plain_view(store);
  plain_view.append_column("", lead);
  plain_view.append_column("", name);
  plain_view.append_column("", summary);
  Gtk::ScrolledWindow scroll;
  scroll.add(plain_view);
  plain_window.add(scroll);
  plain_window.show_all();
  longest_turn = 0;
  RunUntilSettled(loop, plain_view, [] { return true; });
  const double plain_open_ms = WallMs() - plain0;
  const double plain_edit0 = WallMs();
  fill(*iters[500], edited);
  RunUntilSettled(loop, plain_view, [] { return true; });
  const double plain_edit_ms = WallMs() - plain_edit0;

  std::printf("a mode of %d rules, two conditions each (wall time until drawn)\n", kRules);
  std::printf("  mode page    open %.1f ms  edit+save %.1f ms  (%zu rows made at open)\n", open_ms,
              edit_ms, rows_made);
  std::printf("  plain store  open %.1f ms  edit %.1f ms\n", plain_open_ms, plain_edit_ms);
  std::printf("  ratio page/plain: open %.2f  edit %.2f (target <= 2)\n", open_ms / plain_open_ms,
              edit_ms / plain_edit_ms);
  std::printf("  longest loop turn on the page: open %.1f ms  edit %.1f ms\n", open_stall,
              edit_stall);
  // The plain store stores nothing: the page's edit includes writing the whole mode's row.
  std::printf(
      "  of the page's edit: rows shown again %.1f ms, the mode's row stored %.1f ms "
      "(shown / plain %.2f)\n",
      shown_ms, edit_ms - shown_ms, shown_ms / plain_edit_ms);
  return 0;
}
