// Opening the node editor on the largest node of the decode corpus, to its first frame, beside
// opening a plain Gtk::Dialog with as many entries, in the same run and window size. Prints wall
// times per open and the ratio editor / plain.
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

double g_editor_ms = 0, g_plain_ms = 0, g_build_ms = 0;
// The widgets each window holds: the editor's labels, helper texts, switches and drop-downs
// beside its entries are what the plain window does not draw.
size_t g_editor_widgets = 0, g_plain_widgets = 0;

void BM_NodeEditorOpen(benchmark::State& state) {
  static Display display;
  runtime::FakeLoop loop;
  static const kivo::outbound::OutboundHandlerConfig node = LargestCorpusNode();
  ohf::testing::FakeCertificatePort api;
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
    g_build_ms += std::chrono::duration<double, std::milli>(t1 - t0).count();
    g_editor_ms +=
        std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count();
    g_editor_widgets = corvane::testkit::Descendants(w).size();
  }
  g_editor_ms /= double(state.iterations());
  state.counters["ms_per_open"] = g_editor_ms;
  state.counters["ms_to_build"] = g_build_ms / double(state.iterations());
  state.counters["widgets"] = double(g_editor_widgets);
}

void BM_PlainDialogOpen(benchmark::State& state) {
  static Display display;
  runtime::FakeLoop loop;
  static const kivo::outbound::OutboundHandlerConfig node = LargestCorpusNode();
  auto form = ohf::OutboundHandlerForm::Make(&node, ohf::testing::En(), loop, nullptr);
  const int entries = CountTexts((*form)->Build());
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
    g_plain_ms +=
        std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count();
    g_plain_widgets = corvane::testkit::Descendants(w).size();
  }
  g_plain_ms /= double(state.iterations());
  state.counters["ms_per_open"] = g_plain_ms;
  state.counters["entries"] = entries;
  state.counters["widgets"] = double(g_plain_widgets);
  if (g_editor_ms > 0) {
    std::printf("node editor %.2f ms (%zu widgets), plain window with %d entries %.2f ms "
                "(%zu widgets), ratio %.2f\n",
                g_editor_ms, g_editor_widgets, entries, g_plain_ms, g_plain_widgets,
                g_editor_ms / g_plain_ms);
  }
}

BENCHMARK(BM_NodeEditorOpen)->Iterations(30)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_PlainDialogOpen)->Iterations(30)->Unit(benchmark::kMillisecond);

}  // namespace
