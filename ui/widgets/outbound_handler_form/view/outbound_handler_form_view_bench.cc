// Opening the node editor on the largest node of the decode corpus, to its first frame, beside
// opening a plain Gtk::Dialog with as many entries, in the same run and window size. Prints wall
// times per open (the median of 30) and the ratio editor / plain. A third window holds plain GTK
// widgets in the editor's own tree (the same boxes, labels, entries, drop-downs and switches,
// without the kit's names, styles and handlers, its labels wrapped and its hidden parts hidden
// alike): the editor against it is the kit's own cost, against the plain entries the cost of the
// captions, helper texts and choices a field carries. That tree opened again with its drop-downs
// as entries, and with its texts unwrapped, gives those two their share.
//
// Needs a display: runner/testing/with_display.sh \
//   build/ui/widgets/outbound_handler_form/view/ui_widgets_outbound_handler_form_view_bench

#include "ui/runtime/fake_loop.h"
#include "ui/testkit/testkit.h"
#include "ui/widgets/outbound_handler_form/form_test_util.h"
#include "ui/widgets/outbound_handler_form/view/outbound_handler_form_view.h"

#include <benchmark/benchmark.h>
#include <google/protobuf/util/json_util.h>
#include <gtk/gtk.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <sstream>

namespace {

using namespace corvane;
namespace ohf = corvane::outbound_handler_form;

kivo::outbound::OutboundHandlerConfig LargestCorpusNode() {
  kivo::outbound::OutboundHandlerConfig best;
  for (const auto& entry : std::filesystem::directory_iterator(KIVO_DECODE_CORPUS)) {
    if (entry.path().string().find(".golden.json") == std::string::npos) continue;
    std::ifstream in(entry.path());
    std::stringstream text;
    text << in.rdbuf();
    auto j = nlohmann::json::parse(text.str());
    if (!j.contains("configs")) continue;
    for (const auto& c : j["configs"]) {
      kivo::outbound::OutboundHandlerConfig config;
      if (!google::protobuf::util::JsonStringToMessage(c.dump(), &config).ok()) continue;
      // Hysteria 2 nodes keep their settings without an editor yet: not a fair largest.
      if (config.protocol().type_url().find("hysteria") != std::string::npos) continue;
      if (config.ByteSizeLong() > best.ByteSizeLong()) best = config;
    }
  }
  return best;
}

int CountTexts(const ohf::Items& items) {
  int n = 0;
  for (const ohf::Item& i : items) {
    if (auto* t = std::get_if<ohf::TextItem>(&i.v); t && !t->hidden) ++n;
    if (auto* g = std::get_if<ohf::GroupItem>(&i.v)) n += CountTexts(g->items);
  }
  return n;
}

struct Display {
  Display() {
    gtk_init(nullptr, nullptr);
    Gtk::Main::init_gtkmm_internals();
  }
};

void Frame(Gtk::Window& w) {
  w.show_all();
  corvane::testkit::Settle(w);
}

// Medians of the opens: on a shared machine a few opens wait behind other programs, which a mean
// would charge to whichever window was opening.
double Median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v.empty() ? 0 : v[v.size() / 2];
}
double Ms(std::chrono::steady_clock::time_point from, std::chrono::steady_clock::time_point to) {
  return std::chrono::duration<double, std::milli>(to - from).count();
}

double g_editor_ms = 0, g_plain_ms = 0, g_shape_ms = 0;
// The widgets each window holds: the editor's labels, helper texts, switches and drop-downs
// beside its entries are what the plain window does not draw.
size_t g_editor_widgets = 0, g_plain_widgets = 0, g_shape_widgets = 0;

// The editor's widget tree as kinds and texts, to be built again from plain widgets.
struct Shape {
  enum Kind { kBox, kLabel, kEntry, kCombo, kSwitch, kText, kSeparator, kScroll, kOther } kind;
  Gtk::Orientation orientation = Gtk::ORIENTATION_VERTICAL;
  std::string text;
  std::vector<std::string> entries;  // a drop-down's choices
  // What costs a label its size: a wrapped text is laid out at several widths, and a hidden
  // widget is built but never measured.
  bool wrap = false;
  int max_width_chars = -1;
  bool visible = true;
  int min_content_height = -1;
  Gtk::PolicyType hscroll = Gtk::POLICY_AUTOMATIC;
  std::vector<Shape> children;
};

