/*
 * Drives the tree through its public methods and compares the resulting document, rows, messages
 * and change count. The fixture hands each reported root straight back through SetData, so an
 * accepted edit also resets the expansion before the call returns. Tables of cases build a new
 * fixture per case, so no state leaks from one to the next.
 */
#include "ui/spectre_json/widgets/json_tree_cubit.h"

#include "ui/runtime/fake_loop.h"
#include "ui/testkit/fake_ports.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace corvane::json_tree {
namespace {

using json::Segments;

// P({}) is the root. Array indices are written int64_t{0} so that they become the integer kind of
// segment and not a key.
Segments P(std::initializer_list<json::Segment> s) { return Segments(s); }

struct Snack {
  std::string text;
  SnackTone tone;
};

// A tree over one document, with the editor's part played as the editor plays it: every change
// comes back as the new root.
class TreeFixture {
 public:
  // The first document goes in through SetData directly, so `changes` is still 0 when a test
  // starts.
  explicit TreeFixture(const std::string& text, ExpansionMode mode = ExpansionMode::none)
      : tree(
            loop, clipboard, mode, [this](json::Root r) { OnChanged(std::move(r)); },
            [this](const std::string& m, SnackTone t) {
              snacks.push_back({m, t});
            }) {
    auto v = json::DecodeObject(text);
    EXPECT_TRUE(v.has_value());
    tree.SetData(std::make_shared<json::Value>(*v));
  }

  // Runs inside the tree's own Changed call, so SetData is entered before the editing method has
  // returned.
  void OnChanged(json::Root r) {
    ++changes;
    tree.SetData(std::move(r));
  }
  std::string Doc() const { return json::CompactJson(*tree.Data()); }
  // The rows as "<depth><type letter> <name> <value or label>".
  std::vector<std::string> Rows() const {
    std::vector<std::string> out;
    for (const TreeRow& r : *tree.State().rows) {
      // Indexed by the order of RowType: header, leaf, add control, add key, add value. A type
      // inserted in the middle of the enum shifts the letters.
      static const char kType[] = "HLAKV";
      std::string line = std::to_string(r.depth) + kType[static_cast<int>(r.type)] + " " + r.name;
      if (r.type == RowType::kLeaf) line += " " + r.value_text;
      if (!r.label.empty()) line += " " + r.label;
      out.push_back(line);
    }
    return out;
  }
  std::string LastSnack() const { return snacks.empty() ? "" : snacks.back().text; }

