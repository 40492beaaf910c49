// 100 row updates on a 10,000-row table of the kit, beside the same updates on a plain unsorted
// ListStore under a plain TreeView, in the same run and the same window size. Each round changes
// 100 random rows and waits until the view has drawn them. Prints the main thread's CPU time per
// round (the work of the update and the redraw; the wait for the frame clock costs none) and the
// wall time, as medians of the rounds, and the ratio kit / plain.
//
// Needs a display: runner/testing/with_display.sh build/ui/widgets/ui_widgets_bench

#include "ui/runtime/fake_loop.h"
#include "ui/testkit/testkit.h"
#include "ui/widgets/fixed_table.h"

#include <gtk/gtk.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <ctime>
#include <functional>
#include <random>
#include <string>
#include <vector>

namespace {

using corvane::widgets::FixedTable;

constexpr int kRows = 10000;
constexpr int kUpdates = 100;
constexpr int kRounds = 60;

double ThreadCpuMs() {
  timespec ts{};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
  return ts.tv_sec * 1e3 + ts.tv_nsec / 1e6;
}
double WallMs() {
  return std::chrono::duration<double, std::milli>(
             std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

FixedTable::Cells CellsFor(int key, int round) {
  return {"node " + std::to_string(key), std::to_string((key * 7 + round * 13) % 900) + " ms",
          "vmess"};
}

// Asks for a frame and runs the loop until `view` has drawn in it (rows changed out of view ask
// for none; the kit's table applies its batch in the same frame, before the paint).
void WaitForDraw(Gtk::Widget& view) {
  view.queue_draw();
  bool drawn = false;
  sigc::connection c = view.signal_draw().connect(
      [&drawn](const Cairo::RefPtr<Cairo::Context>&) {
        drawn = true;
        return false;
      },
      true);
  for (int i = 0; i < 10000 && !drawn; ++i) Gtk::Main::iteration(true);
  c.disconnect();
  corvane::testkit::PumpToIdle();
}

struct Figures {
  double cpu, wall;
};

double Median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

Figures Measure(const std::function<void(int round, const std::vector<int>& keys)>& update,
                Gtk::Widget& view) {
  std::mt19937 rng(7);
  std::uniform_int_distribution<int> pick(0, kRows - 1);
  std::vector<double> cpu, wall;
  for (int round = 0; round < kRounds; ++round) {
    std::vector<int> keys;
    while (static_cast<int>(keys.size()) < kUpdates) {
      int k = pick(rng);
      if (std::find(keys.begin(), keys.end(), k) == keys.end()) keys.push_back(k);
    }
    const double c0 = ThreadCpuMs(), w0 = WallMs();
    update(round + 1, keys);
    WaitForDraw(view);
    cpu.push_back(ThreadCpuMs() - c0);
    wall.push_back(WallMs() - w0);
  }
  return {Median(cpu), Median(wall)};
}

}  // namespace

int main() {
  if (!gtk_init_check(nullptr, nullptr)) {
    std::printf("skipped: no display (run under runner/testing/with_display.sh)\n");
    return 0;
  }
  Gtk::Main::init_gtkmm_internals();

  // The kit's table.
  Gtk::Window kit_window;
  kit_window.set_default_size(800, 600);
  FixedTable table("bench-table",
                   {{"Name", 300, true}, {"Latency", 100, false}, {"Protocol", 120, false}});
  std::vector<FixedTable::Row> rows;
  for (int k = 0; k < kRows; ++k) rows.push_back({k, CellsFor(k, 0)});
  table.SetRows(rows);
  table.ApplyPending();
  kit_window.add(table);
  kit_window.show_all();
  corvane::testkit::Settle(kit_window);

  // The plain store: the same columns, a default tree view, rows written column by column.
  Gtk::Window plain_window;
  plain_window.set_default_size(800, 600);
  Gtk::TreeModelColumnRecord record;
  Gtk::TreeModelColumn<gint64> key;
  Gtk::TreeModelColumn<Glib::ustring> name, latency, protocol;
  record.add(key);
  record.add(name);
  record.add(latency);
  record.add(protocol);
  auto store = Gtk::ListStore::create(record);
  std::vector<Gtk::TreeIter> iters;
  for (int k = 0; k < kRows; ++k) {
    Gtk::TreeRow row = *store->append();
    FixedTable::Cells c = CellsFor(k, 0);
    row[key] = k;
    row[name] = c[0];
    row[latency] = c[1];
    row[protocol] = c[2];
    iters.push_back(row);
  }
  Gtk::TreeView plain_view(store);
  plain_view.append_column("Name", name);
  plain_view.append_column("Latency", latency);
  plain_view.append_column("Protocol", protocol);
  Gtk::ScrolledWindow plain_scroll;
  plain_scroll.add(plain_view);
  plain_window.add(plain_scroll);
  plain_window.show_all();
  corvane::testkit::Settle(plain_window);

  const Figures kit = Measure(
      [&](int round, const std::vector<int>& keys) {
        for (int k : keys) table.Update(k, CellsFor(k, round));
      },
      table.view());
  const Figures plain = Measure(
      [&](int round, const std::vector<int>& keys) {
        for (int k : keys) {
          FixedTable::Cells c = CellsFor(k, round);
          Gtk::TreeRow row = *iters[k];
          row[name] = c[0];
          row[latency] = c[1];
          row[protocol] = c[2];
        }
      },
      plain_view);

  std::printf("%d updates on %d rows, median of %d rounds (update and redraw)\n", kUpdates, kRows,
              kRounds);
  std::printf("  kit table    cpu %.3f ms  wall %.3f ms\n", kit.cpu, kit.wall);
  std::printf("  plain store  cpu %.3f ms  wall %.3f ms\n", plain.cpu, plain.wall);
  std::printf("  ratio kit/plain: cpu %.2f  wall %.2f (target <= 1.5)\n", kit.cpu / plain.cpu,
              kit.wall / plain.wall);
  return 0;
}
