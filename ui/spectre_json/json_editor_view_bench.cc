// Opening a configuration of a megabyte in the JSON editor (both pages, every container expanded)
// beside what it cannot do without: parsing the text and filling a bare fixed-height tree view
// with the same rows, in the same run and window size. Then the longest stall of the loop while
// 100 characters are typed into the Raw page of that document, and the stall of the validation
// after the pause. Prints wall and main-thread CPU times and the ratio editor / bare.
//
// Needs a display: runner/testing/with_display.sh build/ui/spectre_json/ui_spectre_json_bench

#include "ui/runtime/fake_loop.h"
#include "ui/spectre_json/json_editor_view.h"
#include "ui/testkit/fake_ports.h"
#include "ui/testkit/testkit.h"

#include <gdk/gdkkeysyms.h>
#include <gtk/gtk.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <ctime>
#include <random>
#include <string>
#include <vector>

namespace {

using namespace corvane;

// CPU time of the calling thread only, so time spent blocked or in other threads stays out of it.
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

// A server configuration of about `bytes` when formatted.
std::string ServerConfig(size_t bytes) {
  // The fixed seed gives the same document in every run, so timings of different runs can be
  // compared.
  std::mt19937_64 rng(20261229);
  json::Value doc = json::Value::object();
  doc["log"] = {{"level", "info"}, {"output", "/var/log/kivo/server.log"}};
  doc["stats"] = {{"epoch", int64_t{1234567890123456789}}, {"ratio", 0.25}};
  doc["inbounds"] = json::Value::array();
  // The test formats the whole document before each new inbound, so the result reaches `bytes` and
  // passes it by about one inbound of 20 users at most.
  for (int i = 0; json::FormatJson(doc).size() < bytes; ++i) {
    json::Value users = json::Value::array();
    for (int u = 0; u < 20; ++u) {
      users.push_back({{"name", "user-" + std::to_string(i) + "-" + std::to_string(u)},
                       {"uuid", std::to_string(rng())},
                       {"level", static_cast<int64_t>(rng() % 5)},
                       {"quota", static_cast<double>(rng() % 100000) / 7.0}});
    }
    doc["inbounds"].push_back({{"tag", "in-" + std::to_string(i)},
                               {"type", "vless"},
                               {"port", int64_t{8080 + i}},
                               {"users", users},
                               {"tls", {{"enabled", true}, {"alpn", {"h2", "http/1.1"}}}}});
    if (i % 10 == 9 && json::FormatJson(doc).size() >= bytes) break;
  }
  return json::FormatJson(doc);
}

// Runs the GTK main loop until the view has really been drawn, then until nothing is left to do.
// Without it a timing could end while the drawing is still queued.
void WaitForDraw(Gtk::Widget& view) {
  view.queue_draw();
  bool drawn = false;
  sigc::connection c = view.signal_draw().connect(
      [&drawn](const Cairo::RefPtr<Cairo::Context>&) {
        drawn = true;
        return false;
      },
      true);
  // Each pass blocks until there is something to handle; the cap bounds the number of passes, not
  // the time.
  for (int i = 0; i < 100000 && !drawn; ++i) Gtk::Main::iteration(true);
  c.disconnect();
  testkit::PumpToIdle();
}

// The rows the tree shows, as a bare walk makes them: name, value or count, nothing else.
void Rows(const json::Value& v, const std::string& name, int depth,
          std::vector<std::array<std::string, 3>>& out) {
  const std::string indent(static_cast<size_t>(depth) * 2, ' ');
  if (!json::IsContainer(v)) {
    out.push_back({indent + name, json::DisplayText(v), "edit"});
    return;
  }
  // A container takes two rows besides those of its children, this one and the closing Add row, so
  // {"a":1} gives three rows and an empty object two.
  out.push_back({indent + name, std::to_string(v.size()) + " items", "copy"});
  if (v.is_object()) {
    for (auto it = v.begin(); it != v.end(); ++it) Rows(it.value(), it.key(), depth + 1, out);
  } else {
    for (size_t i = 0; i < v.size(); ++i) Rows(v[i], std::to_string(i), depth + 1, out);
  }
  out.push_back({indent + "  + Add", "", ""});
}

void Key(Gtk::TextView& view, guint keyval) {
  for (GdkEventType type : {GDK_KEY_PRESS, GDK_KEY_RELEASE}) {
    GdkEvent* e = gdk_event_new(type);
    // gdk_event_free drops a reference to the window, so the event needs one of its own, or the
    // view's window would lose one too many with each key.
    e->key.window = GDK_WINDOW(g_object_ref(view.get_window(Gtk::TEXT_WINDOW_TEXT)->gobj()));
    e->key.send_event = TRUE;
    e->key.keyval = keyval;
    // The view tells a held key's repeats by the hardware code, so the press and its release carry
    // the same one, made here from the low byte of the key value.
    e->key.hardware_keycode = static_cast<guint16>(keyval & 0xff);
    e->key.time = GDK_CURRENT_TIME;
    gdk_event_set_device(
        e,
        gdk_seat_get_keyboard(gdk_display_get_default_seat(gdk_window_get_display(e->key.window))));
    gtk_widget_event(GTK_WIDGET(view.gobj()), e);
    gdk_event_free(e);
  }
}

}  // namespace