Shape ShapeOf(Gtk::Widget& w) {
  Shape s{Shape::kOther};
  if (auto* b = dynamic_cast<Gtk::Box*>(&w)) {
    s.kind = Shape::kBox;
    s.orientation = b->get_orientation();
  } else if (auto* l = dynamic_cast<Gtk::Label*>(&w)) {
    s.kind = Shape::kLabel;
    s.text = l->get_text();
    s.wrap = l->get_line_wrap();
    s.max_width_chars = l->get_max_width_chars();
  } else if (auto* e = dynamic_cast<Gtk::Entry*>(&w)) {
    s.kind = Shape::kEntry;
    s.text = e->get_text();
  } else if (auto* c = dynamic_cast<Gtk::ComboBoxText*>(&w)) {
    s.kind = Shape::kCombo;
    if (c->get_model()) {
      for (const Gtk::TreeRow& row : c->get_model()->children()) {
        Glib::ustring text;
        row.get_value(0, text);
        s.entries.push_back(text);
      }
    }
  } else if (dynamic_cast<Gtk::Switch*>(&w)) {
    s.kind = Shape::kSwitch;
  } else if (auto* t = dynamic_cast<Gtk::TextView*>(&w)) {
    s.kind = Shape::kText;
    s.text = t->get_buffer()->get_text();
  } else if (dynamic_cast<Gtk::Separator*>(&w)) {
    s.kind = Shape::kSeparator;
  } else if (auto* sc = dynamic_cast<Gtk::ScrolledWindow*>(&w)) {
    s.kind = Shape::kScroll;
    s.min_content_height = sc->get_min_content_height();
    Gtk::PolicyType v;
    sc->get_policy(s.hscroll, v);
  }
  s.visible = w.get_visible();
  // A combo box's entry and cell view are its own, made again with it.
  if (s.kind == Shape::kCombo) return s;
  if (auto* c = dynamic_cast<Gtk::Container*>(&w)) {
    for (Gtk::Widget* child : c->get_children()) s.children.push_back(ShapeOf(*child));
  }
  return s;
}

// What the plain tree leaves out, to show each one's share of its time.
struct Without {
  bool choices = false;   // each drop-down an entry holding its choice
  bool wrapping = false;  // every text on one line
};

Gtk::Widget* Build(const Shape& s, Without without = {}) {
  Gtk::Widget* w = nullptr;
  switch (s.kind) {
    case Shape::kLabel: {
      auto* l = Gtk::make_managed<Gtk::Label>(s.text);
      l->set_line_wrap(s.wrap && !without.wrapping);
      l->set_max_width_chars(s.max_width_chars);
      w = l;
      break;
    }
    case Shape::kEntry: {
      auto* e = Gtk::make_managed<Gtk::Entry>();
      e->set_text(s.text);
      w = e;
      break;
    }
    case Shape::kCombo: {
      if (without.choices) {
        auto* e = Gtk::make_managed<Gtk::Entry>();
        e->set_text(s.entries.empty() ? "" : s.entries.front());
        w = e;
        break;
      }
      auto* c = Gtk::make_managed<Gtk::ComboBoxText>();
      for (const std::string& e : s.entries) c->append(e);
      c->set_active(0);
      w = c;
      break;
    }
    case Shape::kSwitch:
      w = Gtk::make_managed<Gtk::Switch>();
      break;
    case Shape::kText: {
      auto* t = Gtk::make_managed<Gtk::TextView>();
      t->get_buffer()->set_text(s.text);
      w = t;
      break;
    }
    case Shape::kSeparator:
      w = Gtk::make_managed<Gtk::Separator>();
      break;
    case Shape::kScroll: {
      auto* sc = Gtk::make_managed<Gtk::ScrolledWindow>();
      sc->set_min_content_height(s.min_content_height);
      sc->set_policy(s.hscroll, Gtk::POLICY_AUTOMATIC);
      for (const Shape& c : s.children) {
        if (Gtk::Widget* child = Build(c, without)) sc->add(*child);
      }
      w = sc;
      break;
    }
    case Shape::kBox:
    case Shape::kOther: {
      auto* b = Gtk::make_managed<Gtk::Box>(s.orientation, 8);
      for (const Shape& c : s.children) {
        if (Gtk::Widget* child = Build(c, without)) b->pack_start(*child, Gtk::PACK_SHRINK);
      }
      w = b;
      break;
    }
  }
  if (!s.visible) {
    w->set_no_show_all(true);
    w->hide();
  }
  return w;
}

void BM_NodeEditorOpen(benchmark::State& state) {
  static Display display;
  runtime::FakeLoop loop;
  static const kivo::outbound::OutboundHandlerConfig node = LargestCorpusNode();
  ohf::testing::FakeCertificatePort api;
  std::vector<double> opens, builds;
  for (auto _ : state) {
    auto t0 = std::chrono::steady_clock::now();
    Gtk::Window w;
    w.set_default_size(450, 900);
    auto form = ohf::OutboundHandlerForm::Make(&node, ohf::testing::En(), loop, &api);
    ohf::OutboundHandlerFormView view(std::move(*form));
    Gtk::ScrolledWindow scroll;
    scroll.add(view);
    w.add(scroll);
    auto t1 = std::chrono::steady_clock::now();
    Frame(w);
    auto t2 = std::chrono::steady_clock::now();
    builds.push_back(Ms(t0, t1));
    opens.push_back(Ms(t0, t2));
    g_editor_widgets = corvane::testkit::Descendants(w).size();
  }
  g_editor_ms = Median(opens);
  state.counters["ms_per_open"] = g_editor_ms;
  state.counters["ms_to_build"] = Median(builds);
  state.counters["widgets"] = double(g_editor_widgets);
}

