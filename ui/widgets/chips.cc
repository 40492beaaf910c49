#include "ui/widgets/chips.h"

#include "ui/widgets/name.h"

namespace corvane::widgets {

ChoiceChip::ChoiceChip(const std::string& name, const std::string& label, bool selected,
                       std::function<void(bool)> on_selected, const char* text_class)
    : label_(label), selected_(selected), on_selected_(std::move(on_selected)) {
  Name(*this, name);
  get_style_context()->add_class("kivo-chip");
  if (text_class != nullptr) label_.get_style_context()->add_class(text_class);
  add(label_);
  label_.show();
  set_active(selected_);
  signal_toggled().connect([this] {
    if (updating_) return;
    const bool asked = get_active();
    // Back to the owner's state until the owner says otherwise.
    updating_ = true;
    set_active(selected_);
    updating_ = false;
    if (accept_click_ && !accept_click_()) return;
    if (on_selected_) on_selected_(asked);
  });
}

void ChoiceChip::SetLabel(const std::string& label) {
  if (label_.get_text() != label) label_.set_text(label);
}

void ChoiceChip::SetSelected(bool selected) {
  if (selected == selected_ && get_active() == selected) return;
  selected_ = selected;
  updating_ = true;
  set_active(selected);
  updating_ = false;
}

WrapChoiceChip::WrapChoiceChip(runtime::Loop& loop, const l10n::AppLocalizations& l10n,
                               const std::string& name, const std::string& label, bool selected,
                               ChipActions actions, const char* text_class)
    : ChoiceChip(name, label, selected, actions.on_selected, text_class),
      l10n_(l10n),
      actions_(std::move(actions)),
      menu_(*this),
      watcher_(*this, loop, {nullptr, nullptr, [this](const PressPoint& at) {
                               menu_.Open(at, MenuEntries());
                             }}) {
  accept_click_ = [this] { return !watcher_.TakeLongPress(); };
}

std::vector<MenuEntry> WrapChoiceChip::MenuEntries() const {
  std::vector<MenuEntry> entries;
  const std::string name = get_name();
  if (actions_.on_edit)
    entries.push_back({name + "-edit", l10n_.Text(l10n::TextId::kEdit), actions_.on_edit, false});
  if (actions_.on_delete) {
    entries.push_back({name + "-delete", l10n_.Text(l10n::TextId::kDelete), actions_.on_delete,
                       /*divider_before=*/true});
  }
  return entries;
}

WrapChip::WrapChip(runtime::Loop& loop, const l10n::AppLocalizations& l10n, const std::string& name,
                   const std::string& label, std::function<void()> on_delete)
    : Gtk::Button(label),
      on_delete_(std::move(on_delete)),
      menu_(*this),
      watcher_(*this, loop,
               {nullptr,
                [this] {
                  if (on_delete_) on_delete_();
                },
                [this](const PressPoint& at) {
                  menu_.Open(at, {{name_ + "-delete", l10n_.Text(l10n::TextId::kDelete), on_delete_,
                                   false}});
                }}),
      name_(name),
      l10n_(l10n) {
  Name(*this, name);
  get_style_context()->add_class("kivo-chip");
  if (Gtk::Widget* child = get_child()) child->get_style_context()->add_class("kivo-body-small");
}

void WrapChip::Rebind(const std::string& name, const std::string& label,
                      std::function<void()> on_delete) {
  menu_.Close();
  Name(*this, name);
  name_ = name;
  on_delete_ = std::move(on_delete);
  // The label the button made stays (a new label would cost a new style): only its text changes.
  if (auto* text = dynamic_cast<Gtk::Label*>(get_child())) {
    text->set_text(label);
  } else {
    set_label(label);
  }
}

std::string WrapChip::Text() const {
  if (const auto* text = dynamic_cast<const Gtk::Label*>(get_child())) return text->get_text();
  return get_label();
}

namespace {

void EllipsizeLabels(Gtk::Widget& widget) {
  if (auto* label = dynamic_cast<Gtk::Label*>(&widget)) {
    label->set_ellipsize(Pango::ELLIPSIZE_END);
    return;
  }
  if (auto* container = dynamic_cast<Gtk::Container*>(&widget)) {
    for (Gtk::Widget* child : container->get_children()) EllipsizeLabels(*child);
  }
}

}  // namespace

SegmentedControl::SegmentedControl(const std::string& name, std::vector<Segment> segments,
                                   int selected, std::function<void(int)> on_select)
    : Gtk::Box(Gtk::ORIENTATION_HORIZONTAL, 0),
      segments_(std::move(segments)),
      selected_(selected),
      on_select_(std::move(on_select)) {
  set_name(name);
  get_style_context()->add_class("kivo-segmented");
  get_style_context()->add_class("linked");
  set_halign(Gtk::ALIGN_CENTER);
  for (size_t i = 0; i < segments_.size(); ++i) {
    auto button = std::make_unique<Gtk::ToggleButton>(segments_[i].label);
    Name(*button, segments_[i].name);
    auto icon = std::make_unique<Gtk::Image>();
    button->set_image(*icon);
    button->set_always_show_image(true);
    // A narrow place cuts the labels rather than overflowing it.
    EllipsizeLabels(*button);
    const int index = static_cast<int>(i);
    button->signal_toggled().connect([this, index] {
      if (updating_) return;
      // One segment is always selected: a tap on the selected one changes nothing.
      const bool changed = index != selected_;
      Refresh();
      if (changed && on_select_) on_select_(index);
    });
    pack_start(*button, Gtk::PACK_EXPAND_WIDGET);
    buttons_.push_back(std::move(button));
    icons_.push_back(std::move(icon));
  }
  Refresh();
}

void SegmentedControl::SetSelected(int index) {
  selected_ = index;
  Refresh();
}

void SegmentedControl::SetDecorated(bool decorated) {
  decorated_ = decorated;
  Refresh();
}

void SegmentedControl::Refresh() {
  updating_ = true;
  for (size_t i = 0; i < buttons_.size(); ++i) {
    const bool on = static_cast<int>(i) == selected_;
    buttons_[i]->set_active(on);
    std::string icon;
    if (decorated_) icon = on ? "object-select-symbolic" : segments_[i].icon;
    if (icon.empty()) {
      icons_[i]->clear();
    } else {
      icons_[i]->set_from_icon_name(icon, Gtk::ICON_SIZE_MENU);
      icons_[i]->set_pixel_size(16);
    }
  }
  updating_ = false;
}

ChipWrap::ChipWrap(int spacing) {
  set_selection_mode(Gtk::SELECTION_NONE);
  set_row_spacing(spacing);
  set_column_spacing(spacing);
  set_homogeneous(false);
  set_max_children_per_line(100);
  set_valign(Gtk::ALIGN_START);
}

void ChipWrap::Add(Gtk::Widget& chip) {
  add(chip);
  // The flow box wraps each child in an entry of its own that would take the focus first.
  if (auto* entry = dynamic_cast<Gtk::FlowBoxChild*>(chip.get_parent())) {
    entry->set_can_focus(false);
  }
}

}  // namespace corvane::widgets