int main() {
  // gtk_init_check returns false where gtk_init would end the process; a machine without a display
  // then counts as skipped, not failed.
  if (!gtk_init_check(nullptr, nullptr)) {
    std::printf("skipped: no display (run under runner/testing/with_display.sh)\n");
    return 0;
  }
  // GTK was started through its C call, so gtkmm's own type tables have to be set up by hand
  // before the first gtkmm object is made.
  Gtk::Main::init_gtkmm_internals();
  const std::string text = ServerConfig(1 << 20);
  std::printf("document: %zu bytes\n", text.size());

  runtime::FakeLoop loop;
  testkit::FakeClipboard clipboard;
  const int kRounds = 3;
  std::vector<double> ours_wall, ours_cpu, bare_wall, bare_cpu;
  size_t rows_shown = 0;
  for (int round = 0; round < kRounds; ++round) {
    // The editor: decode, both pages, every container expanded, drawn.
    {
      // The clocks start before the window exists, here and in the bare case, so both sides pay
      // for their window and the ratio compares like with like.
      const double w0 = WallMs(), c0 = ThreadCpuMs();
      Gtk::Window window;
      window.set_default_size(1280, 800);
      spectre_json::SnackRelay relay;
      auto doc = json::DecodeObject(text);
      const double t_decode = WallMs();
      spectre_json::JsonEditorCubit editor(
          loop, clipboard, std::make_shared<json::Value>(std::move(*doc)), "config.json",
          spectre_json::ViewType::dual, json_tree::ExpansionMode::all, [](json::Root) {},
          [&relay](const std::string& m, json_tree::SnackTone t) { relay.Show(m, t); });
      const double t_cubit = WallMs();
      spectre_json::JsonEditorView view(editor, loop, relay);
      const double t_view = WallMs();
      window.add(view);
      window.show_all();
      testkit::Settle(window);
      WaitForDraw(view.tree_view().table().view());
      if (getenv("KIVO_BENCH_PARTS")) {
        std::printf("  decode %.0f, holders %.0f, view %.0f, shown %.0f ms\n", t_decode - w0,
                    t_cubit - t_decode, t_view - t_cubit, WallMs() - t_view);
      }
      ours_wall.push_back(WallMs() - w0);
      ours_cpu.push_back(ThreadCpuMs() - c0);
      rows_shown = editor.Tree().State().rows->size();
      // The view is a local declared after the window and is destroyed first, so it is taken out
      // while both still live.
      window.remove();
    }
    // Bare: parse, walk, a fixed-height tree view over a list store.
    {
      const double w0 = WallMs(), c0 = ThreadCpuMs();
      Gtk::Window window;
      window.set_default_size(1280, 800);
      auto doc = json::Value::parse(text);
      std::vector<std::array<std::string, 3>> rows;
      Rows(doc, "root", 0, rows);
      Gtk::TreeModelColumnRecord record;
      Gtk::TreeModelColumn<gint64> key;
      Gtk::TreeModelColumn<Glib::ustring> a, b, c;
      record.add(key);
      record.add(a);
      record.add(b);
      record.add(c);
      auto store = Gtk::ListStore::create(record);
      int64_t k = 0;
      for (const auto& r : rows) {
        Gtk::TreeRow row = *store->append();
        row[key] = k++;
        row[a] = r[0];
        row[b] = r[1];
        row[c] = r[2];
      }
      // The store is full before the view gets it, so filling it costs no row updates in a view.
      Gtk::TreeView view(store);
      for (auto* col : {&a, &b, &c}) {
        auto* renderer = Gtk::make_managed<Gtk::CellRendererText>();
        auto* column = Gtk::make_managed<Gtk::TreeViewColumn>("", *renderer);
        column->add_attribute(renderer->property_text(), *col);
        // Fixed-height mode needs every column to have fixed sizing, so this has to be set before
        // the mode is switched on below.
        column->set_sizing(Gtk::TREE_VIEW_COLUMN_FIXED);
        column->set_fixed_width(300);
        view.append_column(*column);
      }
      view.set_fixed_height_mode(true);
      Gtk::ScrolledWindow scroll;
      scroll.add(view);
      window.add(scroll);
      window.show_all();
      testkit::Settle(window);
      WaitForDraw(view);
      bare_wall.push_back(WallMs() - w0);
      bare_cpu.push_back(ThreadCpuMs() - c0);
    }
  }
  // Takes a copy, so sorting leaves the caller's order alone. With three rounds it picks index 1,
  // the middle one, and a single slow round does not decide the result.
  auto median = [](std::vector<double> v) {
    std::sort(v.begin(), v.end());
    return v[v.size() / 2];
  };
  std::printf(
      "open, all expanded (%zu rows): editor %.0f ms wall / %.0f ms cpu, bare %.0f ms wall "
      "/ %.0f ms cpu, ratio %.2f wall / %.2f cpu\n",
      rows_shown, median(ours_wall), median(ours_cpu), median(bare_wall), median(bare_cpu),
      median(ours_wall) / median(bare_wall), median(ours_cpu) / median(bare_cpu));

  // Typing on the Raw page of the same document.
  Gtk::Window window;
  window.set_default_size(1280, 800);
  spectre_json::SnackRelay relay;
  spectre_json::JsonEditorCubit editor(
      loop, clipboard, std::make_shared<json::Value>(*json::DecodeObject(text)), "config.json",
      spectre_json::ViewType::dual, json_tree::ExpansionMode::none, [](json::Root) {},
      [&relay](const std::string& m, json_tree::SnackTone t) { relay.Show(m, t); });
  spectre_json::JsonEditorView view(editor, loop, relay);
  window.add(view);
  window.show_all();
  testkit::Settle(window);
  // A new text waits until the Raw page shows, so the buffer holds the document only after this;
  // the line count below depends on it.
  editor.SelectPage(1);
  testkit::PumpToIdle();
  Gtk::TextView& raw = view.text_view();
  auto buffer = raw.get_buffer();
  // In the middle of the document, after a member's line.
  Gtk::TextIter at = buffer->get_iter_at_line(buffer->get_line_count() / 2);
  at.forward_to_line_end();
  buffer->place_cursor(at);
  // Ten keys start a new member whose value opens an object, and 100 presses go through them ten
  // times. Quotes, braces and Enter are keys the typing aids handle, so their cost is in the
  // timings.
  const guint keys[] = {GDK_KEY_comma,    GDK_KEY_Return, GDK_KEY_quotedbl, GDK_KEY_k,
                        GDK_KEY_quotedbl, GDK_KEY_colon,  GDK_KEY_space,    GDK_KEY_braceleft,
                        GDK_KEY_quotedbl, GDK_KEY_a};
  double longest = 0, total = 0;
  for (int i = 0; i < 100; ++i) {
    // The fake loop's time is not advanced while typing, so the delayed validation stays out of
    // the timing of a key.
    const double w0 = WallMs();
    Key(raw, keys[i % 10]);
    testkit::PumpToIdle();
    const double took = WallMs() - w0;
    longest = std::max(longest, took);
    total += took;
  }
  const double w0 = WallMs();
  // Moves past the pause in one step, so the validation runs now and is timed by itself.
  loop.Advance(spectre_json::JsonEditorCubit::kDebounce);
  testkit::PumpToIdle();
  const double validation = WallMs() - w0;
  std::printf(
      "typing 100 characters into the Raw page: longest stall %.1f ms, mean %.1f ms; "
      "validation after the pause %.0f ms (text %s)\n",
      longest, total / 100, validation, editor.State().valid ? "valid" : "invalid");
  window.remove();
  return 0;
}
