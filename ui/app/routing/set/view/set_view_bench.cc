// A small set of 100,000 domains opened in the domain editor (read by its holder from the
// database, then drawn) and scrolled end to end, beside the same values in a bare fixed-height
// TreeView over a ListStore, scrolled end to end the same way, in the same run and the same
// window. Each is scrolled in the same number of equal jumps from top to bottom, each jump drawn
// before the next. Prints the main thread's CPU time (the wait for the frame clock costs none) and
// the wall time of each, their ratio, the longest single turn of the main loop, and the memory
// each added. Figures only; nothing here fails on time.
//
// Needs a display: runner/testing/with_display.sh
// build/ui/app/routing/set/view/ui_app_routing_set_view_bench

#include "ui/app/routing/set/view/set_view.h"
#include "ui/common/snowflake_id.h"
#include "ui/data/database/testing.h"
#include "ui/data/database_provider/database_provider.h"
#include "ui/runtime/fake_loop.h"
#include "ui/testkit/testkit.h"
#include "ui/widgets/notice_views.h"
#include "ui/widgets/style.h"

#include <gtk/gtk.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <ctime>
#include <fstream>
#include <functional>
#include <string>

namespace corvane::set_view {
namespace {

using kivo::common::geo::Domain;
using runtime::Task;
constexpr int kDomains = 100000;
constexpr int kJumps = 500;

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
long RssKb() {
  std::ifstream in("/proc/self/status");
  std::string line;
  while (std::getline(in, line)) {
    if (line.rfind("VmRSS:", 0) == 0) return std::stol(line.substr(6));
  }
  return -1;
}

std::string Hex(const std::string& bytes) {
  static const char* k = "0123456789abcdef";
  std::string out;
  for (unsigned char c : bytes) {
    out.push_back(k[c >> 4]);
    out.push_back(k[c & 15]);
  }
  return out;
}

Domain DomainOf(int i) {
  Domain d;
  d.set_type(i % 4 == 0 ? Domain::Full : Domain::RootDomain);
  d.set_value("d" + std::to_string(i) + (i % 3 == 0 ? ".example.org" : ".test"));
  return d;
}

class NoCore final : public rule_set::DomainCore {
 public:
  Task<void> addGeoDomain(std::string, Domain) override { co_return; }
  Task<void> removeGeoDomain(std::string, Domain) override { co_return; }
};

class NoApi final : public quarl_api::ApiClientPort {
 public:
  template <class T>
  using R = Task<quarl::Result<T>>;
  static auto Unused() { return quarl::Err(quarl::errors::New("unused")); }
  R<kivo::api::DecodeResponse> decode(std::string) override { co_return Unused(); }
  R<kivo::api::FetchSubscriptionContentResponse> fetchSubscriptionContent(
      kivo::api::FetchSubscriptionContentRequest) override {
    co_return Unused();
  }
  R<kivo::api::HandlerUsableResponse> handlerUsable(kivo::api::HandlerUsableRequest) override {
    co_return Unused();
  }
  R<int64_t> rtt(kivo::api::RttTestRequest) override { co_return Unused(); }
  R<kivo::api::DownloadResponse> download(kivo::api::DownloadRequest) override {
    co_return Unused();
  }
  Task<quarl::Error> processGeoFiles() override { co_return quarl::Error(); }
  R<kivo::api::ParseClashRuleFileResponse> parseClashRuleFile(std::string) override {
    co_return Unused();
  }
};

class NoFiles final : public ports::FilePicker {
 public:
  void Pick(ports::FilePickRequest, std::function<void(std::optional<std::string>)> d) override {
    d(std::nullopt);
  }
};

// The longest single turn of the main loop (GTK's and the holders') seen so far.
double longest_turn = 0;

void Turn(runtime::FakeLoop& loop, bool block) {
  const double w0 = WallMs();
  Gtk::Main::iteration(block);
  loop.RunUntilIdle();
  longest_turn = std::max(longest_turn, WallMs() - w0);
}

// Runs both loops until `view` has drawn.
void WaitForDraw(runtime::FakeLoop& loop, Gtk::Widget& view) {
  view.queue_draw();
  bool drawn = false;
  sigc::connection c = view.signal_draw().connect(
      [&drawn](const Cairo::RefPtr<Cairo::Context>&) {
        drawn = true;
        return false;
      },
      true);
  for (int i = 0; i < 10000 && !drawn; ++i) Turn(loop, true);
  c.disconnect();
  while (Gtk::Main::events_pending()) Turn(loop, false);
}

// Scrolls `adjustment` from top to bottom in equal jumps, each drawn.
void ScrollEndToEnd(runtime::FakeLoop& loop, Glib::RefPtr<Gtk::Adjustment> adjustment,
                    Gtk::Widget& view) {
  const double end = adjustment->get_upper() - adjustment->get_page_size();
  for (int j = 1; j <= kJumps; ++j) {
    adjustment->set_value(end * j / kJumps);
    WaitForDraw(loop, view);
  }
}

struct Figures {
  double cpu, wall, open_cpu, open_wall;
  long rss_kb;
};

}  // namespace
}  // namespace corvane::set_view

