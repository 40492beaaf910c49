#pragma once

// The form kit: fields that check their text only when the form is saved and show the error
// under the field, a labelled switch, a drop-down and the captioned divider. Owners set values
// through the setters, which report nothing back; only the user's changes reach the callbacks.

#include <gtkmm.h>

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace corvane::widgets {

// The error text for `text`, or none when it is acceptable. A validator may also store the value
// (a section writes what it accepts into the message it edits).
using Validator = std::function<std::optional<std::string>(const std::string& text)>;

// An integer in [min, max] in the forms' syntax (sign, 0x, white space; ui/common/form_integer.h);
// `message` otherwise. An empty field passes when `empty_ok`.
Validator IntegerRule(int64_t min, int64_t max, std::string message, bool empty_ok = false);

class TextField : public Gtk::Box {
 public:
  // The entry is named `name`; the error under it "<name>-error".
  TextField(const std::string& name, const std::string& label, Validator validator = {},
            const std::string& helper = {});

  std::string Text() const { return entry_.get_text(); }
  void SetText(const std::string& text) { entry_.set_text(text); }
  void SetObscured(bool obscured) { entry_.set_visibility(!obscured); }
  void SetValidator(Validator validator) { validator_ = std::move(validator); }
  // Checks the text, shows or clears the error; true when it is acceptable.
  bool Validate();
  const std::optional<std::string>& Error() const { return error_; }
  Gtk::Entry& entry() { return entry_; }

 private:
  Gtk::Label caption_;
  Gtk::Entry entry_;
  Gtk::Label helper_;
  Gtk::Label error_label_;
  Validator validator_;
  std::optional<std::string> error_;
};

// The fields of one form, validated together on Save: every field shows its error at once.
class FieldGroup {
 public:
  void Add(TextField& field) { fields_.push_back(&field); }
  bool ValidateAll();

 private:
  std::vector<TextField*> fields_;
};

class SwitchRow : public Gtk::Box {
 public:
  // The switch is named `name`.
  SwitchRow(const std::string& name, const std::string& label, bool active,
            std::function<void(bool)> on_change);
  void SetActive(bool active);
  bool Active() const { return switch_.get_active(); }
  Gtk::Switch& control() { return switch_; }

 private:
  Gtk::Label label_;
  Gtk::Switch switch_;
  std::function<void(bool)> on_change_;
  bool updating_ = false;
};

class DropDown : public Gtk::ComboBoxText {
 public:
  struct Entry {
    std::string id;
    std::string label;
  };
  DropDown(const std::string& name, std::vector<Entry> entries, const std::string& selected,
           std::function<void(const std::string& id)> on_change);
  void SetSelected(const std::string& id);
  void SetEntries(std::vector<Entry> entries, const std::string& selected);
  std::string Selected() const { return get_active_id(); }

 private:
  std::function<void(const std::string&)> on_change_;
  bool updating_ = false;
};

// A divider, the caption in the medium label style, and a divider, the dividers sharing the free
// width, 10 pixels from the caption.
class TextDivider : public Gtk::Box {
 public:
  explicit TextDivider(const std::string& text);

 private:
  Gtk::Separator before_, after_;
  Gtk::Label label_;
};

// Digits only: other typed or pasted characters never reach the entry.
void AcceptDigitsOnly(Gtk::Entry& entry);

}  // namespace corvane::widgets
