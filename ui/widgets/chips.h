#pragma once

// Chips. Their selection is the owner's: a tap reports the state the user asked for, and the
// chip shows what the owner sets (a holder's state), not what the tap did.
//
// - `ChoiceChip`: a selectable chip.
// - `WrapChoiceChip`: a choice chip with a context menu of "Edit" and "Delete" (each only when
//   its action is given; a divider between them when both are).
// - `WrapChip`: a plain chip; a double tap deletes it at once, a long press or right click opens
//   a menu with "Delete".
// - `SegmentedControl`: single-choice segments, one always selected.
// - `ChipWrap`: the wrapping row chips sit in (5 pixels apart both ways by default).

#include "ui/l10n/l10n.h"
#include "ui/runtime/loop.h"
#include "ui/widgets/press.h"
#include "ui/widgets/scoped_connection.h"

#include <gtkmm.h>

#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace corvane::widgets {

class ChoiceChip : public Gtk::ToggleButton {
 public:
  ChoiceChip(const std::string& name, const std::string& label, bool selected,
             std::function<void(bool)> on_selected, const char* text_class = nullptr);
  void SetSelected(bool selected);
  bool Selected() const { return selected_; }
  // A new text for the chip (the language changed); the selection stays.
  void SetLabel(const std::string& label);
  std::string Label() const { return label_.get_text(); }

 protected:
  // Whether a click is reported (a long press ends in a click that is not).
  std::function<bool()> accept_click_;

 private:
  Gtk::Label label_;
  bool selected_;
  std::function<void(bool)> on_selected_;
  bool updating_ = false;
};

struct ChipActions {
  std::function<void(bool selected)> on_selected;
  std::function<void()> on_edit;    // none: no "Edit"
  std::function<void()> on_delete;  // none: no "Delete"
};

class WrapChoiceChip : public ChoiceChip {
 public:
  WrapChoiceChip(runtime::Loop& loop, const l10n::AppLocalizations& l10n, const std::string& name,
                 const std::string& label, bool selected, ChipActions actions,
                 const char* text_class = nullptr);
  ContextMenu& context_menu() { return menu_; }
  // The entries the menu shows ("<name>-edit", "<name>-delete").
  std::vector<MenuEntry> MenuEntries() const;

 private:
  const l10n::AppLocalizations& l10n_;
  ChipActions actions_;
  ContextMenu menu_;
  PressWatcher watcher_;
};

class WrapChip : public Gtk::Button {
 public:
  WrapChip(runtime::Loop& loop, const l10n::AppLocalizations& l10n, const std::string& name,
           const std::string& label, std::function<void()> on_delete);
  ContextMenu& context_menu() { return menu_; }
  // The chip made another item's (a grid reusing the chips that left the view).
  void Rebind(const std::string& name, const std::string& label, std::function<void()> on_delete);
  // The text shown (after a rebinding `get_label` still gives the first one).
  std::string Text() const;

 private:
  std::function<void()> on_delete_;
  ContextMenu menu_;
  PressWatcher watcher_;
  std::string name_;
  const l10n::AppLocalizations& l10n_;
};

struct Segment {
  std::string name;
  std::string label;
  std::string icon;  // an icon name, or empty
};

class SegmentedControl : public Gtk::Box {
 public:
  SegmentedControl(const std::string& name, std::vector<Segment> segments, int selected,
                   std::function<void(int)> on_select);
  void SetSelected(int index);
  int Selected() const { return selected_; }
  // Icons and the check mark of the selected segment; labels alone otherwise.
  void SetDecorated(bool decorated);
  Gtk::ToggleButton& segment(int index) { return *buttons_[index]; }

 private:
  void Refresh();

  std::vector<Segment> segments_;
  std::vector<std::unique_ptr<Gtk::ToggleButton>> buttons_;
  std::vector<std::unique_ptr<Gtk::Image>> icons_;
  int selected_;
  bool decorated_ = false;
  bool updating_ = false;
  std::function<void(int)> on_select_;
};

class ChipWrap : public Gtk::FlowBox {
 public:
  explicit ChipWrap(int spacing = 5);
  void Add(Gtk::Widget& chip);
};

}  // namespace corvane::widgets
