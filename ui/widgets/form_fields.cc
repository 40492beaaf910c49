/*
 * Builds form rows out of GTK widgets and keeps the owner's writes apart from the user's. A text
 * field hands its text to its validator when Validate is called, and swaps the helper line for the
 * error if one comes back. The switch and the drop-down share another pattern: GTK signals a
 * change whoever made it, so their setters raise updating_ around the write and the signal handler
 * stays silent while it is up.
 */
#include "ui/widgets/form_fields.h"

#include "ui/common/form_integer.h"
#include "ui/widgets/name.h"
#include "ui/widgets/style.h"

#include <cctype>

namespace corvane::widgets {

Validator IntegerRule(int64_t min, int64_t max, std::string message, bool empty_ok) {
  return [min, max, message = std::move(message),
          empty_ok](const std::string& text) -> std::optional<std::string> {
    // Blank text is settled before parsing, so "" and "  " pass an optional field without meeting
    // the range.
    if (empty_ok && text.find_first_not_of(" \t\n\r\f\v") == std::string::npos) {
      return std::nullopt;
    }
    if (common::ParseFormIntegerIn(text, min, max)) return std::nullopt;
    return message;
  };
}

TextField::TextField(const std::string& name, const std::string& label, Validator validator,
                     const std::string& helper)
    : Gtk::Box(Gtk::ORIENTATION_VERTICAL, 4), validator_(std::move(validator)) {
  caption_.set_text(label);
  caption_.set_xalign(0);
  caption_.get_style_context()->add_class(type::kBodySmall);
  caption_.get_style_context()->add_class("kivo-variant");
  Name(entry_, name);
  entry_.set_hexpand(true);
  helper_.set_text(helper);
  helper_.set_xalign(0);
  helper_.set_line_wrap(true);
  helper_.get_style_context()->add_class("kivo-field-helper");
  error_label_.set_name(name + "-error");
  error_label_.set_xalign(0);
  error_label_.set_line_wrap(true);
  error_label_.set_lines(3);
  error_label_.get_style_context()->add_class("kivo-field-error");
  if (!label.empty()) pack_start(caption_, Gtk::PACK_SHRINK);
  pack_start(entry_, Gtk::PACK_SHRINK);
  pack_start(helper_, Gtk::PACK_SHRINK);
  pack_start(error_label_, Gtk::PACK_SHRINK);
  show_all_children();
  // The window's later show_all() would otherwise reveal the hidden error label and an empty
  // helper.
  helper_.set_no_show_all(true);
  error_label_.set_no_show_all(true);
  helper_.set_visible(!helper.empty());
  error_label_.hide();
}

bool TextField::Validate() {
  // Without a validator any text passes. The result replaces the last one, so an old error never
  // outlives a new check.
  error_ = validator_ ? validator_(entry_.get_text()) : std::nullopt;
  auto style = entry_.get_style_context();
  if (error_) {
    error_label_.set_text(*error_);
    error_label_.show();
    helper_.hide();
    style->add_class("kivo-invalid");
    entry_.get_accessible()->set_description(*error_);
  } else {
    error_label_.hide();
    helper_.set_visible(!helper_.get_text().empty());
    style->remove_class("kivo-invalid");
    entry_.get_accessible()->set_description("");
  }
  return !error_;
}

bool FieldGroup::ValidateAll() {
  bool ok = true;
  // Validate() stands left of && on purpose: with ok first, the fields after the first bad one
  // would be skipped and show no error. An empty group is valid.
  for (TextField* field : fields_) ok = field->Validate() && ok;
  return ok;
}

SwitchRow::SwitchRow(const std::string& name, const std::string& label, bool active,
                     std::function<void(bool)> on_change)
    : Gtk::Box(Gtk::ORIENTATION_HORIZONTAL, 12), label_(label), on_change_(std::move(on_change)) {
  label_.set_xalign(0);
  label_.set_line_wrap(true);
  Name(switch_, name);
  switch_.set_valign(Gtk::ALIGN_CENTER);
  // Set before the handler is connected, so the starting state is not reported.
  switch_.set_active(active);
  switch_.property_active().signal_changed().connect([this] {
    if (!updating_ && on_change_) on_change_(switch_.get_active());
  });
  pack_start(label_, Gtk::PACK_EXPAND_WIDGET);
  pack_end(switch_, Gtk::PACK_SHRINK);
  show_all_children();
}

void SwitchRow::SetActive(bool active) {
  if (switch_.get_active() == active) return;
  updating_ = true;
  switch_.set_active(active);
  updating_ = false;
}

DropDown::DropDown(const std::string& name, std::vector<Entry> entries, const std::string& selected,
                   std::function<void(const std::string&)> on_change)
    : on_change_(std::move(on_change)) {
  Name(*this, name);
  SetEntries(std::move(entries), selected);
  signal_changed().connect([this] {
    if (!updating_ && on_change_) on_change_(get_active_id());
  });
}

void DropDown::SetEntries(std::vector<Entry> entries, const std::string& selected) {
  // Clearing the list and selecting again can each emit "changed"; the flag covers the whole
  // rebuild. If `selected` matches no entry, nothing is selected afterwards.
  updating_ = true;
  remove_all();
  for (const Entry& e : entries) append(e.id, e.label);
  set_active_id(selected);
  updating_ = false;
}

void DropDown::SetSelected(const std::string& id) {
  if (get_active_id() == id) return;
  updating_ = true;
  set_active_id(id);
  updating_ = false;
}

TextDivider::TextDivider(const std::string& text)
    : Gtk::Box(Gtk::ORIENTATION_HORIZONTAL, 0), label_(text) {
  get_style_context()->add_class("kivo-text-divider");
  before_.set_valign(Gtk::ALIGN_CENTER);
  after_.set_valign(Gtk::ALIGN_CENTER);
  before_.set_margin_end(10);
  after_.set_margin_start(10);
  label_.get_style_context()->add_class(type::kLabelMedium);
  label_.get_style_context()->add_class("kivo-variant");
  // Both lines expand equally, which keeps the caption in the middle.
  pack_start(before_, Gtk::PACK_EXPAND_WIDGET);
  pack_start(label_, Gtk::PACK_SHRINK);
  pack_start(after_, Gtk::PACK_EXPAND_WIDGET);
  show_all_children();
}

void AcceptDigitsOnly(Gtk::Entry& entry) {
  entry.set_input_purpose(Gtk::INPUT_PURPOSE_DIGITS);
  entry.signal_insert_text().connect(
      [&entry](const Glib::ustring& text, int*) {
        // One bad byte refuses the whole insertion: pasting "12a" adds nothing, not "12". The cast
        // is needed because isdigit is undefined for negative values, which the bytes of non-ASCII
        // letters can be where char is signed.
        for (char c : text.raw()) {
          if (!std::isdigit(static_cast<unsigned char>(c))) {
            entry.signal_insert_text().emission_stop();
            return;
          }
        }
      },
      false);
}

}  // namespace corvane::widgets
