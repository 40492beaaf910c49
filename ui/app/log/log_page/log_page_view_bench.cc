// The live log under load, one run: 1,000 log rows a second (real time) from a scripted user-log
// stream through `LogBloc` and the log page's list, beside the same rows appended at the same rate
// to a bare fixed-height TreeView that keeps its newest 1,000. Printed for each: CPU time per
// second of the run and the loop's longest stall (the longest single turn of handling what was
// due and drawing).
//
// Needs a display: runner/testing/with_display.sh
// build/ui/app/log/log_page/ui_app_log_log_page_bench KIVO_BENCH_SECONDS shortens the 60 s of each
// half.

#include "ui/app/log/log_page/log_page_view.h"
#include "ui/app/log/scripted_log_core.h"
#include "ui/common/notices.h"
#include "ui/pref_helper/preference_store.h"
#include "ui/runtime/fake_loop.h"

#include <gtk/gtk.h>

#include <time.h>
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <string>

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

struct Figures {
  double cpu_per_second = 0;
  double longest_stall_ms = 0;
  long rows = 0;
};

// Feeds `push(i)` at 1,000 a second for `seconds`, running `turn()` between feeds.
Figures Run(double seconds, const std::function<void(long)>& push,
            const std::function<void()>& turn) {
  Figures f;
  const auto start = Clock::now();
  const auto end =
      start + std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(seconds));
  const double cpu0 = CpuSeconds();
  auto next = start;
  while (Clock::now() < end) {
    const auto t0 = Clock::now();
    while (next <= t0) {
      push(f.rows++);
      next += std::chrono::milliseconds(1);
    }
    turn();
    const auto t1 = Clock::now();
    f.longest_stall_ms =
        std::max(f.longest_stall_ms, std::chrono::duration<double, std::milli>(t1 - t0).count());
    // Idle until the next row is due, as the real loop would sit in poll.
    if (next > t1) std::this_thread::sleep_until(std::min(next, end));
  }
  f.cpu_per_second = (CpuSeconds() - cpu0) / seconds;
  return f;
}

}  // namespace

int main() {
  if (!gtk_init_check(nullptr, nullptr)) {
    std::fprintf(stderr, "no display\n");
    return 77;
  }
  Gtk::Main::init_gtkmm_internals();
  double seconds = 60;
  if (const char* s = std::getenv("KIVO_BENCH_SECONDS")) seconds = std::max(1.0, std::atof(s));

  // The bare list: the same texts appended to a fixed-height tree view, the oldest dropped past
  // 1,000.
  Figures bare;
  {
    Gtk::Window window;
    window.set_default_size(1280, 720);
    Gtk::TreeModelColumnRecord record;
    Gtk::TreeModelColumn<Glib::ustring> time_col, chip_col, dst_col;
    record.add(time_col);
    record.add(chip_col);
    record.add(dst_col);
    auto store = Gtk::ListStore::create(record);
    Gtk::TreeView view(store);
    for (auto* col : {&time_col, &chip_col, &dst_col}) {
      view.append_column("", *col);
    }
    for (int c = 0; c < 3; ++c) view.get_column(c)->set_sizing(Gtk::TREE_VIEW_COLUMN_FIXED);
    view.set_fixed_height_mode(true);
    Gtk::ScrolledWindow scroll;
    scroll.add(view);
    window.add(scroll);
    window.show_all();
    Pump();
    auto adj = scroll.get_vadjustment();
    bare = Run(
        seconds,
        [&](long i) {
          auto row = *store->append();
          row[time_col] = "12:00:00";
          row[chip_col] = "Proxy";
          row[dst_col] = "host" + std::to_string(i) + ".example";
          if (store->children().size() > 1000) store->erase(store->children().begin());
        },
        [&] {
          Pump();
          adj->set_value(adj->get_upper() - adj->get_page_size());
        });
  }

  // The log: scripted stream -> LogBloc -> the page's list.
  Figures log_figures;
  {
    runtime::FakeLoop loop;
    log::testing::ScriptedCore core(loop);
    auto store = pref_helper::PreferenceStore::InMemory();
    pref_helper::PrefHelperExtension prefs(*store);
    prefs.enableLog(true);
    prefs.setDismissSameRoute(false);
    common::RootNotices notices;
    log::LogBloc bloc(loop, core, prefs, notices);
    core.Set(tm::TmStatus::connected);
    loop.RunUntilIdle();
    Gtk::Window window;
    window.set_default_size(1280, 720);
    log_page::LogPageView page(loop, bloc, l10n::AppLocalizations::Of(l10n::Language::en));
    window.add(page);
    window.show_all();
    Pump();
    log_figures = Run(
        seconds,
        [&](long i) {
          kivo::userlogger::UserLogMessage m;
          auto* r = m.mutable_route_message();
          r->set_sid(static_cast<uint32_t>(i + 1));
          r->set_dst("host" + std::to_string(i) + ".example");
          r->set_tag("7");
          r->set_selector_tag("代理");
          r->set_timestamp(1700000000 + i / 1000);
          core.Push(m);
        },
        [&] {
          loop.RunUntilIdle();
          Pump();
        });
  }

  std::printf("log rows at 1000/s for %.0f s each\n", seconds);
  std::printf("  bare TreeView : %ld rows, CPU %.1f ms/s, longest stall %.1f ms\n", bare.rows,
              bare.cpu_per_second * 1000, bare.longest_stall_ms);
  std::printf("  LogBloc + list: %ld rows, CPU %.1f ms/s, longest stall %.1f ms\n",
              log_figures.rows, log_figures.cpu_per_second * 1000, log_figures.longest_stall_ms);
  std::printf("  CPU ratio (log / bare): %.2f\n",
              bare.cpu_per_second > 0 ? log_figures.cpu_per_second / bare.cpu_per_second : 0.0);
  return 0;
}
