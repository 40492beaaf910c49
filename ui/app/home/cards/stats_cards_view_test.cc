// The statistics cards on a display over a notifier fed by a scripted core: the number and chart
// views, the tap below and from 600, and pictures of both views.

#include "ui/app/home/cards/stats_cards_view.h"

#include "ui/app/home/scripted_stats_core.h"
#include "ui/runtime/fake_loop.h"
#include "ui/testkit/testkit.h"

namespace corvane::cards {
namespace {

using home::StatCard;
using kivo::grpcservice::StatsResponse;

// Builds a message with a single entry over an interval of 1 second, so the up and down figures
// can be read directly as bytes per second.
StatsResponse Sample(uint64_t up, uint64_t down, uint64_t memory, int connections) {
  StatsResponse r;
  r.set_memory(memory);
  r.set_connections(connections);
  auto* s = r.add_stats();
  s->set_id("7");
  s->set_up(up);
  s->set_down(down);
  s->set_interval(1.0f);
  return r;
}

class StatsCardsViewTest : public testkit::DisplayTest {
 protected:
  // Pushes the samples one at a time and lets the loop handle each before the next. It needs an
  // open link, so the core must have been set to connected and the loop run first. Upload grows by
  // 1000 a step, download cycles from 50000 to 350000, and connections stay between 10 and 20. The
  // count restarts at 1 on each call.
  void Feed(home::testing::ScriptedStatsCore& core, int samples) {
    for (int i = 1; i <= samples; ++i) {
      home::testing::Stream::Push(
          *core.links.back(),
          Sample(1000 * i, 50000 * (i % 7 + 1), 40000000 + 100000 * i, 10 + (i * 3) % 11));
      loop().RunUntilIdle();
    }
    testkit::PumpToIdle();
  }
};

// The core is never set to connected here, so the notifier has no samples.
TEST_F(StatsCardsViewTest, DashesAndNoDataBeforeTheFirstSample) {
  home::testing::ScriptedStatsCore core;
  home::RealtimeSpeedNotifier stats(loop(), core);
  common::MyLayout layout;
  layout.setFields(1280, 720);
  Gtk::Window& window = Window(1280, 400);
  StatsGridView grid(loop(), stats, testkit::En(), layout);
  window.add(grid);
  Show(window);
  for (StatCard c :
       {StatCard::upload, StatCard::download, StatCard::memory, StatCard::connections}) {
    EXPECT_EQ(grid.card(c).ValueText(), "--");
  }
  testkit::Click(window, "stats-card-upload");
  EXPECT_TRUE(grid.card(StatCard::upload).ShowingChart());
  // The chart sits in the chart box, and that box in the stack, hence the two steps up.
  auto& stack =
      dynamic_cast<Gtk::Stack&>(*grid.card(StatCard::upload).chart().get_parent()->get_parent());
  EXPECT_EQ(stack.get_visible_child_name(), "empty");
  testkit::ExpectAllNamed(window);
}

// The window itself keeps its size throughout; only the layout's width decides what a tap does.
TEST_F(StatsCardsViewTest, BelowSixHundredATapOpensTheSheetFromSixHundredItFlips) {
  home::testing::ScriptedStatsCore core;
  home::RealtimeSpeedNotifier stats(loop(), core);
  core.Set(home::testing::QuarlStatus::connected);
  loop().RunUntilIdle();
  common::MyLayout layout;
  Gtk::Window& window = Window(599, 400);
  StatsGridView grid(loop(), stats, testkit::En(), layout);
  window.add(grid);
  Show(window);
  Feed(core, 5);
  // The fifth sample carries 1000 * 5 bytes over one second.
  EXPECT_EQ(grid.card(StatCard::upload).ValueText(), "5 KB/s");

  struct Case {
    std::optional<double> width;
    StatCard card;
    const char* name;
    bool sheet;
  };
  // The order matters: the layout keeps its last width, so the row without one has to come first,
  // while nothing has been measured.
  const std::vector<Case> cases = {
      {std::nullopt, StatCard::download, "stats-card-download", true},  // not measured yet
      {599, StatCard::upload, "stats-card-upload", true},
      {599, StatCard::connections, "stats-card-connections", true},
      {599, StatCard::memory, "stats-card-memory", false},  // no expanded memory chart
      {600, StatCard::upload, "stats-card-upload", false},
  };
  for (const Case& c : cases) {
    if (c.width) layout.setFields(*c.width, 400);
    StatCardView& card = grid.card(c.card);
    // Cards keep their face between rows, so the check compares with the face before the click
    // rather than with a fixed value.
    const bool before = card.ShowingChart();
    testkit::Click(window, c.name);
    EXPECT_EQ(card.Sheet() != nullptr, c.sheet);
    EXPECT_EQ(card.ShowingChart(), c.sheet ? before : !before);
    if (card.Sheet()) {
      testkit::Settle(*card.Sheet());
      testkit::ExpectAllNamed(*card.Sheet());
      // Closing only schedules the sheet's removal, so the loop must be pumped before Sheet() is
      // null again. The upload card depends on it, as it is tapped once more in the last row.
      card.Sheet()->response(Gtk::RESPONSE_DELETE_EVENT);
      testkit::PumpToIdle();
    }
  }
}

TEST_F(StatsCardsViewTest, ChartsGainPointsAndClearOnDisconnect) {
  home::testing::ScriptedStatsCore core;
  home::RealtimeSpeedNotifier stats(loop(), core);
  core.Set(home::testing::QuarlStatus::connected);
  loop().RunUntilIdle();
  common::MyLayout layout;
  layout.setFields(1280, 720);
  Gtk::Window& window = Window(1280, 400);
  StatsGridView grid(loop(), stats, testkit::En(), layout);
  window.add(grid);
  Show(window);
  Feed(core, 30);
  ScreenshotsAtWidths(window, "stats-numbers", 260);
  for (const char* name : {"stats-card-upload", "stats-card-download", "stats-card-memory",
                           "stats-card-connections"}) {
    testkit::Click(window, name);
  }
  // The small chart receives the model while the number is showing too, so these points were there
  // before the click.
  EXPECT_EQ(grid.card(StatCard::upload).chart().Points(), 30u);
  EXPECT_EQ(grid.card(StatCard::memory).chart().Points(), 15u);  // thinned in pairs
  Feed(core, 1);
  // An odd sample still gets a point of its own in the thinned memory chart: 31 samples make 15
  // pairs and one left over, 16 in all.
  EXPECT_EQ(grid.card(StatCard::upload).chart().Points(), 31u);
  // What an assistive tool reads of a chart: the points it draws.
  EXPECT_EQ(grid.card(StatCard::upload).chart().get_accessible()->get_description(), "31");
  EXPECT_EQ(grid.card(StatCard::memory).chart().get_accessible()->get_description(), "16");
  ScreenshotsAtWidths(window, "stats-charts", 260);

  // The cards stay turned to their charts; it is the models that go back to the placeholder and no
  // points.
  core.Set(home::testing::QuarlStatus::disconnected);
  testkit::PumpToIdle();
  for (StatCard c :
       {StatCard::upload, StatCard::download, StatCard::memory, StatCard::connections}) {
    EXPECT_EQ(grid.card(c).ValueText(), "--");
    EXPECT_EQ(grid.card(c).chart().Points(), 0u);
    EXPECT_EQ(grid.card(c).chart().get_accessible()->get_description(), "0");
  }
}

// Takes both kinds of expanded chart, one with plain counts on the left axis and one with byte
// sizes.
TEST_F(StatsCardsViewTest, TheExpandedSheetPicture) {
  home::testing::ScriptedStatsCore core;
  home::RealtimeSpeedNotifier stats(loop(), core);
  core.Set(home::testing::QuarlStatus::connected);
  loop().RunUntilIdle();
  common::MyLayout layout;
  layout.setFields(599, 720);
  Gtk::Window& window = Window(599, 400);
  StatsGridView grid(loop(), stats, testkit::En(), layout);
  window.add(grid);
  Show(window);
  // Forty samples take the download through its full cycle, so its peak of 350000 is in the
  // series, about 342 times 1024.
  Feed(core, 40);
  testkit::Click(window, "stats-card-connections");
  Gtk::Dialog* sheet = grid.card(StatCard::connections).Sheet();
  ASSERT_NE(sheet, nullptr);
  testkit::Settle(*sheet);
  testkit::Screenshot(*sheet, "stats-sheet-connections");
  // The sheet is modal, so it is closed and removed before the next card is tapped.
  sheet->response(Gtk::RESPONSE_DELETE_EVENT);
  testkit::PumpToIdle();

  // A speed's top label ("342KB") does not fit the 22 pixels kept at 7 points: the space widens
  // instead of the label being cut at the window's edge.
  testkit::Click(window, "stats-card-download");
  Gtk::Dialog* speed = grid.card(StatCard::download).Sheet();
  ASSERT_NE(speed, nullptr);
  testkit::Settle(*speed);
  testkit::Screenshot(*speed, "stats-sheet-download");
  // The reserve starts at 22 and is only recomputed while drawing, so the sheet has to have been
  // drawn before this is read.
  EXPECT_GT(grid.card(StatCard::download).SheetChart()->LeftReserve(), 22);
  speed->response(Gtk::RESPONSE_DELETE_EVENT);
  testkit::PumpToIdle();
}

}  // namespace
}  // namespace corvane::cards
