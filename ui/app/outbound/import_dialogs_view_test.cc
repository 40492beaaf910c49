// The import's dialogs on a display: the group picker's three ways out, the question of a
// "nodes" link with "No" as its default, and the failed lines as plain text.

#include "ui/app/outbound/import_dialogs_view.h"

#include "ui/runtime/fake_loop.h"
#include "ui/testkit/testkit.h"

#include <gtest/gtest.h>

namespace corvane::outbound {
namespace {

// Each test returns at once when IsSkipped() is true, so that no window is built after the base
// fixture has skipped the test.
class ImportDialogsTest : public testkit::DisplayTest {};

TEST_F(ImportDialogsTest, GroupPickerTypedChosenOrDismissed) {
  if (IsSkipped()) return;
  Gtk::Window& window = Window(800, 600);
  Show(window);
  const std::vector<node_import::GroupChoice> groups = {{"default", "Default"}, {"work", "work"}};
  struct Case {
    const char* name;
    std::function<void(GroupPickerDialog&)> act;
    std::optional<std::string> want;
  } cases[] = {
      {"typed with blanks",
       [](GroupPickerDialog& d) {
         // Two blanks before and two after the name must be gone from the answer: the case expects
         // "travel".
         testkit::Type(d, "group-picker-name", "  travel  ");
         testkit::Click(d, "group-picker-confirm");
       },
       "travel"},
      {"chosen from the menu",
       [](GroupPickerDialog& d) {
         testkit::Click(d, "group-picker-select");
         // The item is looked up by its name alone, not under `d`: a GTK menu pops up in a window
         // of its own, outside the dialog's widget tree. The menu button is clicked first to open
         // it.
         testkit::Click("group-picker-work");
       },
       "work"},
      {"dismissed", [](GroupPickerDialog& d) { d.response(Gtk::RESPONSE_DELETE_EVENT); },
       std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // `calls` and `got` are declared before the dialog, so they are destroyed after it. The
    // callback writes to them by reference and must not find them gone.
    int calls = 0;
    std::optional<std::string> got;
    GroupPickerDialog dialog(window, testkit::En(), groups, [&](std::optional<std::string> n) {
      ++calls;
      got = std::move(n);
    });
    dialog.show();
    testkit::Settle(dialog);
    testkit::ExpectAllNamed(dialog);
    c.act(dialog);
    testkit::PumpToIdle();
    // Answering also closes the dialog, which could bring a second answer. The count shows that
    // the callback ran once, and not only that its last value was right.
    EXPECT_EQ(calls, 1);
    EXPECT_EQ(got, c.want);
    EXPECT_FALSE(dialog.get_visible());
  }
}

TEST_F(ImportDialogsTest, GroupPickerStaysOpenOnABlankName) {
  if (IsSkipped()) return;
  Gtk::Window& window = Window(800, 600);
  Show(window);
  int calls = 0;
  // The empty list of groups leaves the text field as the one way to give a name.
  GroupPickerDialog dialog(window, testkit::En(), {}, [&](std::optional<std::string>) { ++calls; });
  dialog.show();
  testkit::Settle(dialog);
  testkit::Type(dialog, "group-picker-name", "   ");
  testkit::Click(dialog, "group-picker-confirm");
  // Three blanks trim to nothing, so "Confirm" must neither run the callback nor hide the dialog.
  EXPECT_EQ(calls, 0);
  EXPECT_TRUE(dialog.get_visible());
  // No stored group: nothing to select.
  EXPECT_FALSE(testkit::Get(dialog, "group-picker-select").is_sensitive());
}

TEST_F(ImportDialogsTest, NodeLinkQuestionDefaultsToNo) {
  if (IsSkipped()) return;
  Gtk::Window& window = Window(800, 600);
  Show(window);
  node_import::NodeLinkQuestion q{"A link asks to replace the nodes of the group with 2 nodes",
                                  "Default", true};
  struct Case {
    const char* name;
    std::function<void(NodeLinkDialog&)> act;
    bool want;
  } cases[] = {
      {"Escape or close", [](NodeLinkDialog& d) { d.response(Gtk::RESPONSE_DELETE_EVENT); }, false},
      {"No", [](NodeLinkDialog& d) { testkit::Click(d, "node-link-no"); }, false},
      {"Yes", [](NodeLinkDialog& d) { testkit::Click(d, "node-link-yes"); }, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // An optional keeps "never answered" apart from "No": an unset value does not equal false, so
    // a callback that fails to run fails these cases too.
    std::optional<bool> got;
    NodeLinkDialog dialog(window, testkit::En(), q, [&](bool yes) { got = yes; });
    dialog.show();
    testkit::Settle(dialog);
    testkit::ExpectAllNamed(dialog);
    EXPECT_EQ(testkit::Get<Gtk::Label>(dialog, "node-link-group").get_text(), "Default");
    // Enter answers "No": it is both the focus and the default (a button's own activation
    // clicks it only after GTK's press animation, so this is read rather than pressed).
    EXPECT_TRUE(testkit::Get(dialog, "node-link-no").is_focus());
    EXPECT_EQ(dialog.get_default_widget(), &testkit::Get(dialog, "node-link-no"));
    c.act(dialog);
    testkit::PumpToIdle();
    EXPECT_EQ(got, c.want);
  }
}

TEST_F(ImportDialogsTest, FailedNodesAreShownAsPlainText) {
  if (IsSkipped()) return;
  Gtk::Window& window = Window(800, 600);
  Show(window);
  // If the first line were read as markup, get_text() would give "not markup" without the tags.
  FailedNodesDialog dialog(window, testkit::En(), {"<b>not markup</b>", "vmess://broken"});
  dialog.show();
  testkit::Settle(dialog);
  std::vector<std::string> texts;
  for (Gtk::Widget* w : testkit::Descendants(dialog)) {
    // Being selectable is what tells the lines of the list from the dialog's other labels. If the
    // lines stopped being selectable, `texts` would be empty and the test would fail.
    if (auto* l = dynamic_cast<Gtk::Label*>(w); l && l->get_selectable()) {
      texts.push_back(l->get_text());
    }
  }
  EXPECT_EQ(texts, (std::vector<std::string>{"<b>not markup</b>", "vmess://broken"}));
  testkit::ExpectAllNamed(dialog);
}

}  // namespace
}  // namespace corvane::outbound