  runtime::FakeLoop loop;
  testkit::FakeClipboard clipboard;
  int changes = 0;
  std::vector<Snack> snacks;
  // Declared last because its callbacks and references use the members above: they exist before
  // the tree is built and outlive it.
  JsonTreeCubit tree;
};

TEST(JsonTree, RowsOfAnExpandedDocument) {
  TreeFixture f(R"({"port":8080,"tags":[],"o":{},"s":"x","n":null,"b":true,"r":1.0})",
                ExpansionMode::all);
  // Empty containers are open too, so tags has its own add row at depth 2 before its next sibling.
  // Keys keep the document's order, and 1.0 keeps its fraction.
  EXPECT_EQ(f.Rows(), (std::vector<std::string>{
                          "0H root 7 items", "1L port 8080", "1H tags 0 items", "2A tags Add item",
                          "1H o 0 items", "2A o Add property", "1L s \"x\"", "1L n null",
                          "1L b true", "1L r 1.0", "1A root Add property"}));
}

TEST(JsonTree, ExpansionModes) {
  // Holds an object in an object, and an array with both an object and an array inside, so that
  // the modes give different sets.
  const std::string doc = R"({"a":{"b":{"c":1}},"l":[{"x":1},[2]]})";
  struct Case {
    ExpansionMode mode;
    std::vector<Segments> open;
    std::vector<Segments> closed;
  };
  // In objects mode l is closed while its element 0 counts as expanded, so that object shows open
  // as soon as l is opened. levels stops after the root's direct children.
  const std::vector<Case> cases = {
      {ExpansionMode::none, {P({})}, {P({"a"}), P({"l"})}},
      {ExpansionMode::objects,
       {P({}), P({"a"}), P({"a", "b"}), P({"l", int64_t{0}})},
       {P({"l"}), P({"l", int64_t{1}})}},
      {ExpansionMode::arrays, {P({}), P({"a", "b"}), P({"l"}), P({"l", int64_t{1}})}, {}},
      {ExpansionMode::objectsAndArrays, {P({"a", "b"}), P({"l", int64_t{1}})}, {}},
      {ExpansionMode::all, {P({"a", "b"}), P({"l", int64_t{0}}), P({"l", int64_t{1}})}, {}},
      {ExpansionMode::levels,
       {P({}), P({"a"}), P({"l"})},
       {P({"a", "b"}), P({"l", int64_t{0}}), P({"l", int64_t{1}})}},
  };
  for (const Case& c : cases) {
    TreeFixture f(doc, c.mode);
    for (const Segments& s : c.open) EXPECT_TRUE(f.tree.IsExpanded(s)) << json::PathString(s);
    for (const Segments& s : c.closed) EXPECT_FALSE(f.tree.IsExpanded(s)) << json::PathString(s);
  }
}

TEST(JsonTree, ToggleThenANewRootResetsTheExpandedSet) {
  TreeFixture f(R"({"a":{"b":1}})");
  EXPECT_EQ(f.Rows().size(), 3u);  // root, a, add
  f.tree.Toggle(P({"a"}));
  // The root, a, b, a's add row and the root's add row.
  EXPECT_EQ(f.Rows().size(), 5u);
  // The same root again changes nothing; an equal copy is a new document.
  f.tree.SetData(f.tree.Data());
  EXPECT_TRUE(f.tree.IsExpanded(P({"a"})));
  // Equal contents under a new pointer: a closes again and only the root stays open.
  f.tree.SetData(std::make_shared<json::Value>(*f.tree.Data()));
  EXPECT_FALSE(f.tree.IsExpanded(P({"a"})));
  EXPECT_TRUE(f.tree.IsExpanded(P({})));
}

TEST(JsonTree, ValueEditingAppliesOncePerEnter) {
  TreeFixture f(R"({"s":"yes","port":8080})");
  f.tree.StartEditing(P({"port"}));
  EXPECT_EQ(f.tree.State().editor, Editor::kValue);
  EXPECT_EQ(f.tree.State().editor_text, "8080");
  // Enter fires editing-complete and submit: the second finds no editor open.
  f.tree.FinishEditing(P({"port"}), "8081");
  f.tree.FinishEditing(P({"port"}), "8081");
  // One change for two calls: the first closed the editor, so the second fails the guard.
  EXPECT_EQ(f.changes, 1);
  EXPECT_EQ(f.Doc(), R"({"s":"yes","port":8081})");
  EXPECT_EQ(f.tree.State().editor, Editor::kNone);

  f.tree.StartEditing(P({"s"}));
  EXPECT_EQ(f.tree.State().editor_text, "yes");
  // The word null in capitals turns a string into a JSON null, not into the text "NULL".
  f.tree.FinishEditing(P({"s"}), "NULL");
  EXPECT_EQ(f.Doc(), R"({"s":null,"port":8081})");
  EXPECT_EQ(f.Rows()[1], "1L s null");
}

TEST(JsonTree, OneEditorAtATime) {
  TreeFixture f(R"({"a":1,"b":2})");
  f.tree.StartEditing(P({"a"}));
  f.tree.StartEditingKey(P({"b"}));
  EXPECT_EQ(f.tree.State().editor, Editor::kKey);
  // Ignored although the path exists, because the open editor is of another kind.
  f.tree.FinishEditing(P({"a"}), "5");  // the value editor was closed by the key editor
  EXPECT_EQ(f.changes, 0);
  f.tree.StartAddingItem(P({}));
  EXPECT_EQ(f.tree.State().editor, Editor::kAdd);
  EXPECT_EQ(f.tree.State().editor_text, "property1");
  // Adding has replaced the key editor, so this rename is dropped as well.
  f.tree.FinishEditingKey(P({"b"}), "c");
  EXPECT_EQ(f.Doc(), R"({"a":1,"b":2})");
}

TEST(JsonTree, TypingInAnEditorPublishesNothing) {
  TreeFixture f(R"({"a":1})");
  int states = 0;
  // The listener is not called for the state that already exists: the count is 1 after the first
  // published one.
  sigc::connection c = f.tree.Listen([&](const JsonTreeState&) { ++states; });
  f.tree.StartAddingItem(P({}));
  EXPECT_EQ(states, 1);
  f.tree.SetEditorText("port");
  f.tree.SetAddValueText("80");
  EXPECT_EQ(states, 1) << "each key would redraw every row";
  EXPECT_EQ(f.tree.TypedText(), "port");
  EXPECT_EQ(f.tree.TypedValueText(), "80");
  f.tree.CancelAddingItem();
  // Closing the form clears the typed text, so the next editor doesn't start with it.
  EXPECT_EQ(f.tree.TypedText(), "");
  // The listener refers to the local counter, so it is cut off before the counter goes out of
  // scope.
  c.disconnect();
}

TEST(JsonTree, AnEditorWhosePathWentAwayReportsTheUnchangedRoot) {
  TreeFixture f(R"({"a":1})");
  f.tree.StartEditing(P({"a"}));
  // The new root leaves the editor open on a path that no longer exists.
  f.tree.SetData(std::make_shared<json::Value>(json::Value::object()));
  f.tree.FinishEditing(P({"a"}), "5");
  // The one change comes from FinishEditing, which reports the root although it wrote nothing;
  // SetData itself reports none.
  EXPECT_EQ(f.changes, 1);
  EXPECT_EQ(f.Doc(), "{}");
  EXPECT_EQ(f.tree.State().editor, Editor::kNone);
}

TEST(JsonTree, Renaming) {
  struct Case {
    std::string to;
    std::string doc;
    std::string snack;
    int changes;
  };
  // A renamed key moves to the end of its object: a becomes b after c. Names are trimmed first, so
  // blanks alone count as empty and cancel silently, as does the old name; only a duplicate shows
  // an error.
  const std::vector<Case> cases = {
      {"b", R"({"c":2,"b":1})", "", 1},
      {"  b  ", R"({"c":2,"b":1})", "", 1},
      {"c", R"({"a":1,"c":2})", "Key \"c\" already exists", 0},
      {"a", R"({"a":1,"c":2})", "", 0},
      {"   ", R"({"a":1,"c":2})", "", 0},
  };
  for (const Case& c : cases) {
    TreeFixture f(R"({"a":1,"c":2})");
    f.tree.StartEditingKey(P({"a"}));
    EXPECT_EQ(f.tree.State().editor_text, "a");
    f.tree.FinishEditingKey(P({"a"}), c.to);
    EXPECT_EQ(f.Doc(), c.doc) << c.to;
    EXPECT_EQ(f.LastSnack(), c.snack) << c.to;
    EXPECT_EQ(f.changes, c.changes) << c.to;
    // Holds for every case, the rejected duplicate included.
    EXPECT_EQ(f.tree.State().editor, Editor::kNone);
    if (!c.snack.empty()) EXPECT_EQ(f.snacks.back().tone, SnackTone::kError);
  }
}

TEST(JsonTree, Adding) {
  struct Case {
    std::string doc;
    Segments container;
    std::string key, value;
    std::string after;  // the document, or "!" and the error
  };
  // The same text can end differently by container: "[1]" added to an empty array becomes a
  // string, while "[1, 2]" under a key becomes an array. Without its closing bracket it stays a
  // string, but "{a}" is an error. An empty value is accepted under a key and refused in an array.
  const std::vector<Case> cases = {
      {R"({"a":1})", P({}), "port", "8080", R"({"a":1,"port":8080})"},
      {R"({"port":1})", P({}), "port", "8080", "!Property \"port\" already exists"},
      {R"({})", P({}), "  ", "1", "!Property name cannot be empty"},
      {R"({"l":[]})", P({"l"}), "", "  ", "!Array item value cannot be empty"},
      {R"({"l":[1]})", P({"l"}), "", "3.5", "!Expected integer value"},
      {R"({"l":[0.5]})", P({"l"}), "", "2", R"({"l":[0.5,2.0]})"},
      {R"({"l":[]})", P({"l"}), "", "[1]", R"({"l":["[1]"]})"},
      {R"({})", P({}), "x", "[1, 2", R"({"x":"[1, 2"})"},
      {R"({})", P({}), "x", "[1, 2]", R"({"x":[1,2]})"},
      {R"({})", P({}), "x", "", R"({"x":""})"},
      {R"({})", P({}), "x", "{}", R"({"x":{}})"},
      {R"({})", P({}), "x", "{a}", "!Invalid object format"},
  };
  for (const Case& c : cases) {
    TreeFixture f(c.doc);
    // Only the root is open in mode none, and a nested container needs to be open for its form to
    // have rows.
    if (!c.container.empty()) f.tree.Toggle(c.container);
    f.tree.StartAddingItem(c.container);
    f.tree.FinishAddingItem(c.container, c.key, c.value);
    // A rejected input must leave the document, the change count and the form untouched, so that
    // the user can correct the text.
    if (c.after[0] == '!') {
      EXPECT_EQ(f.LastSnack(), c.after.substr(1)) << c.key << "=" << c.value;
      EXPECT_EQ(f.snacks.back().tone, SnackTone::kError);
      EXPECT_EQ(f.Doc(), c.doc);
      EXPECT_EQ(f.tree.State().editor, Editor::kAdd) << "the form stays open";
      EXPECT_EQ(f.changes, 0);
    } else {
      EXPECT_EQ(f.Doc(), c.after) << c.key << "=" << c.value;
      EXPECT_EQ(f.tree.State().editor, Editor::kNone);
      EXPECT_EQ(f.changes, 1);
    }
  }
}

TEST(JsonTree, AddFormRowsAndSuggestedKey) {
  TreeFixture f(R"({"property1":1,"property3":3,"l":[true]})");
  f.tree.StartAddingItem(P({}));
  // The first free number is suggested: 1 and 3 are taken, so 2.
  EXPECT_EQ(f.tree.State().editor_text, "property2");
  EXPECT_EQ(f.tree.State().focus_request, 1);
  auto rows = f.Rows();
  // An object's form takes two rows, key then value, in place of the add row that ends the list.
  EXPECT_EQ(rows[rows.size() - 2], "1K root");
  EXPECT_EQ(rows.back(), "1V root");
  f.tree.CancelAddingItem();
  EXPECT_EQ(f.Rows().back(), "1A root Add property");

  f.tree.Toggle(P({"l"}));
  f.tree.StartAddingItem(P({"l"}));
  EXPECT_EQ(f.tree.State().editor_text, "");
  EXPECT_EQ(f.tree.State().focus_request, 1) << "an array's form takes no focus";
  // Points into the row vector of the current state, so it is valid only until the tree publishes
  // again.
  const TreeRow* form = nullptr;
  for (const TreeRow& r : *f.tree.State().rows) {
    if (r.type == RowType::kAddValue) form = &r;
  }
  ASSERT_NE(form, nullptr);
  // The array starts with true, so the value field takes the boolean colour.
  EXPECT_EQ(form->kind, json::Kind::kBoolean);
}

TEST(JsonTree, DeletingAsksUntilDontAskAgain) {
  TreeFixture f(R"({"l":["x","y"],"a":1,"b":2})");
  f.tree.Toggle(P({"l"}));
  f.tree.DeleteItem(P({"l", int64_t{0}}));
  ASSERT_TRUE(f.tree.State().delete_request.has_value());
  EXPECT_EQ(f.tree.State().delete_request->title, "Delete Item");
  EXPECT_EQ(f.tree.State().delete_request->message, "Are you sure you want to delete \"0\"?");
  f.tree.AnswerDelete(false, true);  // Cancel ignores the box
  // A box ticked on Cancel must not turn later deletions into silent ones.
  EXPECT_FALSE(f.tree.State().skip_delete_confirmation);
  EXPECT_EQ(f.changes, 0);

  f.tree.DeleteItem(P({"l", int64_t{0}}));
  f.tree.AnswerDelete(true, true);
  EXPECT_EQ(f.Doc(), R"({"l":["y"],"a":1,"b":2})");
  EXPECT_EQ(f.LastSnack(), "Deleted item at index 0");
  // The flag is part of the state, so it survives the new root that came back after this deletion.
  EXPECT_TRUE(f.tree.State().skip_delete_confirmation);

  f.tree.DeleteItem(P({"a"}));
  // With the flag set, DeleteItem removes the node at once and never raises a request.
  EXPECT_FALSE(f.tree.State().delete_request.has_value());
  EXPECT_EQ(f.Doc(), R"({"l":["y"],"b":2})");
  EXPECT_EQ(f.LastSnack(), "Deleted \"a\"");
  EXPECT_EQ(f.changes, 2);

  // A gone path shows and reports nothing; containers and the root are not deleted here.
  size_t snacks = f.snacks.size();
  f.tree.ConfirmDeleteItem(P({"zz"}));
  f.tree.DeleteItem(P({"l"}));
  f.tree.DeleteItem(P({}));
  EXPECT_EQ(f.snacks.size(), snacks);
  EXPECT_EQ(f.changes, 2);
}

TEST(JsonTree, CopyMenu) {
  struct Case {
    Segments path;
    CopyKind kind;
    std::string clip, snack;
  };
  // A string's value is copied without quotes, but inside JSON it keeps them. An element goes by
  // its index and the whole document by "root", also as the key of the wrapped object.
  const std::vector<Case> cases = {
      {P({"s"}), CopyKind::kAsJson, R"({"s":"a b"})", "Copied: s (as JSON)"},
      {P({"s"}), CopyKind::kKeyOnly, "s", "Copied: key \"s\""},
      {P({"s"}), CopyKind::kValueOnly, "a b", "Copied: value of \"s\""},
      {P({"n"}), CopyKind::kValueOnly, "null", "Copied: value of \"n\""},
      {P({"l"}), CopyKind::kValueOnly, "[1.0,2]", "Copied: value of \"l\""},
      {P({"l", int64_t{1}}), CopyKind::kAsJson, R"({"1":2})", "Copied: 1 (as JSON)"},
      {P({}), CopyKind::kKeyOnly, "root", "Copied: key \"root\""},
      {P({}), CopyKind::kAsJson, R"({"root":{"s":"a b","n":null,"l":[1.0,2]}})",
       "Copied: root (as JSON)"},
  };
  for (const Case& c : cases) {
    TreeFixture f(R"({"s":"a b","n":null,"l":[1.0,2]})");
    f.tree.Copy(c.path, c.kind);
    EXPECT_EQ(f.clipboard.text, c.clip);
    EXPECT_EQ(f.LastSnack(), c.snack);
  }
}

TEST(JsonTree, RowKeysStayApartForKeysThatLookLikePaths) {
  // Joined as text, the key "a.b" looks like b inside a, and "x[0]" like the first element of x.
  // The empty key is here as one more odd name.
  TreeFixture f(R"({"a.b":1,"a":{"b":2},"":3,"x[0]":4,"x":[5]})", ExpansionMode::all);
  std::set<int64_t> keys;
  for (const TreeRow& r : *f.tree.State().rows) keys.insert(r.key);
  // The set drops duplicates, so equal sizes mean that no two rows share a key.
  EXPECT_EQ(keys.size(), f.tree.State().rows->size());
  f.tree.StartEditing(P({"a.b"}));
  f.tree.FinishEditing(P({"a.b"}), "10");
  // The one-segment path changes the key "a.b" and leaves the b inside a at 2.
  EXPECT_EQ(f.Doc(), R"({"a.b":10,"a":{"b":2},"":3,"x[0]":4,"x":[5]})");
}

}  // namespace
}  // namespace corvane::json_tree
