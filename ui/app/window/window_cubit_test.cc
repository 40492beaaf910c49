#include "ui/app/window/window_cubit.h"

#include "ui/pref_helper/preference_store.h"
#include "ui/runtime/fake_loop.h"
#include "ui/testkit/fake_ports.h"

#include <gtest/gtest.h>

namespace corvane::window {
namespace {

using namespace std::chrono_literals;
using ports::Rect;

struct GeometryTest : ::testing::Test {
  runtime::FakeLoop loop;
  std::unique_ptr<pref_helper::PreferenceStore> store = pref_helper::PreferenceStore::InMemory();
  pref_helper::PrefHelperExtension prefs{*store};
  testkit::FakeWindow window;
  WindowGeometry geometry{loop, prefs, window};
};

TEST_F(GeometryTest, NothingStoredCentresAt800By600) {
  geometry.Apply();
  EXPECT_EQ(window.bounds, (Rect{560, 240, 800, 600}));
  EXPECT_EQ(window.centred, 1);
}

TEST_F(GeometryTest, OnlyOneCoordinateStoredStillCentres) {
  prefs.setWindowX(100);
  prefs.setWindowWidth(1000);
  prefs.setWindowHeight(700);
  geometry.Apply();
  EXPECT_EQ(window.centred, 1);
  EXPECT_EQ(window.bounds.width, 1000);
  EXPECT_EQ(window.bounds.height, 700);
}

TEST_F(GeometryTest, StoredPlaceIsRestored) {
  prefs.setWindowX(30);
  prefs.setWindowY(40);
  prefs.setWindowWidth(900);
  prefs.setWindowHeight(650);
  geometry.Apply();
  EXPECT_EQ(window.bounds, (Rect{30, 40, 900, 650}));
  EXPECT_EQ(window.centred, 0);
}

TEST_F(GeometryTest, UnusableStoredSizeReadsAsTheDefault) {
  for (double bad : {0.0, -5.0, 1e300}) {
    prefs.setWindowWidth(bad);
    geometry.Apply();
    EXPECT_EQ(window.bounds.width, 800) << bad;
    EXPECT_EQ(window.bounds.height, 600) << bad;
  }
}

TEST_F(GeometryTest, WrittenHalfASecondAfterTheLastEvent) {
  geometry.Apply();
  window.Move(10, 20);
  geometry.OnConfigure();
  loop.Advance(300ms);
  window.Move(11, 21);
  geometry.OnConfigure();  // restarts the wait
  loop.Advance(499ms);
  EXPECT_FALSE(prefs.windowX().has_value());
  loop.Advance(1ms);
  EXPECT_EQ(prefs.windowX(), 11);
  EXPECT_EQ(prefs.windowY(), 21);
  EXPECT_FALSE(geometry.Pending());
}

TEST_F(GeometryTest, ExitWritesWhatIsPending) {
  geometry.Apply();
  window.Resize(1234, 777);
  geometry.OnConfigure();
  geometry.Flush();
  EXPECT_EQ(prefs.windowWidth(), 1234);
  EXPECT_EQ(prefs.windowHeight(), 777);
  EXPECT_FALSE(geometry.Pending());
  loop.Advance(1s);  // the cancelled timer writes nothing more
}

TEST(ClampOntoMonitors, OffEveryMonitorMovesOntoTheNearest) {
  const std::vector<Rect> two = {{0, 0, 1920, 1080}, {1920, 0, 1280, 1024}};
  struct Case {
    Rect in;
    Rect out;
  };
  const Case cases[] = {
      {{100, 100, 800, 600}, {100, 100, 800, 600}},    // on the first
      {{1800, 50, 800, 600}, {1800, 50, 800, 600}},    // across both: left alone
      {{5000, 100, 800, 600}, {2400, 100, 800, 600}},  // right of the second
      {{-3000, -3000, 800, 600}, {0, 0, 800, 600}},    // far above and left of the first
      {{100, 2000, 800, 600}, {100, 480, 800, 600}},   // below the first
      {{4000, 0, 2000, 2000}, {1920, 0, 2000, 2000}},  // larger than its monitor: corner inside
  };
  for (const Case& c : cases) {
    EXPECT_EQ(ClampOntoMonitors(c.in, two), c.out) << c.in.x << "," << c.in.y;
  }
  EXPECT_EQ(ClampOntoMonitors({5000, 5000, 10, 10}, {}), (Rect{5000, 5000, 10, 10}));
}

TEST_F(GeometryTest, AStoredPlaceOffScreenIsClampedAtStart) {
  prefs.setWindowX(-5000);
  prefs.setWindowY(200);
  geometry.Apply();
  EXPECT_EQ(window.bounds, (Rect{0, 200, 800, 600}));
}

}  // namespace
}  // namespace corvane::window
