/*
 * Drives the editor view in a real window with keys, clicks and buffer changes and checks the
 * text, cursor, messages and gutter that result; the last test saves and loads a file without a
 * display. EditorRig holds the cubit with a fake clipboard, records the documents it reports and
 * passes its messages to the relay. The view is a local of each display test, made after the rig
 * and taken out of the window before it is destroyed. The pause before validation is reached with
 * Advance, not by sleeping.
 */
#include "ui/spectre_json/json_editor_view.h"
#include "ui/spectre_json/json_file_page_view.h"

#include "ui/runtime/fake_loop.h"
#include "ui/testkit/fake_ports.h"
#include "ui/testkit/testkit.h"

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

namespace corvane::spectre_json {
namespace {

using std::chrono::milliseconds;

// A key-down and its release, as the display sends them to the text field.
void Key(Gtk::TextView& view, guint keyval, GdkModifierType state = GdkModifierType(0),
         guint release_keyval = 0) {
  // The release is sent as well, because the view remembers which key is down and would take the
  // next press of the same key as a repeat.
  for (GdkEventType type : {GDK_KEY_PRESS, GDK_KEY_RELEASE}) {
    GdkEvent* e = gdk_event_new(type);
    e->key.window = GDK_WINDOW(g_object_ref(view.get_window(Gtk::TEXT_WINDOW_TEXT)->gobj()));
    e->key.send_event = TRUE;
    // A release can carry another key value than its press when Shift goes up first; the hardware
    // code below stays that of the press, which is what ties the two together.
    e->key.keyval = type == GDK_KEY_RELEASE && release_keyval != 0 ? release_keyval : keyval;
    e->key.hardware_keycode = static_cast<guint16>(keyval & 0xff);
    e->key.state = state;
    e->key.time = GDK_CURRENT_TIME;
    gdk_event_set_device(
        e,
        gdk_seat_get_keyboard(gdk_display_get_default_seat(gdk_window_get_display(e->key.window))));
    gtk_widget_event(GTK_WIDGET(view.gobj()), e);
    gdk_event_free(e);
  }
  testkit::PumpToIdle();
}

struct EditorRig {
  EditorRig(runtime::Loop& loop, const std::string& text, ViewType type = ViewType::dual)
      : editor(
            loop, clipboard, std::make_shared<json::Value>(*json::DecodeObject(text)),
            "config.json", type, json_tree::ExpansionMode::none,
            [this](json::Root r) { reported.push_back(json::CompactJson(*r)); },
            [this](const std::string& m, json_tree::SnackTone t) { relay.Show(m, t); }) {}

