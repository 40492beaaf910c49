// The node page at 10,000 nodes, one run: the load, then 10,000 status results streamed in from
// an API server that answers at once, beside the same 10,000 row updates on a bare unsorted
// ListStore under a plain TreeView in the same run; the longest stall of the loop while the
// results come in; the cards a 10,000-node grid builds; resident memory with 10,000 nodes beside
// the empty page.
//
// Needs a display: runner/testing/with_display.sh build/ui/app/outbound/outbound_page/
//   ui_app_outbound_outbound_page_bench

#include "ui/app/outbound/outbound_page/node_page_view.h"
#include "ui/app/outbound/outbound_page/page_testing.h"
#include "ui/runtime/fake_loop.h"
#include "ui/testkit/testkit.h"

#include <gtk/gtk.h>

#include <unistd.h>
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <string>

namespace {

using namespace corvane;
using Clock = std::chrono::steady_clock;

constexpr int kNodes = 10000;

double Ms(Clock::duration d) { return std::chrono::duration<double, std::milli>(d).count(); }

double RssMb() {
  std::ifstream statm("/proc/self/statm");
  long pages = 0, resident = 0;
  statm >> pages >> resident;
  return resident * static_cast<double>(sysconf(_SC_PAGESIZE)) / (1024.0 * 1024.0);
}

void Pump() {
  while (Gtk::Main::events_pending()) Gtk::Main::iteration(false);
}

}  // namespace

int main() {
  if (!gtk_init_check(nullptr, nullptr)) {
    std::fprintf(stderr, "no display\n");
    return 77;
  }
  Gtk::Main::init_gtkmm_internals();
  runtime::FakeLoop loop;
  outbound_page::testing::NodeList list(loop);
  list.Load();

  // The empty page.
  auto window = std::make_unique<Gtk::Window>();
  window->set_default_size(1280, 720);
  auto page = std::make_unique<outbound_page::NodePageView>(outbound_page::NodePageDeps{
      loop, *list.bloc_, list.repo_, l10n::AppLocalizations::Of(l10n::Language::en),
      outbound_page::SelectionContext{}, nullptr, std::nullopt});
  window->add(*page);
  window->show_all();
  testkit::Settle(*window);
  for (int i = 0; i < 20; ++i) Pump();
  const double empty_rss = RssMb();

  // 10,000 nodes loaded.
  list.InsertNamed(kNodes, "node-");
  const auto load_start = Clock::now();
  list.bloc_->Add(outbounds_bloc::InitialEvent{});
  list.Drain();
  Pump();
  auto* table = page->list().table();
  while (table->Size() < static_cast<size_t>(kNodes)) {
    Gtk::Main::iteration(true);
    table = page->list().table();
  }
  const double load_ms = Ms(Clock::now() - load_start);
  const double full_rss = RssMb();

  // 10,000 status results streamed in: each turn of the loop runs what is due (the node list's
  // handlers on the fake loop, then the display's work); the longest turn is the longest stall.
  const auto stream_start = Clock::now();
  list.bloc_->Add(outbounds_bloc::StatusTestEvent{std::nullopt});
  double longest_view = 0, longest_list = 0, longest_turn = 0, view_ms = 0;
  auto tested = [&] {
    const auto& rows = list.bloc_->State().handlers;
    return std::all_of(rows.begin(), rows.end(), [](const auto& h) { return h.ok == 1; });
  };
  for (int turn = 0; turn < 200000 && !(tested() && table->Pending() == 0); ++turn) {
    // The node list's turn: its handlers, the database's answers (on its own thread).
    const auto t0 = Clock::now();
    list.Drain(1);
    const auto t1 = Clock::now();
    // The display's turn: the page shows the latest state, the table takes its batch and draws.
    Pump();
    if (table->Pending() != 0) table->ApplyPending();
    Pump();
    const auto t2 = Clock::now();
    longest_list = std::max(longest_list, Ms(t1 - t0));
    longest_view = std::max(longest_view, Ms(t2 - t1));
    // In the program both halves run on the one loop: a turn of both is what the user waits.
    longest_turn = std::max(longest_turn, Ms(t2 - t0));
    view_ms += Ms(t2 - t1);
  }
  const double stream_ms = Ms(Clock::now() - stream_start);
  const int batches = table->BatchesApplied();

  // The same row changes on a bare unsorted ListStore.
  Gtk::TreeModelColumnRecord record;
  Gtk::TreeModelColumn<gint64> key;
  std::vector<std::unique_ptr<Gtk::TreeModelColumn<Glib::ustring>>> cols;
  record.add(key);
  for (int i = 0; i < 9; ++i) {
    cols.push_back(std::make_unique<Gtk::TreeModelColumn<Glib::ustring>>());
    record.add(*cols.back());
  }
  auto store = Gtk::ListStore::create(record);
  Gtk::Window plain_window;
  plain_window.set_default_size(1280, 720);
  Gtk::ScrolledWindow scroll;
  Gtk::TreeView view(store);
  for (int i = 0; i < 9; ++i) {
    auto* c = Gtk::make_managed<Gtk::TreeViewColumn>("c", *cols[i]);
    c->set_sizing(Gtk::TREE_VIEW_COLUMN_FIXED);
    c->set_fixed_width(100);
    view.append_column(*c);
  }
  view.set_fixed_height_mode(true);
  scroll.add(view);
  plain_window.add(scroll);
  plain_window.show_all();
  testkit::Settle(plain_window);
  std::vector<Gtk::TreeIter> iters;
  for (int i = 0; i < kNodes; ++i) {
    Gtk::TreeIter it = store->append();
    (*it)[key] = i;
    for (int c = 0; c < 9; ++c) (*it)[*cols[c]] = "-";
    iters.push_back(it);
  }
  Pump();
  const auto plain_start = Clock::now();
  for (int i = 0; i < kNodes; ++i) {
    (*iters[i])[*cols[5]] = "✔";
    (*iters[i])[*cols[7]] = "120";
    Pump();
  }
  const double plain_ms = Ms(Clock::now() - plain_start);

  // The grid of 10,000 nodes.
  list.bloc_->Add(outbounds_bloc::ToggleViewModeEvent{});
  list.Drain();
  for (int i = 0; i < 50; ++i) Pump();
  const size_t cards = page->grid().grid().Built();

  std::printf("node page, %d nodes\n", kNodes);
  std::printf("  load to table: %.1f ms\n", load_ms);
  // The ratio is of the whole path (node list, database and page) to the bare store's row
  // updates: what the user waits for the results, beside the least a table could take.
  std::printf("  %d status results streamed: %.1f ms in all (node list, database and page)\n",
              kNodes, stream_ms);
  std::printf("  plain ListStore, same row updates: %.1f ms; ratio %.2f (target 2)\n", plain_ms,
              plain_ms > 0 ? stream_ms / plain_ms : 0);
  std::printf("  the page's share: %.1f ms in %d table batches (%.2f of the plain store)\n",
              view_ms, batches, plain_ms > 0 ? view_ms / plain_ms : 0);
  std::printf(
      "  longest stall of the loop: %.1f ms (display %.1f ms, node list %.1f ms)\n",
      longest_turn, longest_view, longest_list);
  std::printf("  grid: %zu cards built of %d\n", cards, kNodes);
  std::printf("  resident memory: empty page %.1f MB, %d nodes %.1f MB (+%.1f MB)\n", empty_rss,
              kNodes, full_rss, full_rss - empty_rss);
  page.reset();
  window.reset();
  return 0;
}
