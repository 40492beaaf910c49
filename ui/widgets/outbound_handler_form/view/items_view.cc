#include "ui/widgets/outbound_handler_form/view/items_view.h"

#include "ui/widgets/form_container.h"
#include "ui/widgets/name.h"
#include "ui/widgets/style.h"

namespace corvane::outbound_handler_form {

namespace {

Gtk::Label* Caption(const std::string& text, const char* style) {
  auto* l = Gtk::make_managed<Gtk::Label>(text);
  l->set_xalign(0);
  l->set_line_wrap(true);
  // A wrapped label asks for the width of its whole text; the forms sit in a 450-pixel dialog.
  l->set_max_width_chars(40);
  l->get_style_context()->add_class(style);
  return l;
}

}  // namespace

// A text field of several lines (certificates, keys): caption, text view, help and error.
struct ItemsView::MultiLine : public Gtk::Box {
  MultiLine(const TextItem& t, const std::string& name) : Gtk::Box(Gtk::ORIENTATION_VERTICAL, 4) {
    pack_start(*Caption(t.label, widgets::type::kBodySmall), Gtk::PACK_SHRINK);
    widgets::Name(view, name);
    view.set_wrap_mode(Gtk::WRAP_CHAR);
    view.get_buffer()->set_text(t.state->text);
    view.set_sensitive(t.enabled);
    scroll.set_policy(Gtk::POLICY_NEVER, Gtk::POLICY_AUTOMATIC);
    scroll.set_min_content_height(18 * t.lines);
    scroll.set_shadow_type(Gtk::SHADOW_IN);
    scroll.add(view);
    pack_start(scroll, Gtk::PACK_SHRINK);
    helper.set_text(t.helper);
    helper.set_xalign(0);
    helper.set_line_wrap(true);
    helper.get_style_context()->add_class("kivo-field-helper");
    error.set_name(name + "-error");
    error.set_xalign(0);
    error.set_line_wrap(true);
    error.get_style_context()->add_class("kivo-field-error");
    pack_start(helper, Gtk::PACK_SHRINK);
    pack_start(error, Gtk::PACK_SHRINK);
    show_all_children();
    helper.set_no_show_all(true);
    error.set_no_show_all(true);
    helper.set_visible(!t.helper.empty());
    error.hide();
  }
  void Show(const std::optional<std::string>& e) {
    error.set_visible(e.has_value());
    error.set_text(e.value_or(""));
    view.get_accessible()->set_description(e.value_or(""));
  }
  Gtk::ScrolledWindow scroll;
  Gtk::TextView view;
  Gtk::Label helper, error;
};

ItemsView::ItemsView(std::function<Items()> build, std::string prefix)
    : Gtk::Box(Gtk::ORIENTATION_VERTICAL, 8), build_(std::move(build)), prefix_(std::move(prefix)) {
  Render();
}

ItemsView::~ItemsView() { idle_.disconnect(); }

void ItemsView::RenderSoon() {
  if (idle_.connected()) return;
  idle_ = Glib::signal_idle().connect([this] {
    Render();
    return false;
  });
}

void ItemsView::Render() {
  idle_.disconnect();
  ++renders_;
  // The focused control comes back after the draw, with its cursor.
  std::string focused;
  int cursor = -1;
  if (auto* top = dynamic_cast<Gtk::Window*>(get_toplevel())) {
    if (Gtk::Widget* f = top->get_focus(); f && f->is_ancestor(*this)) {
      focused = f->get_name();
      if (auto* e = dynamic_cast<Gtk::Entry*>(f)) cursor = e->get_position();
    }
  }
  for (Gtk::Widget* child : get_children()) remove(*child);  // managed: destroyed here
  fields_.clear();
  multi_.clear();
  items_ = build_();
  for (const Item& item : items_) {
    if (Gtk::Widget* w = Make(item)) pack_start(*w, Gtk::PACK_SHRINK);
  }
  show_all();
  ShowErrors();
  if (!focused.empty()) {
    std::function<Gtk::Widget*(Gtk::Widget&)> find = [&](Gtk::Widget& w) -> Gtk::Widget* {
      if (w.get_name() == focused) return &w;
      if (auto* c = dynamic_cast<Gtk::Container*>(&w)) {
        for (Gtk::Widget* child : c->get_children()) {
          if (Gtk::Widget* hit = find(*child)) return hit;
        }
      }
      return nullptr;
    };
    if (Gtk::Widget* w = find(*this)) {
      w->grab_focus();
      if (auto* e = dynamic_cast<Gtk::Entry*>(w); e && cursor >= 0) e->set_position(cursor);
    }
  }
}

void ItemsView::ShowErrors() {
  for (widgets::TextField* f : fields_) f->Validate();
  for (auto& [t, m] : multi_) m->Show(t->state->error);
}

Gtk::Widget* ItemsView::MakeText(const TextItem& t) {
  if (t.hidden) return nullptr;
  auto state = t.state;
  auto on_edit = t.on_edit;
  if (t.lines > 1) {
    auto* m = Gtk::make_managed<MultiLine>(t, prefix_ + t.path);
    m->view.get_buffer()->signal_changed().connect([state, on_edit, m] {
      state->text = m->view.get_buffer()->get_text();
      if (on_edit) on_edit();
    });
    multi_.emplace_back(&t, m);
    return m;
  }
  // The field shows the error its rule gave when the form validated.
  auto* f = Gtk::make_managed<widgets::TextField>(
      prefix_ + t.path, t.label, [state](const std::string&) { return state->error; }, t.helper);
  f->SetText(state->text);
  f->SetObscured(t.obscured);
  f->entry().set_placeholder_text(t.hint);
  f->entry().set_sensitive(t.enabled);
  f->entry().signal_changed().connect([state, on_edit, f] {
    state->text = f->Text();
    if (on_edit) on_edit();
  });
  fields_.push_back(f);
  return f;
}

Gtk::Widget* ItemsView::Make(const Item& item) {
  if (const auto* t = std::get_if<TextItem>(&item.v)) return MakeText(*t);
  if (const auto* s = std::get_if<ToggleItem>(&item.v)) {
    auto set = s->set;
    auto* box = Gtk::make_managed<Gtk::Box>(Gtk::ORIENTATION_VERTICAL, 2);
    auto* row = Gtk::make_managed<widgets::SwitchRow>(prefix_ + s->path, s->label, s->value,
                                                      [set](bool on) {
                                                        if (set) set(on);
                                                      });
    box->pack_start(*row, Gtk::PACK_SHRINK);
    if (!s->subtitle.empty()) {
      auto* sub = Caption(s->subtitle, widgets::type::kBodySmall);
      sub->get_style_context()->add_class("kivo-variant");
      box->pack_start(*sub, Gtk::PACK_SHRINK);
    }
    return box;
  }
  if (const auto* c = std::get_if<ChoiceItem>(&item.v)) {
    std::vector<widgets::DropDown::Entry> entries;
    for (const auto& o : c->options) entries.push_back({o.id, o.label});
    auto set = c->set;
    auto* box = Gtk::make_managed<Gtk::Box>(Gtk::ORIENTATION_VERTICAL, 4);
    if (!c->label.empty())
      box->pack_start(*Caption(c->label, widgets::type::kBodySmall), Gtk::PACK_SHRINK);
    auto* drop = Gtk::make_managed<widgets::DropDown>(prefix_ + c->path, entries, c->selected,
                                                      [set](const std::string& id) {
                                                        if (set && !id.empty()) set(id);
                                                      });
    // Long entries ("SecurityType_CHACHA20_POLY1305") are cut rather than widen the form.
    for (Gtk::CellRenderer* cell : drop->get_cells()) {
      if (auto* text = dynamic_cast<Gtk::CellRendererText*>(cell)) {
        text->property_ellipsize() = Pango::ELLIPSIZE_END;
        text->property_width_chars() = 8;
      }
    }
    box->pack_start(*drop, Gtk::PACK_SHRINK);
    return box;
  }
  if (const auto* n = std::get_if<NoteItem>(&item.v)) {
    const char* style = widgets::type::kBodySmall;
    if (n->style == NoteItem::Style::kTitle) style = widgets::type::kTitleSmall;
    if (n->style == NoteItem::Style::kBody) style = "kivo-body-medium";
    auto* l = Caption(n->text, style);
    if (n->style == NoteItem::Style::kMuted) l->get_style_context()->add_class("kivo-variant");
    if (n->style == NoteItem::Style::kError) l->get_style_context()->add_class("kivo-field-error");
    return l;
  }
  if (const auto* a = std::get_if<ActionItem>(&item.v)) {
    if (a->busy) {
      auto* spin = Gtk::make_managed<Gtk::Spinner>();
      spin->set_name(prefix_ + a->path + "-busy");
      spin->start();
      return spin;
    }
    auto* b = Gtk::make_managed<Gtk::Button>(a->label);
    widgets::Name(*b, prefix_ + a->path);
    b->set_sensitive(a->enabled);
    b->set_valign(Gtk::ALIGN_END);
    b->set_halign(Gtk::ALIGN_START);
    b->get_style_context()->add_class("kivo-tonal");
    auto run = a->run;
    b->signal_clicked().connect([run] {
      if (run) run();
    });
    return b;
  }
  const auto& g = std::get<GroupItem>(item.v);
  auto fill = [&](Gtk::Box& box) {
    for (const Item& child : g.items) {
      if (Gtk::Widget* w = Make(child)) {
        const bool expand = g.kind == GroupItem::Kind::kRow;
        box.pack_start(*w, expand ? Gtk::PACK_EXPAND_WIDGET : Gtk::PACK_SHRINK);
      }
    }
  };
  switch (g.kind) {
    case GroupItem::Kind::kColumn: {
      auto* box = Gtk::make_managed<Gtk::Box>(Gtk::ORIENTATION_VERTICAL, 8);
      fill(*box);
      return box;
    }
    case GroupItem::Kind::kRow: {
      auto* box = Gtk::make_managed<Gtk::Box>(Gtk::ORIENTATION_HORIZONTAL, 8);
      fill(*box);
      return box;
    }
    case GroupItem::Kind::kFrame: {
      auto* frame = Gtk::make_managed<widgets::FormContainer>();
      if (!g.title.empty()) frame->Add(*Caption(g.title, widgets::type::kTitleSmall));
      auto* box = Gtk::make_managed<Gtk::Box>(Gtk::ORIENTATION_VERTICAL, 8);
      box->set_halign(Gtk::ALIGN_FILL);
      fill(*box);
      frame->Add(*box);
      return frame;
    }
    case GroupItem::Kind::kDivider: {
      auto* box = Gtk::make_managed<Gtk::Box>(Gtk::ORIENTATION_VERTICAL, 8);
      box->pack_start(*Gtk::make_managed<widgets::TextDivider>(g.title), Gtk::PACK_SHRINK);
      fill(*box);
      return box;
    }
    case GroupItem::Kind::kCollapsible: {
      auto* exp = Gtk::make_managed<Gtk::Expander>();
      widgets::Name(*exp, prefix_ + g.path);
      auto* head = Gtk::make_managed<Gtk::Box>(Gtk::ORIENTATION_VERTICAL, 2);
      head->pack_start(*Caption(g.title, widgets::type::kTitleSmall), Gtk::PACK_SHRINK);
      if (!g.subtitle.empty()) {
        auto* sub = Caption(g.subtitle, widgets::type::kBodySmall);
        sub->get_style_context()->add_class(g.subtitle_is_error ? "kivo-field-error"
                                                                : "kivo-variant");
        head->pack_start(*sub, Gtk::PACK_SHRINK);
      }
      exp->set_label_widget(*head);
      exp->set_expanded(g.expanded);
      auto* box = Gtk::make_managed<Gtk::Box>(Gtk::ORIENTATION_VERTICAL, 8);
      box->set_margin_top(8);
      fill(*box);
      exp->add(*box);
      auto on_expand = g.on_expand;
      exp->property_expanded().signal_changed().connect([exp, on_expand] {
        if (on_expand) on_expand(exp->get_expanded());
      });
      return exp;
    }
  }
  return nullptr;
}

}  // namespace corvane::outbound_handler_form
