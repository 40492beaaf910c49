#pragma once

// What a handler form shows, as data: sections describe their controls as a tree of items, and
// one view draws any tree. Every control carries the path of what it edits ("form/address",
// "form/transport/ws/path"), which becomes its widget name and accessible name, so tests and
// AT-SPI reach a field without knowing where it sits.
//
// The section contract lives here too. A text field holds its text (the view writes every change
// into it) and a rule; `Validate` runs every rule of a tree, and a rule that accepts its text
// writes the value into the message its section edits. Toggles and choices write at once through
// their setters. A section announces that its tree changed shape (a row added, a switch that shows
// more fields) through the form's `Changed` callback; the view then draws the tree again.
//
// Nothing here knows GTK.

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <variant>
#include <vector>

namespace corvane::outbound_handler_form {

// The error for a text, or none when it is accepted. An accepting rule may store the value.
using Rule = std::function<std::optional<std::string>(const std::string& text)>;

// A text field's live state, shared by the section and the view.
struct TextState {
  std::string text;
  std::optional<std::string> error;
  explicit TextState(std::string t = {}) : text(std::move(t)) {}
};

struct TextItem {
  std::string path;
  std::string label;
  std::string helper;
  std::string hint;
  int lines = 1;
  bool obscured = false;
  bool enabled = true;
  // A check without a field of its own (its error shows elsewhere).
  bool hidden = false;
  std::shared_ptr<TextState> state;
  Rule rule;
  // Called after every change the user makes (the name field tells its owner).
  std::function<void()> on_edit;
};

struct ToggleItem {
  std::string path;
  std::string label;
  std::string subtitle;
  bool value = false;
  std::function<void(bool)> set;
};

struct ChoiceOption {
  std::string id;
  std::string label;
};

struct ChoiceItem {
  std::string path;
  std::string label;
  std::vector<ChoiceOption> options;
  // An id that matches no option shows no entry (a stored value the menu does not offer).
  std::string selected;
  std::function<void(const std::string& id)> set;
};

// Static text: a caption, a help paragraph, an error.
struct NoteItem {
  enum class Style { kBody, kTitle, kMuted, kError };
  std::string text;
  Style style = Style::kBody;
};

struct ActionItem {
  std::string path;
  std::string label;
  bool enabled = true;
  bool busy = false;  // shown as a spinner in place of the button
  std::function<void()> run;
};

struct GroupItem {
  enum class Kind {
    kColumn,       // fields one under another
    kRow,          // side by side, sharing the width
    kFrame,        // a framed card (FormContainer)
    kCollapsible,  // a tile with a title that opens and closes
    kDivider,      // a captioned rule, then the items
  };
  Kind kind = Kind::kColumn;
  std::string path;  // names the tile's title button of a collapsible group
  std::string title;
  std::string subtitle;
  bool subtitle_is_error = false;
  bool expanded = true;
  std::function<void(bool expanded)> on_expand;
  std::vector<struct Item> items;
};

struct Item {
  std::variant<TextItem, ToggleItem, ChoiceItem, NoteItem, ActionItem, GroupItem> v;
  template <class T>
  Item(T x) : v(std::move(x)) {}  // NOLINT: items are built from their kinds
};

using Items = std::vector<Item>;

// Runs every rule in `items` (all of them, so every error shows at once); true when none failed.
bool ValidateItems(const Items& items);
// The text item whose path is `path`, or null.
const TextItem* FindText(const Items& items, const std::string& path);
const ToggleItem* FindToggle(const Items& items, const std::string& path);
const ChoiceItem* FindChoice(const Items& items, const std::string& path);
const ActionItem* FindAction(const Items& items, const std::string& path);
const GroupItem* FindGroup(const Items& items, const std::string& path);
// Every control path in the tree, in order (texts, toggles, choices, actions, collapsible groups).
std::vector<std::string> ControlPaths(const Items& items);

// Text fields that start from a stored value and write back only when the user changed them:
// `initial` is what the field showed when its section was made.
struct TrackedText {
  std::shared_ptr<TextState> state;
  std::string initial;
  // Set once a rule wrote the text: from then on the text is written whatever it is, so typing
  // the first value back after a validation restores it.
  std::shared_ptr<bool> written;
  explicit TrackedText(std::string text = {})
      : state(std::make_shared<TextState>(text)),
        initial(std::move(text)),
        written(std::make_shared<bool>(false)) {}
  const std::string& text() const { return state->text; }
  bool Changed() const { return state->text != initial; }
  void Set(const std::string& t) { state->text = t; }
};

using Check = std::function<std::optional<std::string>(const std::string& text)>;
// A rule that always runs `check` (when given) and, when it passes and the text differs from what
// the field first showed (or was written before), hands the text to `write`: an untouched field
// never rewrites its value.
Rule WriteIfChanged(const TrackedText& t, Check check,
                    std::function<void(const std::string&)> write);
// Fails with `error` on an empty text.
Check NotEmpty(std::string error);
TextItem MakeText(std::string path, std::string label, const TrackedText& t, Rule rule);

}  // namespace corvane::outbound_handler_form