  // These members come before the cubit, which is built with the clipboard and with callbacks that
  // use the relay and the list, so they are destroyed after it.
  testkit::FakeClipboard clipboard;
  SnackRelay relay;
  std::vector<std::string> reported;
  JsonEditorCubit editor;
};

std::string Text(Gtk::TextView& v) { return v.get_buffer()->get_text(true); }
int Cursor(Gtk::TextView& v) { return v.get_buffer()->get_insert()->get_iter().get_offset(); }

class JsonEditorViewTest : public testkit::DisplayTest {};

TEST_F(JsonEditorViewTest, TypingValidatesOnceAfterTheLastKey) {
  EditorRig rig(loop(), R"({"a":1})");
  Gtk::Window& window = Window(800, 600);
  JsonEditorView view(rig.editor, loop(), rig.relay);
  window.add(view);
  Show(window);
  testkit::Click(view, "json-page-raw");
  auto buffer = view.text_view().get_buffer();
  // The document is shown formatted over three lines, so offset 10 comes after the brace, the line
  // feed, two spaces and the six characters of the member.
  buffer->place_cursor(buffer->get_iter_at_offset(10));  // after the 1
  // Each insertion starts the wait again: 1800 ms pass in all, but never more than 600 since the
  // last key, so nothing is reported yet. The 150 ms after the loop make 750, and one report
  // follows with all three digits.
  for (const char* key : {"2", "3", "4"}) {
    buffer->insert_at_cursor(key);
    Advance(milliseconds(600));
  }
  EXPECT_TRUE(rig.reported.empty());
  Advance(milliseconds(150));
  EXPECT_EQ(rig.reported, (std::vector<std::string>{R"({"a":1234})"}));
  EXPECT_EQ(Cursor(view.text_view()), 13) << "validation leaves the cursor where it was";
  Advance(std::chrono::seconds(3));
  EXPECT_EQ(rig.reported.size(), 1u);
  window.remove();
}

TEST_F(JsonEditorViewTest, TypingAidsOnTheRawPage) {
  EditorRig rig(loop(), R"({"a":1})", ViewType::raw);
  Gtk::Window& window = Window(800, 600);
  JsonEditorView view(rig.editor, loop(), rig.relay);
  window.add(view);
  Show(window);
  Gtk::TextView& text = view.text_view();
  auto buffer = text.get_buffer();
  buffer->set_text("");
  // The brace brings its closing partner and leaves the cursor between the two, so the quote that
  // follows lands inside, with the cursor at offset 2.
  Key(text, GDK_KEY_braceleft);
  // Shift let go before the key: the release reads as an apostrophe.
  Key(text, GDK_KEY_quotedbl, GDK_SHIFT_MASK, GDK_KEY_apostrophe);
  EXPECT_EQ(Text(text), "{\"\"}");
  EXPECT_EQ(Cursor(text), 2);
  Key(text, GDK_KEY_a);  // not an aid's key: the field types it
  EXPECT_EQ(Text(text), "{\"a\"}");
  Key(text, GDK_KEY_quotedbl);
  EXPECT_EQ(Cursor(text), 4) << "the closing mark is stepped over";
  Key(text, GDK_KEY_braceright);
  EXPECT_EQ(Text(text), "{\"a\"}");
  EXPECT_EQ(Cursor(text), 5);

  // Enter with a range selected: the line feed goes in at the selection's base, the selection
  // stays in the text.
  buffer->set_text("{\"k\": 1}");
  // Selected from offset 1 (the base) to 7 (where the cursor is).
  buffer->select_range(buffer->get_iter_at_offset(7), buffer->get_iter_at_offset(1));
  Key(text, GDK_KEY_Return);
  // The line feed and two spaces of indent go in at offset 1, so the cursor ends at 1 + 3 = 4 and
  // the selected text is kept.
  EXPECT_EQ(Text(text), "{\n  \"k\": 1}");
  EXPECT_EQ(Cursor(text), 4);
  EXPECT_FALSE(buffer->get_has_selection());

  // Characters before the cursor that are not ASCII: offsets are characters, not bytes.
  buffer->set_text("{\"ключ\": ");
  // The text is 9 characters but 13 bytes, as each Cyrillic letter takes two. The cursor between
  // the new brackets is at 10; a byte count would have put it at 14.
  buffer->place_cursor(buffer->end());
  Key(text, GDK_KEY_bracketleft);
  EXPECT_EQ(Text(text), "{\"ключ\": []");
  EXPECT_EQ(Cursor(text), 10);
  window.remove();
}

TEST_F(JsonEditorViewTest, InvalidTextShowsTheErrorAndFormatBringsBackTheDocument) {
  EditorRig rig(loop(), R"({"a":1})");
  Gtk::Window& window = Window(800, 600);
  JsonEditorView view(rig.editor, loop(), rig.relay);
  window.add(view);
  Show(window);
  testkit::Click(view, "json-page-raw");
  testkit::Type(view, "json-raw-text", "{\"a\": ");
  Advance(JsonEditorCubit::kDebounce);
  auto& error = testkit::Get<Gtk::Label>(view, "json-error");
  EXPECT_TRUE(error.is_visible());
  EXPECT_EQ(error.get_text().substr(0, 14), "Invalid JSON: ");
  testkit::Click(view, "json-validate");
  EXPECT_FALSE(view.messages().Showing());
  // The typed text cannot be parsed, so Format falls back to the last valid document, {"a":1}, and
  // the error goes with it.
  testkit::Click(view, "json-format");
  EXPECT_EQ(Text(view.text_view()), "{\n  \"a\": 1\n}");
  EXPECT_FALSE(error.is_visible());
  testkit::Click(view, "json-validate");
  EXPECT_EQ(view.messages().Text(), "JSON is valid!");
  Advance(std::chrono::seconds(2));
  EXPECT_FALSE(view.messages().Showing());
  window.remove();
}

TEST_F(JsonEditorViewTest, GutterCountsTheLinesAndFollowsTheScroll) {
  // All 200 members come on one line; formatted, each gets its own and the braces add two, hence
  // the 202 checked at the end.
  std::string doc = "{";
  for (int i = 0; i < 200; ++i)
    doc += (i ? "," : "") + std::string("\"k") + std::to_string(i) + "\":" + std::to_string(i);
  doc += "}";
  EditorRig rig(loop(), doc, ViewType::raw);
  Gtk::Window& window = Window(800, 500);
  JsonEditorView view(rig.editor, loop(), rig.relay);
  window.add(view);
  Show(window);
  testkit::Settle(window);
  auto numbers = view.VisibleLineNumbers();
  ASSERT_GT(numbers.size(), 3u);
  EXPECT_EQ(numbers[0].first, 1);
  EXPECT_EQ(numbers[1].first, 2);
  const int line = numbers[1].second - numbers[0].second;
  EXPECT_GT(line, 0);
  auto* text_scroll = dynamic_cast<Gtk::ScrolledWindow*>(view.text_view().get_parent());
  ASSERT_NE(text_scroll, nullptr);
  auto adj = text_scroll->get_vadjustment();
  adj->set_value(adj->get_upper() / 2);
  testkit::PumpToIdle();
  // The numbers follow the text: the line at the top of the view is numbered, at the top.
  numbers = view.VisibleLineNumbers();
  ASSERT_FALSE(numbers.empty());
  EXPECT_NEAR(numbers[0].first, 1 + adj->get_value() / line, 2);
  // The first line may be partly scrolled away, so its top lies at 0 or above it, but by less than
  // one line height.
  EXPECT_LE(numbers[0].second, 0);
  EXPECT_GT(numbers[0].second, -line);
  // For consecutive numbers, a first of 90 and a last of 110 means 21 entries; a gap would make
  // the count smaller.
  EXPECT_EQ(numbers.back().first - numbers.front().first + 1, static_cast<int>(numbers.size()));
  EXPECT_LE(numbers.back().first, 202);
  window.remove();
}

TEST_F(JsonEditorViewTest, PagesAndPictures) {
  EditorRig rig(loop(),
                R"({"log":{"level":"info","output":null},"inbounds":[{"type":"vless",)"
                R"("port":443,"tls":true,"ratio":1.0}],"dns":{"servers":["1.1.1.1"]},)"
                R"("name":"a server with a rather long name to see it cut off at the end"})");
  Gtk::Window& window = Window(1280, 720);
  JsonEditorView view(rig.editor, loop(), rig.relay);
  window.add(view);
  Show(window);
  rig.editor.Tree().Toggle({std::string("log")});
  rig.editor.Tree().Toggle({std::string("inbounds")});
  rig.editor.Tree().Toggle({std::string("inbounds"), int64_t{0}});
  testkit::PumpToIdle();
  testkit::ExpectAllNamed(window);
  ScreenshotsAtWidths(window, "json-editor-tree");
  // The add form of an object, and the value editor, over their rows.
  rig.editor.Tree().StartAddingItem({std::string("log")});
  testkit::ResizeAndSettle(window, 1280, 720);
  testkit::ExpectAllNamed(window);
  testkit::Screenshot(window, "json-editor-adding");
  rig.editor.Tree().StartEditing({std::string("name")});
  testkit::Settle(window);
  testkit::Screenshot(window, "json-editor-editing");
  rig.editor.Tree().FinishEditing({std::string("name")}, "short");
  testkit::Click(view, "json-page-raw");
  Advance(milliseconds(400));
  testkit::ExpectAllNamed(window);
  ScreenshotsAtWidths(window, "json-editor-raw");
  testkit::Click(view, "json-collapse");
  // The tooltip names what the next press does, so it reads Expand once the panel is collapsed;
  // the second click opens it again.
  EXPECT_EQ(testkit::Get<Gtk::Button>(view, "json-collapse").get_tooltip_text(), "Expand");
  testkit::Click(view, "json-collapse");
  testkit::Click(view, "json-copy");
  EXPECT_EQ(rig.clipboard.text, JsonEditorCubit::FormatJsonText(*rig.editor.State().current));
  EXPECT_EQ(view.messages().Text(), "JSON copied to clipboard");
  window.remove();
}

TEST_F(JsonEditorViewTest, AHeldKeyTypesAsUsual) {
  EditorRig rig(loop(), "{}", ViewType::raw);
  Gtk::Window& window = Window(600, 400);
  JsonEditorView view(rig.editor, loop(), rig.relay);
  window.add(view);
  Show(window);
  Gtk::TextView& text = view.text_view();
  text.get_buffer()->set_text("");
  // The event goes to OnKey by hand, so GTK never sees it. Two presses with no release between
  // them are what a held key sends.
  GdkEventKey press{};
  press.type = GDK_KEY_PRESS;
  press.keyval = GDK_KEY_bracketleft;
  press.hardware_keycode = 34;
  EXPECT_TRUE(view.OnKey(&press));
  EXPECT_FALSE(view.OnKey(&press)) << "the repeat of a held key is not the aid's";
  EXPECT_EQ(Text(text), "[]");
  window.remove();
}

TEST_F(JsonEditorViewTest, ATapOutsideTheTextTakesTheFocusAway) {
  EditorRig rig(loop(), R"({"a":1})", ViewType::raw);
  Gtk::Window& window = Window(600, 400);
  JsonEditorView view(rig.editor, loop(), rig.relay);
  window.add(view);
  Show(window);
  view.text_view().grab_focus();
  auto& panel = testkit::Get(view, "json-editor-panel");
  int x = 0, y = 0;
  view.text_view().translate_coordinates(panel, 60, 10, x, y);
  testkit::PressAt(panel, 1, x, y);
  EXPECT_TRUE(view.text_view().is_focus()) << "a tap inside keeps it";
  // A press on the panel's header, beside every control.
  testkit::PressAt(panel, 1, 200, 10);
  EXPECT_FALSE(view.text_view().is_focus());
  window.remove();
}

TEST(JsonFile, SavedWholeWithItsModeAndReadBack) {
  // The process id in the name keeps runs at the same time out of each other's files.
  const auto dir =
      std::filesystem::temp_directory_path() / ("json-file-" + std::to_string(::getpid()));
  std::filesystem::create_directories(dir);
  const std::string path = (dir / "config.json").string();
  std::ofstream(path) << "{\"a\": 1}";
  ::chmod(path.c_str(), 0640);
  auto doc = LoadJsonFile(path);
  ASSERT_TRUE(doc.has_value());
  ASSERT_TRUE(SaveJsonFile(path, "{\n  \"a\": 2\n}").has_value());
  struct stat st {};
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  // 0640 differs from the 0600 a new file would be given, so this shows that the mode was taken
  // over from the old file.
  EXPECT_EQ(st.st_mode & 0777, 0640u);
  EXPECT_FALSE(std::filesystem::exists(path + ".saving"));
  EXPECT_EQ(json::CompactJson(*LoadJsonFile(path)), R"({"a":2})");

  // Well-formed JSON, yet refused, because the loader accepts only an object on top.
  std::ofstream(path) << "[1]";
  auto refused = LoadJsonFile(path);
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error(), "Invalid JSON: the top-level value is not an object");
  EXPECT_FALSE(LoadJsonFile((dir / "missing.json").string()).has_value());
  EXPECT_FALSE(SaveJsonFile((dir / "no" / "such.json").string(), "{}").has_value());
  std::filesystem::remove_all(dir);
}

}  // namespace
}  // namespace corvane::spectre_json
