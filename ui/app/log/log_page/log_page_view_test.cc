// The log page on a display with a real `LogBloc` over a scripted core: the switch, the toolbar's
// two arrangements, the list's following and anchoring, compact times, names and pictures.

#include "ui/app/log/log_page/log_page_view.h"

#include "ui/app/log/scripted_log_core.h"
#include "ui/common/notices.h"
#include "ui/pref_helper/preference_store.h"
#include "ui/runtime/fake_loop.h"
#include "ui/testkit/testkit.h"

#include <atk/atk.h>

#include <regex>

namespace corvane::log_page {
namespace {

using kivo::userlogger::UserLogMessage;
using std::chrono::milliseconds;

// A route message whose time rises by a second with each `sid`, so rows come in order of time. Tag
// "7" with this selector gives a row the "Proxy" chip; the last test changes both to get "Direct".
UserLogMessage Route(uint32_t sid, std::string dst, std::string tag = "7") {
  UserLogMessage m;
  auto* r = m.mutable_route_message();
  r->set_sid(sid);
  r->set_dst(std::move(dst));
  r->set_tag(std::move(tag));
  r->set_selector_tag("代理");
  r->set_timestamp(1700000000 + sid);
  return m;
}

// Tests build a `World`, put a page or a bare list in a window, push messages with `Fill` and then
// read the widgets. Nothing reaches the list by itself: the fake loop has to run for the bloc, and
// `Lay` has to render and lay out for GTK.
class LogPageViewTest : public testkit::DisplayTest {
 protected:
  // The bloc and its stand-ins, made in the test body once the display is open.
  struct World {
    // The preferences are written before the bloc is built on them, so that `log_on` decides
    // whether the page starts with a list.
    explicit World(runtime::FakeLoop& loop, bool log_on)
        : core(loop), store(pref_helper::PreferenceStore::InMemory()), prefs(*store) {
      prefs.enableLog(log_on);
      prefs.setDismissSameRoute(false);
      bloc = std::make_unique<log::LogBloc>(loop, core, prefs, notices);
      core.Set(tm::TmStatus::connected);
    }
    // The order matters: `prefs` refers to `*store`, and the bloc is built from everything above
    // it, so it comes last and is destroyed first.
    log::testing::ScriptedCore core;
    std::unique_ptr<pref_helper::PreferenceStore> store;
    pref_helper::PrefHelperExtension prefs;
    common::RootNotices notices;
    std::unique_ptr<log::LogBloc> bloc;
  };

