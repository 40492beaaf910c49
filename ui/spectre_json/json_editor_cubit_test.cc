/*
 * Drives the editor through a fake loop and a fake clipboard, so pauses are stepped by hand and no
 * window is needed. The fixture records the documents the editor reports, as compact JSON, and the
 * snacks it shows; the tests act on the editor or its tree and compare state, text, tree and
 * records. The last test makes 500 random steps in the tree and checks after each one that text
 * and tree still agree.
 */
#include "ui/spectre_json/json_editor_cubit.h"

#include "ui/app/server/json/json_path.h"
#include "ui/runtime/fake_loop.h"
#include "ui/testkit/fake_ports.h"

#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

namespace corvane::spectre_json {
namespace {

using json_tree::ExpansionMode;
using json_tree::SnackTone;
using std::chrono::milliseconds;

// After a failed expectation it still returns an empty object, so the fixture can be built and the
// test goes on to its own checks.
json::Root Parse(const std::string& text) {
  auto v = json::DecodeObject(text);
  EXPECT_TRUE(v.has_value()) << text;
  return std::make_shared<json::Value>(v ? *v : json::Value::object());
}

// Member order matters: loop, clipboard and owner are passed to the editor's constructor, and the
// two records are written by its callbacks, so all of them come before editor and are destroyed
// after it.
class EditorFixture {
 public:
  explicit EditorFixture(const std::string& text, ExpansionMode mode = ExpansionMode::none)
      : owner(Parse(text)),
        editor(
            loop, clipboard, owner, "config.json", ViewType::dual, mode,
            [this](json::Root r) { reported.push_back(json::CompactJson(*r)); },
            [this](const std::string& m, SnackTone t) {
              snacks.push_back({m, t});
            }) {}

  std::string Current() const { return json::CompactJson(*editor.State().current); }
  std::string LastSnack() const { return snacks.empty() ? "" : snacks.back().first; }

