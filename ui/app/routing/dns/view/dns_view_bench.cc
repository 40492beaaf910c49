// The DNS page with 1,000 servers and 10,000 static records, read from a real database file,
// opened and scrolled end to end, beside the kit's card grid with the same number of plain
// two-label cards, in the same run and window size, after a warm-up grid. Prints the time to the
// first drawn frame (the database read included), the whole scroll, the longest single step of
// the loop while scrolling, and the ratios DNS / plain; then how long the database's first answer
// takes alone, the part of an opening the plain grid, handed its cards, does not do.
//
// Needs a display: runner/testing/with_display.sh
// build/ui/app/routing/dns/view/ui_app_routing_dns_view_bench

#include "ui/app/routing/dns/view/dns_view.h"
#include "ui/common/snowflake_id.h"
#include "ui/data/database/testing.h"
#include "ui/data/database_provider/database_provider.h"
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

constexpr int kServers = 1000;
constexpr int kRecords = 10000;

double WallMs() {
  return std::chrono::duration<double, std::milli>(
             std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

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
  testkit::PumpToIdle();
}

struct Figures {
  double open = 0, scroll = 0, stall = 0;
};

// Scrolls `grid` from its first row to its last, a screen at a time, waiting for each frame.
void Scroll(widgets::CardGrid& grid, Figures& f) {
  const size_t step = static_cast<size_t>(std::max(1, grid.Columns())) * 3;
  const double start = WallMs();
  for (size_t i = 0; i < grid.Count(); i += step) {
    const double t = WallMs();
    grid.ScrollTo(i);
    WaitForDraw(grid);
    f.stall = std::max(f.stall, WallMs() - t);
  }
  f.scroll = WallMs() - start;
}

std::unique_ptr<Gtk::Widget> PlainCard(size_t i) {
  auto box = Gtk::make_managed<Gtk::Box>(Gtk::ORIENTATION_VERTICAL, 6);
  box->pack_start(*Gtk::make_managed<Gtk::Label>("server " + std::to_string(i)), false, false);
  box->pack_start(*Gtk::make_managed<Gtk::Label>("UDP/TCP"), false, false);
  auto frame = std::make_unique<Gtk::EventBox>();
  frame->get_style_context()->add_class("kivo-node-card");
  frame->add(*box);
  frame->show_all();
  return frame;
}

Figures Plain(size_t count, int height) {
  Gtk::Window window;
  window.set_default_size(1280, 720);
  Figures f;
  const double t = WallMs();
  widgets::CardGrid grid("plain", 300, height, 10, PlainCard);
  grid.SetColumnRule([](int w) { return std::max(1, w / 300); });
  grid.SetCount(count);
  window.add(grid);
  window.show_all();
  WaitForDraw(grid);
  f.open = WallMs() - t;
  Scroll(grid, f);
  return f;
}

void Print(const char* what, const Figures& dns, const Figures& plain) {
  std::printf("%-28s open %8.1f ms  scroll %8.1f ms  longest step %6.1f ms\n", what, dns.open,
              dns.scroll, dns.stall);
  std::printf("%-28s open %8.1f ms  scroll %8.1f ms  longest step %6.1f ms\n",
              "  kit grid, plain cards", plain.open, plain.scroll, plain.stall);
  std::printf("%-28s open %8.2f x    scroll %8.2f x    longest step %6.2f x\n", "  ratio",
              dns.open / plain.open, dns.scroll / plain.scroll, dns.stall / plain.stall);
}

}  // namespace

int main() {
  if (!gtk_init_check(nullptr, nullptr)) {
    std::printf("skipped: no display (run under runner/testing/with_display.sh)\n");
    return 0;
  }
  Gtk::Main::init_gtkmm_internals();
  runtime::FakeLoop loop;
  database::testing::TempDir dir;
  auto db = std::make_shared<database::AppDatabase>(loop, dir.File("quarl_database.sqlite"));
  database_provider::DatabaseProvider provider(loop, db);
  common::SnowflakeId ids(9);
  repo::DbHelper repo(provider, ids);
  for (int i = 0; i < kServers; ++i) {
    kivo::dns::DnsServerConfig c;
    c.set_name("server " + std::to_string(i));
    c.mutable_plain_dns_server()->add_addresses("192.0.2." + std::to_string(i % 250) + ":53");
    if (!database::testing::Await(loop, repo.addDnsServer(c.name(), c))) return 1;
  }
  for (int i = 0; i < kRecords; ++i) {
    kivo::dns::Record r;
    r.set_domain("host" + std::to_string(i) + ".example");
    r.add_ip("198.51.100." + std::to_string(i % 250));
    if (!database::testing::Await(loop, repo.addDnsRecord(r))) return 1;
  }
  // The reads alone, the share of each page's opening that the plain grid has no counterpart of.
  auto first_answer = [&](auto subscribe) {
    const double t0 = WallMs();
    bool got = false;
    auto handle = subscribe([&](auto) { got = true; });
    loop.RunUntil([&] { return got; });
    return WallMs() - t0;
  };
  const double servers_read = first_answer([&](auto l) { return repo.getDnsServersStream(l); });
  const double records_read = first_answer([&](auto l) { return repo.getDnsRecordsStream(l); });
  common::RootNotices notices;
  common::MyLayout layout;
  layout.setFields(1280, 720);
  Gtk::Window window;
  window.set_default_size(1280, 720);
  Gtk::Stack stack;
  widgets::StackPageHost pages(stack);
  dns_view::DnsViewDeps deps{
      loop, repo, notices, testkit::En(), [&] {
        return widgets::EditorPlace{window, pages, layout, loop, testkit::En()};
      }};
  Figures servers, records;
  // GTK's first frame in a process loads fonts, icons and styles; a plain grid opened and
  // scrolled first pays for that, so that neither measured side does.
  Plain(kServers, 170);
  double t = WallMs();
  dns_view::DnsPageView page(deps);
  stack.add(page, "page");
  window.add(stack);
  window.show_all();
  loop.RunUntil([&] {
    testkit::PumpToIdle();
    return page.servers().grid().Count() == kServers;
  });
  WaitForDraw(page.servers().grid());
  servers.open = WallMs() - t;
  Scroll(page.servers().grid(), servers);
  t = WallMs();
  testkit::Click(window, "dns-section-records");
  loop.RunUntil([&] {
    testkit::PumpToIdle();
    return page.records().grid().Count() == kRecords;
  });
  WaitForDraw(page.records().grid());
  records.open = WallMs() - t;
  Scroll(page.records().grid(), records);
  const Figures plain_servers = Plain(kServers, 170);
  const Figures plain_records = Plain(kRecords, 150);
  Print("DNS servers (1,000)", servers, plain_servers);
  Print("DNS records (10,000)", records, plain_records);
  std::printf(
      "of the openings, the database's first answer alone: servers %.1f ms, records %.1f ms\n",
      servers_read, records_read);
  page.servers().cubit().Close();
  page.records().cubit().Close();
  return 0;
}
