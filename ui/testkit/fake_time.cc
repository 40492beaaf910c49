// The parts of the display fixture that own the fake loop (test support by name: only tests
// link the loop on manual time).

#include "ui/runtime/fake_loop.h"
#include "ui/testkit/testkit.h"
#include "ui/widgets/style.h"

#include <gtk/gtk.h>

#include <cstdlib>
#include <string_view>

namespace corvane::testkit {

DisplayTest::DisplayTest() = default;
DisplayTest::~DisplayTest() = default;

void DisplayTest::SetUp() {
  // The arm64 build's tests run under a user-mode emulator, which runs no display.
  if (const char* e = std::getenv("KIVO_EMULATED");
      e != nullptr && *e != '\0' && std::string_view(e) != "0") {
    GTEST_SKIP() << "no display under the emulator";
  }
  if (!gtk_init_check(nullptr, nullptr)) {
    GTEST_SKIP() << "no display could be had (run under runner/testing/with_display.sh)";
  }
  Gtk::Main::init_gtkmm_internals();
  // Reveals and transitions happen at once, so a picture shows the end state.
  Gtk::Settings::get_default()->property_gtk_enable_animations() = false;
  widgets::InstallKitStyle();
  loop_ = std::make_unique<runtime::FakeLoop>();
}

void DisplayTest::TearDown() {
  windows_.clear();
  PumpToIdle();
  loop_.reset();
}

void DisplayTest::Advance(runtime::Duration d) {
  loop_->Advance(d);
  PumpToIdle();
}

}  // namespace corvane::testkit