  runtime::FakeLoop loop;
  testkit::FakeClipboard clipboard;
  json::Root owner;
  std::vector<std::string> reported;
  std::vector<std::pair<std::string, SnackTone>> snacks;
  JsonEditorCubit editor;
};

TEST(JsonEditor, StartsFromTheOwnersDocumentFormatted) {
  EditorFixture f(R"({"a":{"b":[1,2]},"e":{}})");
  EXPECT_EQ(f.editor.State().raw_text,
            "{\n  \"a\": {\n    \"b\": [\n      1,\n      2\n    ]\n  },\n  \"e\": {}\n}");
  EXPECT_TRUE(f.editor.State().valid);
  EXPECT_EQ(f.editor.State().page, 0);
  EXPECT_TRUE(f.editor.State().expanded);
  // The editor works on a copy: the owner's root is never the one it changes.
  EXPECT_NE(f.editor.State().current, f.owner);
  EXPECT_EQ(f.editor.Tree().Data(), f.editor.State().current);
}

TEST(JsonEditor, ExtremeIntegersSurviveTheRoundTrip) {
  // The first number is above 2^53, so a trip through a double would round it. The second is the
  // smallest signed 64-bit value, whose digits without the sign do not fit that type.
  const std::string doc = R"({"big":1234567890123456789,"min":-9223372036854775808})";
  EditorFixture f(doc);
  // The character after the digits is part of the search, so a number with extra digits, a
  // fraction or an exponent would not match.
  EXPECT_NE(f.editor.State().raw_text.find("1234567890123456789,"), std::string::npos);
  EXPECT_NE(f.editor.State().raw_text.find("-9223372036854775808\n"), std::string::npos);
  f.editor.OnTextChanged(f.editor.State().raw_text);
  f.loop.Advance(JsonEditorCubit::kDebounce);
  EXPECT_EQ(f.Current(), doc);
}

TEST(JsonEditor, ValidatesOnceAfterThePauseFollowingTheLastKey) {
  EditorFixture f(R"({"a":1})");
  std::string text = R"({"a":1)";
  // Seven keys, 700 ms apart: each new key falls inside the 750 ms pause of the one before and
  // restarts it. The last key has had 700 ms when the loop ends, so the next 50 ms complete its
  // pause.
  for (const char* key : {",", "\"", "b", "\"", ":", "2", "}"}) {
    text += key;
    f.editor.OnTextChanged(text);
    f.loop.Advance(milliseconds(700));
  }
  EXPECT_TRUE(f.reported.empty());
  f.loop.Advance(milliseconds(50));
  EXPECT_EQ(f.reported, (std::vector<std::string>{R"({"a":1,"b":2})"}));
  f.loop.Advance(std::chrono::seconds(5));
  EXPECT_EQ(f.reported.size(), 1u);
  // Validation takes the document but leaves the text (and its cursor) as typed.
  EXPECT_EQ(f.editor.State().text_revision, 1u);
  EXPECT_EQ(f.editor.Tree().Data(), f.editor.State().current);
}

TEST(JsonEditor, InvalidTextKeepsTheLastValidDocument) {
  struct Case {
    std::string text;
    std::string error_part;
  };
  // One case per kind of refusal: valid JSON with the wrong top level, text cut short, and a
  // 20-digit integer above the largest unsigned 64-bit value, 18446744073709551615.
  const std::vector<Case> cases = {
      {"[1, 2]", "the top-level value is not an object"},
      {R"({"a":)", "parse error"},
      {R"({"a":99999999999999999999})", "does not fit 64 bits"},
  };
  for (const Case& c : cases) {
    EditorFixture f(R"({"a":1})");
    f.editor.OnTextChanged(c.text);
    f.loop.Advance(JsonEditorCubit::kDebounce);
    EXPECT_FALSE(f.editor.State().valid);
    EXPECT_EQ(f.editor.State().error_message.rfind("Invalid JSON: ", 0), 0u);
    EXPECT_NE(f.editor.State().error_message.find(c.error_part), std::string::npos)
        << f.editor.State().error_message;
    EXPECT_EQ(f.Current(), R"({"a":1})");
    EXPECT_EQ(json::CompactJson(*f.editor.Tree().Data()), R"({"a":1})");
    EXPECT_TRUE(f.reported.empty());

    f.editor.CopyJson();
    EXPECT_EQ(f.clipboard.text, "{\n  \"a\": 1\n}");
    EXPECT_EQ(f.LastSnack(), "JSON copied to clipboard");

    f.editor.Format();
    EXPECT_EQ(f.editor.State().raw_text, "{\n  \"a\": 1\n}");
    EXPECT_TRUE(f.editor.State().valid);
    // Format reports although the document is the same as before, because it validates the text it
    // has written.
    EXPECT_EQ(f.reported, (std::vector<std::string>{R"({"a":1})"}));
  }
}

TEST(JsonEditor, ValidateClearAndPaste) {
  EditorFixture f(R"({"a":1})");
  f.editor.OnTextChanged(R"({"b":2})");
  f.editor.Validate();
  EXPECT_EQ(f.LastSnack(), "JSON is valid!");
  EXPECT_EQ(f.snacks.back().second, SnackTone::kSuccess);
  EXPECT_EQ(f.reported.back(), R"({"b":2})");
  // The pending pause was used up by Validate.
  f.loop.Advance(JsonEditorCubit::kDebounce);
  EXPECT_EQ(f.reported.size(), 1u);

  f.editor.OnTextChanged("{");
  f.editor.Validate();
  EXPECT_EQ(f.snacks.size(), 1u) << "no snack for invalid text";
  EXPECT_FALSE(f.editor.State().valid);

  f.editor.Clear();
  EXPECT_EQ(f.editor.State().raw_text, "{}");
  EXPECT_TRUE(f.editor.State().valid);
  EXPECT_EQ(f.reported.back(), "{}");

  f.clipboard.text.reset();
  // With no text on the clipboard a paste must not touch the field; the unchanged revision shows
  // that.
  const auto revision = f.editor.State().text_revision;
  f.editor.PasteJson();
  EXPECT_EQ(f.editor.State().text_revision, revision);
  f.clipboard.text = R"({"p":true})";
  f.editor.PasteJson();
  EXPECT_EQ(f.editor.State().raw_text, R"({"p":true})");
  EXPECT_EQ(f.reported.back(), R"({"p":true})");
}

TEST(JsonEditor, TreeEditsRewriteTheText) {
  EditorFixture f(R"({"inbounds":[{"port":8080,"tag":"in"}]})");
  auto& tree = f.editor.Tree();
  const json::Segments port = {std::string("inbounds"), int64_t{0}, std::string("port")};
  tree.Toggle({std::string("inbounds")});
  tree.Toggle({std::string("inbounds"), int64_t{0}});
  tree.StartEditing(port);
  tree.FinishEditing(port, "8081");
  EXPECT_EQ(f.reported, (std::vector<std::string>{R"({"inbounds":[{"port":8081,"tag":"in"}]})"}));
  EXPECT_EQ(f.editor.State().raw_text,
            "{\n  \"inbounds\": [\n    {\n      \"port\": 8081,\n      \"tag\": \"in\"\n    }\n"
            "  ]\n}");
  // One bump from construction and one from the edit.
  EXPECT_EQ(f.editor.State().text_revision, 2u);
  // The tree was handed the new copy: back to the root and the mode's paths.
  EXPECT_FALSE(tree.IsExpanded({std::string("inbounds")}));
  EXPECT_EQ(tree.Data(), f.editor.State().current);
}

TEST(JsonEditor, OwnerDataIsAppliedWithoutReportingBack) {
  EditorFixture f(R"({"a":1})");
  // The same root again changes nothing: the revision stays at the 1 set by construction.
  f.editor.SetOwnerData(f.owner);
  EXPECT_EQ(f.editor.State().text_revision, 1u);
  // The pause this starts must be cancelled by the owner's document, or the broken text would be
  // validated later and mark the new document invalid.
  f.editor.OnTextChanged("{oops");
  f.editor.SetOwnerData(Parse(R"({"z":0})"));
  EXPECT_EQ(f.editor.State().raw_text, "{\n  \"z\": 0\n}");
  EXPECT_TRUE(f.editor.State().valid);
  EXPECT_EQ(json::CompactJson(*f.editor.Tree().Data()), R"({"z":0})");
  f.loop.Advance(JsonEditorCubit::kDebounce);
  EXPECT_TRUE(f.reported.empty());
}

TEST(JsonEditor, PagesCollapseAndTheTreeStateSurviveThem) {
  EditorFixture f(R"({"a":1,"b":2})");
  f.editor.Tree().DeleteItem({std::string("a")});
  f.editor.Tree().AnswerDelete(true, true);
  f.editor.SelectPage(1);
  f.editor.ToggleExpanded();
  f.editor.ToggleExpanded();
  f.editor.SelectPage(0);
  EXPECT_TRUE(f.editor.Tree().State().skip_delete_confirmation);
  f.editor.SelectPage(7);
  EXPECT_EQ(f.editor.State().page, 0);
}

TEST(JsonEditor, APendingPauseNeverFiresAfterTheEditorIsGone) {
  runtime::FakeLoop loop;
  testkit::FakeClipboard clipboard;
  int reported = 0;
  {
    // The inner scope ends the editor with 750 ms still to run while the loop lives on; advancing
    // one second passes the moment its callback would have run.
    JsonEditorCubit editor(
        loop, clipboard, Parse("{}"), "t", ViewType::raw, ExpansionMode::none,
        [&](json::Root) { ++reported; }, [](const std::string&, SnackTone) {});
    editor.OnTextChanged(R"({"a":1})");
  }
  loop.Advance(std::chrono::seconds(1));
  EXPECT_EQ(reported, 0);
}

// Random edits through the tree, each followed by a check that the raw text decodes to the very
// document the tree holds.
TEST(JsonEditor, TreeAndTextStayEqualOverGeneratedEdits) {
  EditorFixture f(
      R"({"log":{"level":"info","file":null},"inbounds":[{"port":1080,"tags":["a","b"],)"
      R"("ratio":0.5,"on":true}],"n":[1,2,3],"r":[0.25],"o":[{"k":1}],"e":{}})",
      ExpansionMode::all);
  // A fixed seed repeats the same edits on a given standard library, so a failing step number can
  // be reproduced.
  std::mt19937 rng(20261229);
  // Returns an index from 0 to n - 1; n must be at least 1, since 0 - 1 wraps to the largest
  // size_t.
  auto pick = [&](size_t n) { return std::uniform_int_distribution<size_t>(0, n - 1)(rng); };
  // Valid values, loose words and broken JSON together. An edit may be taken or refused; the
  // checks below compare text with tree and so hold in both cases.
  const std::vector<std::string> texts = {
      "1",   "-7", "2.5",   "true",       "NULL", "\"q\"", "[1]",   "{}",
      "x y", "",   "[1, 2", "{\"z\":[]}", "1e3",  "NaN",   "False", "9223372036854775807"};
  auto& tree = f.editor.Tree();
  int applied = 0;
  for (int step = 0; step < 500; ++step) {
    const auto rows = tree.State().rows;
    const json_tree::TreeRow& row = (*rows)[pick(rows->size())];
    const std::string text = texts[pick(texts.size())];
    switch (row.type) {
      case json_tree::RowType::kHeader:
        // The root is just toggled, while about one in three of the other headers is renamed.
        if (pick(3) == 0 && !row.is_root) {
          tree.StartEditingKey(row.path);
          tree.FinishEditingKey(row.path, "k" + std::to_string(pick(6)));
        } else {
          tree.Toggle(row.path);
        }
        break;
      case json_tree::RowType::kLeaf:
        switch (pick(3)) {
          case 0:
            tree.StartEditing(row.path);
            tree.FinishEditing(row.path, text);
            break;
          case 1:
            tree.StartEditingKey(row.path);
            tree.FinishEditingKey(row.path, "k" + std::to_string(pick(6)));
            break;
          default:
            tree.DeleteItem(row.path);
            tree.AnswerDelete(true, pick(2) == 0);
            break;
        }
        break;
      default:
        tree.StartAddingItem(row.path);
        tree.FinishAddingItem(row.path, "k" + std::to_string(pick(6)), text);
        tree.CancelAddingItem();
        break;
    }
    ++applied;
    auto decoded = json::DecodeObject(f.editor.State().raw_text);
    ASSERT_TRUE(decoded.has_value()) << "step " << step << ": " << decoded.error();
    ASSERT_EQ(json::CompactJson(*decoded), json::CompactJson(*tree.Data())) << "step " << step;
    // Same pointer, not just equal content: editor and tree must share one root.
    ASSERT_EQ(tree.Data(), f.editor.State().current);
  }
  EXPECT_EQ(applied, 500);
  // Refused edits leave text and tree equal too, so a floor on the reports shows that the run did
  // change the document often.
  EXPECT_GT(f.reported.size(), 100u);
}

}  // namespace
}  // namespace corvane::spectre_json