  // Pushes `count` routes with consecutive ids: from 101 with a count of 5 gives 101 to 105. On
  // return the rows are drawn and the adjustment's range includes them.
  void Fill(Gtk::Window& window, World& w, uint32_t from, uint32_t count) {
    for (uint32_t sid = from; sid < from + count; ++sid) {
      w.core.Push(Route(sid, "host" + std::to_string(sid) + ".example"));
    }
    loop().RunUntilIdle();
    Lay(window);
  }
  // Shows what is pending and lays the window out again, so the list's range is current. The
  // list rebuilds once a frame; the test does not wait for the display's frame clock.
  static void Lay(Gtk::Window& window) {
    // Pending GTK work runs first, since it may still change widths or widgets. Searching the
    // window for lists lets this serve both a page and a list placed straight in a window.
    testkit::PumpToIdle();
    for (Gtk::Widget* w : testkit::Descendants(window)) {
      if (auto* list = dynamic_cast<LogListView*>(w)) list->RenderNow();
    }
    testkit::Settle(window);
    testkit::PumpToIdle();
  }
  // The key of the row at the top of the view.
  static int64_t TopKey(LogListView& list) {
    // Probes a point just inside the top left corner of the rows. The key is read from the model's
    // column 0, and -1 means that no row lies there.
    Gtk::TreeModel::Path path;
    Gtk::TreeViewColumn* column = nullptr;
    int cx = 0, cy = 0;
    Gtk::TreeView& view = list.table().view();
    if (!view.get_path_at_pos(4, 1, path, column, cx, cy)) return -1;
    gint64 key = 0;
    view.get_model()->get_iter(path)->get_value(0, key);
    return key;
  }
};

TEST_F(LogPageViewTest, WithTheLogOffOnlyTheTitleAndSwitchShow) {
  World w(loop(), false);
  Gtk::Window& window = Window(1280, 720);
  LogPageView page(loop(), *w.bloc, testkit::En());
  window.add(page);
  Show(window);
  EXPECT_EQ(page.list(), nullptr);
  // The toolbar's widgets exist from the start, so the search field can be found while the log is
  // off; it is its hidden parent that keeps it unmapped.
  EXPECT_FALSE(testkit::Get(window, "log-search").get_mapped());
  testkit::Click(window, "log-switch");
  loop().RunUntilIdle();
  testkit::PumpToIdle();
  EXPECT_TRUE(w.bloc->State().enableLog);
  ASSERT_NE(page.list(), nullptr);
  EXPECT_TRUE(testkit::Get(window, "log-search").get_mapped());
  // Nothing was pushed, so the list made by the switch has to come up empty.
  EXPECT_EQ(page.list()->table().Size(), 0u);
  testkit::ExpectAllNamed(window);
}

TEST_F(LogPageViewTest, TheToolbarTakesTwoLinesBelow700) {
  World w(loop(), true);
  Gtk::Window& window = Window(1280, 720);
  LogPageView page(loop(), *w.bloc, testkit::En());
  window.add(page);
  Show(window);
  struct Case {
    int width;
    bool one_line;
  };
  // Starting from one line at 1280, the cases move the chips down at 699 and back up at 700, the
  // first width for one line, leave them at 1600, and move them down again at 599.
  for (const Case& c : {Case{699, false}, Case{700, true}, Case{1600, true}, Case{599, false}}) {
    testkit::ResizeAndSettle(window, c.width, 720);
    testkit::PumpToIdle();
    EXPECT_EQ(page.ToolbarOnOneLine(), c.one_line) << c.width;
    // The chips sit on the search field's line, or on a line below it.
    Lay(window);
    int sx = 0, sy = 0, dx = 0, dy = 0;
    testkit::Get(window, "log-search").translate_coordinates(window, 0, 0, sx, sy);
    testkit::Get(window, "log-direct").translate_coordinates(window, 0, 0, dx, dy);
    // The search field asks for a height of 40 and the lines are 8 apart, so a chip on the second
    // line starts at least 48 lower. On a shared line the two tops differ by far less than 20.
    EXPECT_EQ(dy > sy + 20, !c.one_line) << c.width;
  }
}

// A window that draws its own title bar allocates its frame too: the toolbar goes by the
// content's width, as the shell does, or a 699-wide content would get the one-line toolbar.
TEST_F(LogPageViewTest, WidthIsTheContentsInAWindowWithItsOwnTitleBar) {
  World w(loop(), true);
  Gtk::Window& window = Window(1280, 720);
  Gtk::HeaderBar bar;
  bar.set_show_close_button(true);
  window.set_titlebar(bar);
  LogPageView page(loop(), *w.bloc, testkit::En());
  window.add(page);
  Show(window);
  struct Case {
    int width;
    bool one_line;
  };
  for (const Case& c : {Case{699, false}, Case{700, true}, Case{699, false}}) {
    // Sizes the content rather than the window, whose own allocation also holds the frame and may
    // be wider than the number compared here.
    testkit::ResizeContentAndSettle(window, c.width, 720);
    testkit::PumpToIdle();
    ASSERT_EQ(page.Width(), c.width) << "beside a window of " << window.get_allocated_width();
    EXPECT_EQ(page.ToolbarOnOneLine(), c.one_line) << c.width;
  }
}

TEST_F(LogPageViewTest, SearchAndChipsReachTheBlocAndClearingGoesThroughTheDebounce) {
  World w(loop(), true);
  Gtk::Window& window = Window(1280, 720);
  LogPageView page(loop(), *w.bloc, testkit::En());
  window.add(page);
  Show(window);
  Fill(window, w, 1, 3);
  testkit::Type(window, "log-search", "host2");
  // One millisecond short of the 500 ms wait, the filter must still be empty; the next millisecond
  // applies it.
  Advance(milliseconds(499));
  EXPECT_EQ(w.bloc->State().filter.substring, "");
  Advance(milliseconds(1));
  EXPECT_EQ(w.bloc->State().filter.substring, "host2");
  // The filter is in the state by now, but the list waits for an idle turn to show it. Of host1 to
  // host3 only host2 matches, hence one row.
  page.list()->RenderNow();
  EXPECT_EQ(page.list()->table().Size(), 1u);

  // An emptied field is a change like any other and waits just as long before the filter is back
  // to its default.
  testkit::Type(window, "log-search", "");
  Advance(log::LogBloc::kSearchDebounce);
  EXPECT_TRUE(w.bloc->State().filter.isDefault());

  // The chip starts selected, so one click deselects it. Checking both the state and the button
  // covers the way to the bloc and the way back.
  testkit::Click(window, "log-proxy");
  loop().RunUntilIdle();
  testkit::PumpToIdle();
  EXPECT_FALSE(w.bloc->State().filter.isProxySelected);
  EXPECT_FALSE(testkit::Get<Gtk::ToggleButton>(window, "log-proxy").get_active());
  testkit::Click(window, "log-error-only");
  loop().RunUntilIdle();
  testkit::PumpToIdle();
  EXPECT_TRUE(w.bloc->State().filter.errorOnly);
  // The click handler puts the button back to off, so it can only be on here because the new state
  // turned it on.
  EXPECT_TRUE(testkit::Get<Gtk::ToggleButton>(window, "log-error-only").get_active());
}

TEST_F(LogPageViewTest, DisplayOptionsFollowTheBloc) {
  World w(loop(), true);
  Gtk::Window& window = Window(1280, 720);
  LogPageView page(loop(), *w.bloc, testkit::En());
  window.add(page);
  Show(window);
  testkit::Click(window, "log-display-options");
  ASSERT_NE(page.options(), nullptr);
  // The dialog is a window of its own and is laid out and searched separately from the page's.
  testkit::Settle(*page.options());
  testkit::Click(*page.options(), "log-show-realtime-usage");
  loop().RunUntilIdle();
  testkit::PumpToIdle();
  EXPECT_TRUE(w.bloc->State().showRealtimeUsage);
  EXPECT_TRUE(w.prefs.showRealtimeUsage());
  // Added straight to the bloc, not through the dialog, to show that an open dialog follows
  // changes made elsewhere.
  w.bloc->Add(log::AppPressedEvent{true});
  loop().RunUntilIdle();
  EXPECT_TRUE(testkit::Get<Gtk::Switch>(*page.options(), "log-show-app").get_active());
  testkit::ExpectAllNamed(*page.options());
}

TEST_F(LogPageViewTest, TheListFollowsTheEndAndStaysPutOnceScrolledAway) {
  World w(loop(), true);
  Gtk::Window& window = Window(1280, 720);
  LogPageView page(loop(), *w.bloc, testkit::En());
  window.add(page);
  Show(window);
  // A hundred rows are 3,600 high in a window of 720, so there is something to scroll.
  Fill(window, w, 1, 100);
  LogListView& list = *page.list();
  auto adj = list.vadjustment();
  EXPECT_TRUE(list.AtEnd());
  // The last position an adjustment can hold is its upper bound less one page, so this is the end
  // of the list; a pixel is left for rounding.
  EXPECT_NEAR(adj->get_value(), adj->get_upper() - adj->get_page_size(), 1);
  Fill(window, w, 101, 5);
  EXPECT_NEAR(adj->get_value(), adj->get_upper() - adj->get_page_size(), 1);

  // Every row is 36 high.
  Gdk::Rectangle first, second;
  Gtk::TreeViewColumn& column = *list.table().view().get_column(0);
  // Background areas of neighbouring rows touch without a gap, so the distance between two tops is
  // the full row height.
  list.table().view().get_background_area(Gtk::TreeModel::Path("0"), column, first);
  list.table().view().get_background_area(Gtk::TreeModel::Path("1"), column, second);
  EXPECT_EQ(second.get_y() - first.get_y(), LogListView::kRowHeight);

  // One row up from the end is already enough to stop the following.
  adj->set_value(adj->get_value() - LogListView::kRowHeight);
  Lay(window);
  EXPECT_FALSE(list.AtEnd());
  const double held = adj->get_value();
  Fill(window, w, 106, 5);
  // With 110 rows the ring is not full and nothing leaves the top, so the position must not change
  // at all, and the comparison is exact.
  EXPECT_EQ(adj->get_value(), held);
}

TEST_F(LogPageViewTest, AFullRingReanchorsTenNewEntriesBy360) {
  World w(loop(), true);
  Gtk::Window& window = Window(1280, 720);
  LogPageView page(loop(), *w.bloc, testkit::En());
  window.add(page);
  Show(window);
  // Fills the ring to its 1,000 entries, so that from here on each new entry pushes out the
  // oldest.
  Fill(window, w, 1, 1000);
  LogListView& list = *page.list();
  ASSERT_EQ(list.table().Size(), 1000u);
  auto adj = list.vadjustment();
  // Position 7,200 puts the row with index 200 at the top, far from both ends, so the correction
  // is not cut short by the limits of the range.
  adj->set_value(200 * LogListView::kRowHeight);
  Lay(window);
  ASSERT_FALSE(list.AtEnd());
  const double before = adj->get_value();
  const int64_t top = TopKey(list);
  Fill(window, w, 1001, 10);
  EXPECT_EQ(list.table().Size(), 1000u);
  // Ten entries left the top, 10 x 36 = 360, so the position goes from 7,200 to 6,840.
  EXPECT_EQ(before - adj->get_value(), 360);
  EXPECT_EQ(TopKey(list), top);  // the same rows in view
}

TEST_F(LogPageViewTest, BelowFourHundredTimesReadHoursAndMinutes) {
  World w(loop(), true);
  Gtk::Window& window = Window(600, 400);
  // The list stands in the window without a page, whose margins of 16 on each side would make it
  // narrower than the widths tested.
  LogListView list(loop(), testkit::En());
  auto conn = w.bloc->Listen([&](const log::LogState& s) { list.Show(s); });
  window.add(list);
  Show(window);
  Fill(window, w, 1, 3);
  const std::regex with_seconds("^\\d\\d:\\d\\d:\\d\\d$"), hours_minutes("^\\d\\d:\\d\\d$");
  ASSERT_TRUE(list.table().KeyAt(1).has_value());
  // The row is remembered by key, so the same entry is read again after each resize.
  const int64_t key = *list.table().KeyAt(1);
  EXPECT_TRUE(std::regex_match(list.table().CellsOf(key)[0].raw(), with_seconds));
  EXPECT_FALSE(list.Compact());

  struct Case {
    int width;
    bool compact;
  };
  // 400 itself is not compact. The widths cross the limit in both directions, so times must also
  // regain their seconds.
  for (const Case& c : {Case{399, true}, Case{400, false}, Case{300, true}}) {
    testkit::ResizeAndSettle(window, c.width, 400);
    Lay(window);
    EXPECT_EQ(list.Compact(), c.compact) << c.width;
    EXPECT_TRUE(std::regex_match(list.table().CellsOf(key)[0].raw(),
                                 c.compact ? hours_minutes : with_seconds))
        << c.width;
  }
  // The listener holds `list` by reference and the bloc, declared earlier, outlives it, so the
  // connection ends before the list is destroyed.
  conn.disconnect();
}

TEST_F(LogPageViewTest, NamesAndPictures) {
  World w(loop(), true);
  w.bloc->Add(log::SessionOngoingPressedEvent{true});
  w.bloc->Add(log::RealtimeUsagePressedEvent{true});
  Gtk::Window& window = Window(1280, 720);
  LogPageView page(loop(), *w.bloc, testkit::En());
  window.add(page);
  Show(window);
  Fill(window, w, 1, 20);
  UserLogMessage direct = Route(21, "direct.example", "direct");
  // Route() sets a selector tag on every message; it is emptied here for the row that has to read
  // "Direct".
  direct.mutable_route_message()->set_selector_tag("");
  w.core.Push(direct);
  UserLogMessage reject;
  reject.mutable_reject_message()->set_dst("ads.example");
  reject.mutable_reject_message()->set_reason("blocked");
  w.core.Push(reject);
  // Usage for session 20 belongs to a row already shown and adds none, so the refusal pushed
  // before it is still the last row below.
  UserLogMessage usage;
  usage.mutable_session_usage()->set_sid(20);
  usage.mutable_session_usage()->set_up(1200);
  usage.mutable_session_usage()->set_down(34000);
  w.core.Push(usage);
  loop().RunUntilIdle();
  Lay(window);
  testkit::ExpectAllNamed(window);

  // Screen readers and scenarios read the rows through the table interface of the list.
  AtkObject* table = gtk_widget_get_accessible(GTK_WIDGET(page.list()->table().view().gobj()));
  ASSERT_TRUE(ATK_IS_TABLE(table));
  const int rows = atk_table_get_n_rows(ATK_TABLE(table));
  ASSERT_EQ(rows, static_cast<int>(page.list()->table().Size()));
  auto cell = [&](int row, int column) {
    AtkObject* c = atk_table_ref_at(ATK_TABLE(table), row, column);
    // A missing cell or name reads as an empty string, so the test fails on a comparison instead
    // of crashing. The cell comes with a reference of its own, which is released once the name is
    // copied.
    std::string name = c != nullptr && atk_object_get_name(c) ? atk_object_get_name(c) : "";
    if (c != nullptr) g_object_unref(c);
    return name;
  };
  // Column 3 is the destination and column 1 the chip. Counted from the end, the rows are the
  // refusal, the direct route, and session 20, the last one from `Fill`.
  EXPECT_EQ(cell(rows - 1, 3), "ads.example");
  EXPECT_EQ(cell(rows - 1, 1), "Reject");
  EXPECT_EQ(cell(rows - 2, 3), "direct.example");
  EXPECT_EQ(cell(rows - 2, 1), "Direct");
  EXPECT_EQ(cell(rows - 3, 1), "Proxy");
  ScreenshotsAtWidths(window, "log");
}

}  // namespace
}  // namespace corvane::log_page