int main() {
  using namespace corvane;
  using namespace corvane::set_view;
  if (!gtk_init_check(nullptr, nullptr)) {
    std::printf("skipped: no display (run under runner/testing/with_display.sh)\n");
    return 0;
  }
  Gtk::Main::init_gtkmm_internals();
  widgets::InstallKitStyle();

  database::testing::TempDir dir;
  runtime::FakeLoop loop;
  const std::string path = dir.File("quarl_database.sqlite");
  {
    database::AppDatabase first(loop, path);
    auto probe = [](SQLite::Database& c) { return c.execAndGet("SELECT 1").getInt(); };
    if (!database::testing::Await(loop, first.Run(probe))) {
      std::printf("opening the database failed\n");
      return 1;
    }
  }
  {
    const std::string script = dir.File("inserts.sql");
    std::ofstream out(script);
    out << "BEGIN IMMEDIATE;\n";
    for (int i = 0; i < kDomains; ++i) {
      out << "INSERT INTO geo_domains (geo_domain, domain_set_name) VALUES (x'"
          << Hex(DomainOf(i).SerializeAsString()) << "', 'Fallback');\n";
    }
    out << "COMMIT;\n";
    out.close();
    const std::string said = database::testing::Sqlite3(path, "< '" + script + "'");
    if (said.find("Error") != std::string::npos) std::printf("shell: %s\n", said.c_str());
  }

  auto db = std::make_shared<database::AppDatabase>(loop, path);
  database_provider::DatabaseProvider provider(loop, db);
  common::SnowflakeId ids(4);
  repo::DbHelper repo(provider, ids);
  common::RootNotices notices;
  NoApi api;
  NoCore core;
  NoFiles files;
  widgets::SnackOverlay snacks(loop);
  Gtk::Stack stack;
  widgets::StackPageHost pages(stack);
  common::MyLayout layout;

  Gtk::Window window;
  window.set_default_size(1280, 480);
  Gtk::Box box(Gtk::ORIENTATION_VERTICAL);
  snacks.add(stack);
  stack.add(box, "items");
  window.add(snacks);
  window.show_all();
  testkit::Settle(window);
  layout.setFields(1280, 480);
  notices.MountMessageArea(&snacks);
  SetViewDeps deps{loop,
                   repo,
                   notices,
                   testkit::En(),
                   files,
                   api,
                   core,
                   [] {},
                   [&] {
                     return widgets::EditorPlace{window, pages, layout, loop, testkit::En()};
                   }};

  // Ours: the editor as the Set page shows it (inline, in its 400-pixel box).
  Figures ours{};
  {
    const long rss0 = RssKb();
    const double c0 = ThreadCpuMs(), w0 = WallMs();
    DomainItemsView items(deps, "Fallback", true, true);
    items.set_size_request(-1, 400);
    box.pack_start(items, false, false);
    items.show();
    auto shown = [&] {
      size_t n = 0;
      for (const auto& g : items.cubit().State().groups) n += g.size();
      return n == static_cast<size_t>(kDomains);
    };
    for (int i = 0; i < 200000 && !shown(); ++i) {
      Turn(loop, false);
      loop.RunUntil(shown, std::chrono::milliseconds(5));
    }
    auto* grid = dynamic_cast<widgets::ChipGrid*>(testkit::Find(window, "set-domain-items"));
    if (grid == nullptr || !shown()) {
      std::printf("the editor did not show the set\n");
      return 1;
    }
    WaitForDraw(loop, *grid->get_child());
    testkit::Settle(window);
    WaitForDraw(loop, *grid->get_child());
    ours.open_cpu = ThreadCpuMs() - c0;
    ours.open_wall = WallMs() - w0;
    ScrollEndToEnd(loop, grid->get_vadjustment(), *grid->get_child());
    ours.cpu = ThreadCpuMs() - c0;
    ours.wall = WallMs() - w0;
    ours.rss_kb = RssKb() - rss0;
    std::printf("chip grid: %zu entries, %zu chips built at the end, content %d px\n", grid->Size(),
                grid->Built(), grid->ContentHeight());
    box.remove(items);
    items.cubit().Close();
  }
  const double our_turn = longest_turn;
  longest_turn = 0;

  // The peer: the same values in a bare fixed-height TreeView, in the same 400-pixel box.
  Figures peer{};
  {
    std::vector<std::string> values;
    values.reserve(kDomains);
    for (int i = 0; i < kDomains; ++i) values.push_back(DomainOf(i).value());
    const long rss0 = RssKb();
    const double c0 = ThreadCpuMs(), w0 = WallMs();
    Gtk::TreeModelColumnRecord record;
    Gtk::TreeModelColumn<Glib::ustring> text;
    record.add(text);
    auto store = Gtk::ListStore::create(record);
    for (const auto& v : values) (*store->append())[text] = v;
    Gtk::TreeView view(store);
    view.append_column("Domain", text);
    view.get_column(0)->set_sizing(Gtk::TREE_VIEW_COLUMN_FIXED);
    view.get_column(0)->set_fixed_width(600);
    view.set_fixed_height_mode(true);
    Gtk::ScrolledWindow scroll;
    scroll.set_size_request(-1, 400);
    scroll.add(view);
    box.pack_start(scroll, false, false);
    scroll.show_all();
    WaitForDraw(loop, view);
    testkit::Settle(window);
    WaitForDraw(loop, view);
    peer.open_cpu = ThreadCpuMs() - c0;
    peer.open_wall = WallMs() - w0;
    ScrollEndToEnd(loop, scroll.get_vadjustment(), view);
    peer.cpu = ThreadCpuMs() - c0;
    peer.wall = WallMs() - w0;
    peer.rss_kb = RssKb() - rss0;
    box.remove(scroll);
  }
  const double peer_turn = longest_turn;

  std::printf("%d domains, opened then scrolled end to end in %d jumps, each drawn\n", kDomains,
              kJumps);
  std::printf(
      "  editor (database read, holder, chip grid): open cpu %.0f ms wall %.0f ms; "
      "total cpu %.0f ms wall %.0f ms; longest turn %.1f ms; memory +%ld KiB\n",
      ours.open_cpu, ours.open_wall, ours.cpu, ours.wall, our_turn, ours.rss_kb);
  std::printf(
      "  bare TreeView (values in memory): open cpu %.0f ms wall %.0f ms; "
      "total cpu %.0f ms wall %.0f ms; longest turn %.1f ms; memory +%ld KiB\n",
      peer.open_cpu, peer.open_wall, peer.cpu, peer.wall, peer_turn, peer.rss_kb);
  std::printf("  ratio editor/TreeView: cpu %.2f wall %.2f (target <= 2)\n", ours.cpu / peer.cpu,
              ours.wall / peer.wall);
  return 0;
}