void BM_PlainDialogOpen(benchmark::State& state) {
  static Display display;
  runtime::FakeLoop loop;
  static const kivo::outbound::OutboundHandlerConfig node = LargestCorpusNode();
  auto form = ohf::OutboundHandlerForm::Make(&node, ohf::testing::En(), loop, nullptr);
  const int entries = CountTexts((*form)->Build());
  std::vector<double> opens;
  for (auto _ : state) {
    auto t0 = std::chrono::steady_clock::now();
    Gtk::Window w;
    w.set_default_size(450, 900);
    Gtk::Box box(Gtk::ORIENTATION_VERTICAL, 8);
    std::vector<std::unique_ptr<Gtk::Entry>> fields;
    for (int i = 0; i < entries; ++i) {
      fields.push_back(std::make_unique<Gtk::Entry>());
      fields.back()->set_text("value " + std::to_string(i));
      box.pack_start(*fields.back(), Gtk::PACK_SHRINK);
    }
    Gtk::ScrolledWindow scroll;
    scroll.add(box);
    w.add(scroll);
    Frame(w);
    opens.push_back(Ms(t0, std::chrono::steady_clock::now()));
    g_plain_widgets = corvane::testkit::Descendants(w).size();
  }
  g_plain_ms = Median(opens);
  state.counters["ms_per_open"] = g_plain_ms;
  state.counters["entries"] = entries;
  state.counters["widgets"] = double(g_plain_widgets);
  if (g_editor_ms > 0) {
    std::printf(
        "node editor %.2f ms (%zu widgets), plain window with %d entries %.2f ms "
        "(%zu widgets), ratio %.2f\n",
        g_editor_ms, g_editor_widgets, entries, g_plain_ms, g_plain_widgets,
        g_editor_ms / g_plain_ms);
  }
}

// Opens the editor's tree built again from plain widgets, less what `without` leaves out, and
// returns the milliseconds per open.
double OpenPlainTree(benchmark::State& state, Without without) {
  static Display display;
  runtime::FakeLoop loop;
  static const kivo::outbound::OutboundHandlerConfig node = LargestCorpusNode();
  ohf::testing::FakeCertificatePort api;
  auto form = ohf::OutboundHandlerForm::Make(&node, ohf::testing::En(), loop, &api);
  ohf::OutboundHandlerFormView view(std::move(*form));
  Shape shape = ShapeOf(view);
  shape.visible = true;  // the view is shown with its window, not before
  std::vector<double> opens;
  size_t widgets = 0;
  for (auto _ : state) {
    auto t0 = std::chrono::steady_clock::now();
    Gtk::Window w;
    w.set_default_size(450, 900);
    Gtk::ScrolledWindow scroll;
    scroll.add(*Build(shape, without));
    w.add(scroll);
    Frame(w);
    opens.push_back(Ms(t0, std::chrono::steady_clock::now()));
    widgets = corvane::testkit::Descendants(w).size();
  }
  const double ms = Median(opens);
  state.counters["ms_per_open"] = ms;
  state.counters["widgets"] = double(widgets);
  if (!without.choices && !without.wrapping) g_shape_widgets = widgets;
  return ms;
}

void BM_PlainWidgetsInTheEditorsTree(benchmark::State& state) {
  g_shape_ms = OpenPlainTree(state, {});
  if (g_editor_ms > 0) {
    // These against the plain entries are the least any editor showing the same fields, captions,
    // helper texts and choices could reach.
    std::printf(
        "plain widgets in the editor's tree %.2f ms (%zu widgets): editor / these %.2f, "
        "these / plain entries %.2f\n",
        g_shape_ms, g_shape_widgets, g_editor_ms / g_shape_ms,
        g_plain_ms > 0 ? g_shape_ms / g_plain_ms : 0.0);
  }
}

// The same tree with its drop-downs as entries, then with its texts on one line: what the choices
// and the wrapped help texts cost of it.
void BM_PlainTreeWithoutChoices(benchmark::State& state) {
  const double ms = OpenPlainTree(state, {.choices = true});
  if (g_shape_ms > 0) {
    std::printf("  without drop-downs %.2f ms: the drop-downs %.2f ms\n", ms, g_shape_ms - ms);
  }
}

void BM_PlainTreeUnwrapped(benchmark::State& state) {
  const double ms = OpenPlainTree(state, {.wrapping = true});
  if (g_shape_ms > 0) {
    std::printf("  unwrapped %.2f ms: the wrapped texts %.2f ms\n", ms, g_shape_ms - ms);
  }
}

BENCHMARK(BM_NodeEditorOpen)->Iterations(30)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_PlainDialogOpen)->Iterations(30)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_PlainWidgetsInTheEditorsTree)->Iterations(30)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_PlainTreeWithoutChoices)->Iterations(30)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_PlainTreeUnwrapped)->Iterations(30)->Unit(benchmark::kMillisecond);

}  // namespace
