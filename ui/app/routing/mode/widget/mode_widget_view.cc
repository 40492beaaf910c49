/*
 * Draws the route mode page with GTK: a chooser, the shown mode's rules and DNS part, and the
 * dialogs that add modes. Each state from the list cubit passes through OnState, which refreshes
 * the chooser and then rebuilds the body only if the shown mode differs from what is on screen.
 * Edits go the other way, from a row's button or a drop into the ModeEditor, which saves them,
 * while BuildRules brings the rows in line at once. Rows are keyed by the address of their rule
 * and made in batches as the user scrolls. Handlers that could destroy the widget they run in post
 * their work to the loop with a weak reference to the view.
 */
#include "ui/app/routing/mode/widget/mode_widget_view.h"

#include "ui/app/routing/rule/form/rule_form_view.h"
#include "ui/widgets/name.h"
#include "ui/widgets/style.h"

#include <algorithm>
#include <set>

namespace corvane::mode_widget {

using l10n::TextId;
namespace dm = default_route_mode;

namespace {

// Indexed by the numeric value of DefaultRouteMode, so the order here must follow that enum; a new
// mode needs its entry at the matching place.
constexpr TextId kDescriptions[] = {
    TextId::kRuleModeDescBlack,        TextId::kRuleModeDescWhite,
    TextId::kRuleModeDescProxyAll,     TextId::kRuleModeDescRuBlocked,
    TextId::kRuleModeDescRuBlockedAll, TextId::kRuleModeDescDirect};

const char* LeadClass(route_rule::LeadingKind kind) {
  switch (kind) {
    case route_rule::LeadingKind::direct:
      return "kivo-rule-lead-direct";
    case route_rule::LeadingKind::node:
      return "kivo-rule-lead-node";
    case route_rule::LeadingKind::selector:
      return "kivo-rule-lead-selector";
    case route_rule::LeadingKind::block:
      return "kivo-rule-lead-block";
  }
  // Reached for a value that is none of the four enumerators.
  return "";
}

// The dialog owns the button it returns, so the pointer is good for as long as the dialog lives.
Gtk::Button* DialogButton(Gtk::Dialog& dialog, const std::string& text, int response,
                          const std::string& name) {
  Gtk::Button* b = dialog.add_button(text, response);
  b->set_size_request(100, 40);
  widgets::Name(*b, name);
  return b;
}

// Builds a key that tells BuildShown whether the mode on screen still matches the one delivered.
// The zero characters keep neighbouring parts from running together: "ab" then "c" differs from
// "a" then "bc". The id is left out because it is compared separately.
std::string Serialized(const CustomRouteMode& m) {
  return m.name + '\0' + m.routerConfig.SerializeAsString() + '\0' +
         m.dnsRules.SerializeAsString() + '\0' + std::to_string(m.internalDnsServers.size());
}

}  // namespace

// ---- dialogs ----

AddRouteModeDialog::AddRouteModeDialog(Gtk::Window& parent, const l10n::AppLocalizations& l10n,
                                       std::function<void(Result)> done)
    : Gtk::Dialog(l10n.Text(TextId::kRuleAddRouteMode), parent, true),
      template_("mode-copy-default", {}, "", [](const std::string&) {}),
      done_(std::move(done)) {
  Gtk::Box& box = *get_content_area();
  box.set_spacing(8);
  box.set_border_width(10);
  auto* name_caption = Gtk::make_managed<Gtk::Label>(l10n.Text(TextId::kName));
  name_caption->set_halign(Gtk::ALIGN_START);
  box.pack_start(*name_caption, false, false);
  widgets::Name(name_, "mode-name");
  box.pack_start(name_, false, false);
  auto* copy_caption = Gtk::make_managed<Gtk::Label>(l10n.Text(TextId::kRuleCopyDefault));
  copy_caption->set_halign(Gtk::ALIGN_START);
  box.pack_start(*copy_caption, false, false);
  std::vector<widgets::DropDown::Entry> entries;
  for (auto m : dm::kDefaultRouteModes) {
    entries.push_back({std::string(dm::ModeId(m)), dm::toLocalString(m, l10n.language())});
  }
  template_.SetEntries(std::move(entries), "");
  box.pack_start(template_, false, false);
  DialogButton(*this, l10n.Text(TextId::kCancel), Gtk::RESPONSE_CANCEL, "dialog-cancel");
  DialogButton(*this, l10n.Text(TextId::kConfirm), Gtk::RESPONSE_OK, "dialog-confirm");
  // The dialog does not close itself: it reports through `done_`, and the owner destroys it. A
  // response other than OK, such as closing the window, counts as cancelling.
  signal_response().connect([this](int response) {
    if (response == Gtk::RESPONSE_OK) {
      // An empty name: nothing happens and nothing is said.
      if (name_.get_text().empty()) return;
      // Stays empty when the selection matches no mode's id, and the new mode then starts without
      // rules.
      std::optional<DefaultRouteMode> from;
      for (auto m : dm::kDefaultRouteModes) {
        if (template_.Selected() == dm::ModeId(m)) from = m;
      }
      done_(std::make_pair(std::string(name_.get_text()), from));
    } else {
      done_(std::nullopt);
    }
  });
  show_all();
}

DefaultModesDialog::DefaultModesDialog(Gtk::Window& parent, const l10n::AppLocalizations& l10n,
                                       std::function<void(std::optional<DefaultRouteMode>)> done)
    : Gtk::Dialog(l10n.Text(TextId::kRuleDefaultModes), parent, true), done_(std::move(done)) {
  set_default_size(500, -1);
  auto* scroll = Gtk::make_managed<Gtk::ScrolledWindow>();
  scroll->set_policy(Gtk::POLICY_NEVER, Gtk::POLICY_AUTOMATIC);
  scroll->set_propagate_natural_height(true);
  scroll->set_max_content_height(500);
  auto* list = Gtk::make_managed<Gtk::Box>(Gtk::ORIENTATION_VERTICAL, 8);
  list->set_border_width(10);
  scroll->add(*list);
  get_content_area()->pack_start(*scroll, true, true);
  // `none_` is not put in the window. It belongs to the group so that the group's active button is
  // one the user can't see, and no visible mode looks chosen at first.
  Gtk::RadioButton::Group group = none_.get_group();
  for (auto m : dm::kDefaultRouteModes) {
    auto radio = std::make_unique<Gtk::RadioButton>(group);
    widgets::Name(*radio, "default-mode-" + std::string(dm::ModeId(m)));
    auto* texts = Gtk::make_managed<Gtk::Box>(Gtk::ORIENTATION_VERTICAL, 2);
    auto* name = Gtk::make_managed<Gtk::Label>();
    // set_markup parses its text, so the name is escaped in case it holds characters such as & or
    // <.
    name->set_markup("<b>" + Glib::Markup::escape_text(dm::toLocalString(m, l10n.language())) +
                     "</b>");
    name->set_halign(Gtk::ALIGN_START);
    auto* desc = Gtk::make_managed<Gtk::Label>(l10n.Text(kDescriptions[static_cast<int>(m)]));
    desc->set_halign(Gtk::ALIGN_START);
    desc->set_line_wrap(true);
    desc->set_max_width_chars(45);
    desc->get_style_context()->add_class(widgets::type::kBodySmall);
    texts->pack_start(*name, false, false);
    texts->pack_start(*desc, false, false);
    radio->add(*texts);
    // Picking another mode toggles two buttons, the one switched off and the one switched on; just
    // the active one may set `chosen_`. Confirm becomes usable with the first pick.
    radio->signal_toggled().connect([this, m, r = radio.get()] {
      if (!r->get_active()) return;
      chosen_ = m;
      confirm_->set_sensitive(true);
    });
    list->pack_start(*radio, false, false);
    choices_.push_back(std::move(radio));
  }
  DialogButton(*this, l10n.Text(TextId::kCancel), Gtk::RESPONSE_CANCEL, "dialog-cancel");
  confirm_ = DialogButton(*this, l10n.Text(TextId::kConfirm), Gtk::RESPONSE_OK, "dialog-confirm");
  confirm_->set_sensitive(false);
  // A mode picked before cancelling is dropped: `chosen_` is passed on for OK alone.
  signal_response().connect(
      [this](int response) { done_(response == Gtk::RESPONSE_OK ? chosen_ : std::nullopt); });
  show_all();
}

// ---- the page ----

ModeWidgetView::ModeWidgetView(route_mode::ModeListCubit& list, ModeWidgetDeps deps)
    : Gtk::Box(Gtk::ORIENTATION_VERTICAL, 10),
      list_(list),
      deps_(std::move(deps)),
      drop_down_("mode-chooser", {}, "",
                 [this](const std::string& id) {
                   // `updating_` is set while BuildChooser fills the drop-down, so a change made
                   // by code is not taken for the user's choice. `last_` is empty until the first
                   // state has arrived.
                   if (updating_ || !last_) return;
                   for (size_t i = 0; i < last_->modes.size(); ++i) {
                     // Entries carry the mode's id as text, whereas show() wants a position, so
                     // the id is looked up in the list last drawn.
                     if (std::to_string(last_->modes[i].id) == id) {
                       const int index = static_cast<int>(i);
                       auto owner = lifetime_.Ref();
                       // show() emits a state that may refill this drop-down, so it waits until
                       // the drop-down's own callback has returned. The view may be gone by then,
                       // hence the check.
                       deps_.loop.Post([this, index, owner] {
                         if (!owner.expired()) list_.show(index);
                       });
                     }
                   }
                 }),
      add_default_(deps_.l10n.Text(TextId::kRuleDefaultModes)),
      add_custom_(deps_.l10n.Text(TextId::kRuleCustom)) {
  const auto& l = deps_.l10n;
  set_border_width(16);
  // The drop-down gives up width before the delete button does.
  drop_down_.set_size_request(120, -1);
  compact_row_.pack_start(drop_down_, true, true);
  delete_.set_image_from_icon_name("user-trash-symbolic");
  delete_.set_relief(Gtk::RELIEF_NONE);
  delete_.set_tooltip_text(l.Text(TextId::kDelete));
  widgets::Name(delete_, "mode-delete");
  delete_.signal_clicked().connect([this] {
    if (!last_ || last_->shownMode() == nullptr) return;
    // remove() takes the mode by value, so the copy outlasts `last_`, which the next state
    // replaces.
    Spawn(deps_.loop, lifetime_.Ref(), list_.remove(*last_->shownMode()), "delete mode");
  });
  compact_row_.pack_start(delete_, false, false);
  chooser_.add(compact_row_, "compact");
  chip_scroll_.set_policy(Gtk::POLICY_AUTOMATIC, Gtk::POLICY_NEVER);
  chip_scroll_.add(chip_row_);
  chip_scroll_.add_events(Gdk::SCROLL_MASK | Gdk::SMOOTH_SCROLL_MASK);
  chip_scroll_.signal_scroll_event().connect(
      [this](GdkEventScroll* e) {
        // A mouse wheel turned over the row scrolls it sideways, held within its ends.
        double dy = 0;
        // Smooth devices report a fractional distance, while a plain wheel reports just a
        // direction and counts as one step.
        if (e->direction == GDK_SCROLL_SMOOTH) {
          dy = e->delta_y;
        } else if (e->direction == GDK_SCROLL_DOWN) {
          dy = 1;
        } else if (e->direction == GDK_SCROLL_UP) {
          dy = -1;
        }
        auto adj = chip_scroll_.get_hadjustment();
        // One step is 40 pixels. With a range of 0 to 500 and a page of 200 the last position is
        // 300, so a step down from 100 gives 140 and one from 290 stops at 300.
        const double to = std::clamp(adj->get_value() + dy * 40, adj->get_lower(),
                                     adj->get_upper() - adj->get_page_size());
        adj->set_value(to);
        // Connected to run before the default handler, and returning true ends the event here, so
        // the scrolled window does not handle it again.
        return true;
      },
      false);
  chooser_.add(chip_scroll_, "wide");
  header_.pack_start(chooser_, true, true);
  info_.set_image_from_icon_name("dialog-information-symbolic");
  info_.set_relief(Gtk::RELIEF_NONE);
  widgets::Name(info_, "mode-info");
  info_.signal_clicked().connect([this] { OpenInfo(); });
  header_.pack_start(info_, false, false);
  add_.set_image_from_icon_name("list-add-symbolic");
  add_.set_tooltip_text(l.Text(TextId::kRuleAddRouteMode));
  widgets::Name(add_, "mode-add");
  widgets::Name(add_default_, "mode-add-default");
  widgets::Name(add_custom_, "mode-add-custom");
  add_default_.signal_activate().connect([this] { OpenDefaultModes(); });
  add_custom_.signal_activate().connect([this] { OpenCustom(); });
  add_menu_.append(add_default_);
  add_menu_.append(add_custom_);
  add_menu_.show_all();
  add_.set_popup(add_menu_);
  header_.pack_start(add_, false, false);
  pack_start(header_, false, false);

  body_.add(loading_, "loading");
  empty_.set_valign(Gtk::ALIGN_CENTER);
  empty_.set_halign(Gtk::ALIGN_CENTER);
  body_.add(empty_, "empty");
  shown_scroll_.set_policy(Gtk::POLICY_NEVER, Gtk::POLICY_AUTOMATIC);
  shown_scroll_.add(shown_);
  body_.add(shown_scroll_, "shown");
  // BuildShown calls show_all on the parent, which would otherwise reveal this placeholder even
  // when no rows are left to make.
  rules_rest_.set_no_show_all(true);
  // The first signal reports scrolling, the second a change in content or page height. Either can
  // bring the placeholder near the visible part.
  shown_scroll_.get_vadjustment()->signal_value_changed().connect([this] { MaybeMakeMore(); });
  shown_scroll_.get_vadjustment()->signal_changed().connect([this] { MaybeMakeMore(); });
  pack_start(body_, true, true);
  signal_size_allocate().connect([this](Gtk::Allocation& a) { OnWidth(a.get_width()); });
  conn_ = list_.Listen([this](const route_mode::ModeListState& s) { OnState(s); });
  show_all();
  // Comes after show_all because a GtkStack switches just to a child that is itself visible. The
  // call draws the state the list already has, without waiting for the next change.
  OnState(list_.State());
}

ModeWidgetView::~ModeWidgetView() = default;

// get_toplevel gives the topmost ancestor, which is not a window while the page is unattached; the
// result is then null, and callers check for it.
Gtk::Window* ModeWidgetView::Toplevel() { return dynamic_cast<Gtk::Window*>(get_toplevel()); }

void ModeWidgetView::OnWidth(int width) {
  // The arrangement follows the window's content, as every screen's does, not the part of it the
  // page is given beside the navigation.
  if (Gtk::Window* top = Toplevel(); top != nullptr && top->get_child() != nullptr) {
    width = top->get_child()->get_allocated_width();
  }
  // A width of 599 gives the drop-down and 600 the row of chips.
  const bool compact = width < 600;
  // Runs at each allocation, so an unchanged arrangement ends here without touching the stack. The
  // name test lets the first choice through even when it equals the initial value of `compact_`.
  if (compact == compact_ && chooser_.get_visible_child_name() != "") return;
  compact_ = compact;
  chooser_.set_visible_child(compact_ ? "compact" : "wide");
}

void ModeWidgetView::OnState(const route_mode::ModeListState& s) {
  // Stored before anything is drawn, since the chooser's handlers turn ids into positions and find
  // the mode to delete through this copy.
  last_ = s;
  BuildChooser(s);
  BuildShown(s);
}

void ModeWidgetView::BuildChooser(const route_mode::ModeListState& s) {
  // Held for as long as the drop-down is being changed, so its callback ignores those changes.
  updating_ = true;
  std::vector<widgets::DropDown::Entry> entries;
  for (const auto& m : s.modes) entries.push_back({std::to_string(m.id), m.name});
  const CustomRouteMode* shown = s.shownMode();
  const std::string selected = shown ? std::to_string(shown->id) : "";
  // Filling the drop-down again lays the whole page out again: only when the modes changed.
  bool same_entries = entries.size() == chooser_entries_.size();
  for (size_t i = 0; same_entries && i < entries.size(); ++i) {
    same_entries =
        entries[i].id == chooser_entries_[i].id && entries[i].label == chooser_entries_[i].label;
  }
  if (same_entries) {
    drop_down_.SetSelected(selected);
  } else {
    drop_down_.SetEntries(entries, selected);
    chooser_entries_ = std::move(entries);
  }
  delete_.set_sensitive(shown != nullptr);
  updating_ = false;
  // Chips are made again only when the modes themselves changed, never from a chip's own tap.
  bool same = chips_.size() == s.modes.size();
  // A chip's widget name holds the mode's id, so id, label and order are all compared. Edited
  // rules alone leave the chips as they are.
  for (size_t i = 0; same && i < s.modes.size(); ++i) {
    same = chips_[i]->get_name() == "mode-" + std::to_string(s.modes[i].id) &&
           chips_[i]->Label() == s.modes[i].name;
  }
  if (!same) {
    for (auto& c : chips_) chip_row_.remove(*c);
    chips_.clear();
    for (size_t i = 0; i < s.modes.size(); ++i) {
      const CustomRouteMode mode = s.modes[i];
      // The fixed index stays right because any change in the ids, names or order of the modes
      // makes the chips anew.
      const int index = static_cast<int>(i);
      auto owner = lifetime_.Ref();
      widgets::ChipActions actions;
      actions.on_selected = [this, index, owner](bool) {
        deps_.loop.Post([this, index, owner] {
          if (!owner.expired()) list_.show(index);
        });
      };
      actions.on_delete = [this, mode, owner] {
        deps_.loop.Post([this, mode, owner] {
          if (!owner.expired()) Spawn(deps_.loop, lifetime_.Ref(), list_.remove(mode), "delete");
        });
      };
      auto chip = std::make_unique<widgets::WrapChoiceChip>(deps_.loop, deps_.l10n,
                                                            "mode-" + std::to_string(mode.id),
                                                            mode.name, false, std::move(actions));
      chip_row_.pack_start(*chip, false, false);
      chip->show_all();
      chips_.push_back(std::move(chip));
    }
  }
  // Done for each state, as choosing another mode changes the index alone. With -1 no chip is
  // selected.
  for (size_t i = 0; i < chips_.size(); ++i) chips_[i]->SetSelected(static_cast<int>(i) == s.shown);
}

void ModeWidgetView::BuildShown(const route_mode::ModeListState& s) {
  if (s.loading) {
    body_.set_visible_child("loading");
    return;
  }
  const CustomRouteMode* shown = s.shownMode();
  if (shown == nullptr) {
    // Tells a list without modes apart from one where none is selected.
    empty_.set_text(
        deps_.l10n.Text(s.modes.empty() ? TextId::kRuleNoModes : TextId::kRuleSelectMode));
    body_.set_visible_child("empty");
    editor_.reset();
    read_only_.reset();
    shown_id_ = 0;
    return;
  }
  body_.set_visible_child("shown");
  const bool read_only = list_.readOnly(*shown);
  // A save made here comes back from the database as a new list. If its content equals what is
  // held, the widgets stay, and with them the opened rows and the scroll position. If the mode has
  // switched between read-only and editable, the matching holder is empty and the page is rebuilt.
  if (shown->id == shown_id_) {
    if (read_only && read_only_ && Serialized(*read_only_) == Serialized(*shown)) return;
    if (!read_only && editor_ && Serialized(editor_->row()) == Serialized(*shown)) return;
  }
  shown_id_ = shown->id;
  // The parts go before the editor is replaced below, because the DNS part was handed a pointer to
  // it.
  for (auto& part : shown_parts_) shown_.remove(*part);
  shown_parts_.clear();
  // These two boxes are reused rather than made again. They are taken out here so that they can be
  // packed after the new heading or button; on the first build they have no parent.
  if (rules_box_.get_parent() != nullptr) shown_.remove(rules_box_);
  if (rules_rest_.get_parent() != nullptr) shown_.remove(rules_rest_);
  // Must come before the old editor or read-only copy is replaced: rows are keyed by the addresses
  // of its rules, and a new config could reuse an address.
  ClearRuleRows();
  rows_wanted_ = kRowsAtFirst;
  if (read_only) {
    editor_.reset();
    // A copy of its own, because the rows keep pointers into its rules and `s` does not outlive
    // the notification.
    read_only_ = *shown;
    auto heading = std::make_unique<Gtk::Label>(deps_.l10n.Text(TextId::kRuleRouterRules));
    heading->set_halign(Gtk::ALIGN_START);
    heading->set_tooltip_text(deps_.l10n.Text(TextId::kRuleInfoRules));
    heading->get_style_context()->add_class(widgets::type::kTitleSmall);
    shown_.pack_start(*heading, false, false);
    shown_parts_.push_back(std::move(heading));
  } else {
    read_only_.reset();
    editor_ = std::make_unique<route_mode::ModeEditor>(list_, *shown);
    auto add = std::make_unique<Gtk::Button>(deps_.l10n.Text(TextId::kRuleAddRouterRule));
    add->set_halign(Gtk::ALIGN_START);
    widgets::Name(*add, "mode-add-rule");
    add->signal_clicked().connect(
        [this] { Spawn(deps_.loop, lifetime_.Ref(), EditRule(this, -1), "add rule"); });
    shown_.pack_start(*add, false, false);
    shown_parts_.push_back(std::move(add));
  }
  rules_box_.get_style_context()->add_class("kivo-rule-list");
  shown_.pack_start(rules_box_, false, false);
  shown_.pack_start(rules_rest_, false, false);
  BuildRules();
  if (deps_.dns) {
    // The first argument is null for a read-only mode. The returned widget is owned by
    // `shown_parts_` from here on and is deleted at the next rebuild; null means there is no DNS
    // part.
    if (Gtk::Widget* dns = deps_.dns(editor_.get(), editor_ ? editor_->row() : *read_only_)) {
      shown_.pack_start(*dns, false, false);
      shown_parts_.emplace_back(dns);
    }
  }
  shown_.show_all();
}

// Gives the config the rows are drawn from: the editor's live row if there is one, otherwise the
// read-only copy, or null when no mode is on screen.
static const kivo::router::RouterConfig* ModeConfig(
    route_mode::ModeEditor* editor, const std::optional<CustomRouteMode>& read_only) {
  if (editor != nullptr) return &editor->row().routerConfig;
  return read_only ? &read_only->routerConfig : nullptr;
}

// Finds a rule by address, not content, so two identical rules stay apart and a row finds its
// present place after others have moved. The pointer is compared but not dereferenced, so one to a
// rule already deleted merely gives -1.
int ModeWidgetView::IndexOf(const route_rule::RuleConfig* rule) const {
  const kivo::router::RouterConfig* config = ModeConfig(editor_.get(), read_only_);
  if (config == nullptr) return -1;
  for (int i = 0; i < config->rules_size(); ++i) {
    if (&config->rules(i) == rule) return i;
  }
  return -1;
}

void ModeWidgetView::ClearRuleRows() {
  for (auto& [rule, parts] : rows_) {
    // The expanders are made with plain `new` and not managed by GTK, so they are deleted by hand.
    // Their managed children, the buttons included, go with them.
    rules_box_.remove(*parts.expander);
    delete parts.expander;
  }
  rows_.clear();
  row_order_.clear();
}

// Brings the rows in line with the config while keeping each row whose rule is still there, so an
// opened row stays open. It is called after each edit and for each further batch. With 50 rules
// and `rows_wanted_` at 20, it makes 20 rows and leaves 30 to the placeholder.
void ModeWidgetView::BuildRules() {
  const kivo::router::RouterConfig* config = ModeConfig(editor_.get(), read_only_);
  if (config == nullptr) {
    ClearRuleRows();
    return;
  }
  const size_t total = static_cast<size_t>(config->rules_size());
  const size_t made = std::min(total, rows_wanted_);
  std::set<const route_rule::RuleConfig*> live;
  for (size_t i = 0; i < made; ++i) live.insert(&config->rules(static_cast<int>(i)));
  // Drops rows whose rule has been removed, or has moved beyond the part being made, before new
  // ones are added.
  for (auto it = rows_.begin(); it != rows_.end();) {
    if (live.count(it->first) != 0) {
      ++it;
      continue;
    }
    rules_box_.remove(*it->second.expander);
    // `row_order_` mirrors the order of the box's children and has to change along with the box,
    // or the position check below would compare the wrong rows.
    std::erase(row_order_, it->second.expander);
    delete it->second.expander;
    it = rows_.erase(it);
  }
  for (size_t n = 0; n < made; ++n) {
    const int i = static_cast<int>(n);
    const route_rule::RuleConfig* rule = &config->rules(i);
    auto at = rows_.find(rule);
    if (at == rows_.end()) {
      at = rows_.emplace(rule, MakeRuleRow(*rule, editor_ != nullptr)).first;
      rules_box_.pack_start(*at->second.expander, false, false);
      row_order_.push_back(at->second.expander);
    }
    RuleRowParts& parts = at->second;
    // Moving a child costs a walk of the box: only rows out of place move.
    if (row_order_[n] != parts.expander) {
      // With rows A, B, C and rules C, A, B, just C is moved: it goes to the front in both the box
      // and `row_order_`, after which A and B already match.
      rules_box_.reorder_child(*parts.expander, i);
      std::erase(row_order_, parts.expander);
      row_order_.insert(row_order_.begin() + i, parts.expander);
    }
    // Names follow the position, not the rule, so after a move the first row is again "rule-0" and
    // its edit button "rule-0-edit".
    const std::string key = "rule-" + std::to_string(i);
    if (parts.expander->get_name() != key) {
      widgets::Name(*parts.expander, key);
      for (auto& [button, suffix] : parts.buttons) widgets::Name(*button, key + "-" + suffix);
    }
  }
  rows_left_ = static_cast<int>(total - made);
  MeasureRow();
  HoldRest();
  // A mode without rules shows only the add button.
  rules_box_.set_no_show_all(total == 0);
  rules_box_.set_visible(total > 0);
}

// For 30 rows left and a measured height of 32 this gives 30 * (32 + 8) = 1200 pixels; before a
// height is known, 30 stands in for it and gives 1140.
void ModeWidgetView::HoldRest() {
  // The rows not made yet hold their place, so the scroll bar tells the mode's length.
  rules_rest_.set_size_request(-1, rows_left_ * ((row_height_ > 1 ? row_height_ : 30) + 8));
  rules_rest_.set_visible(rows_left_ > 0);
}

void ModeWidgetView::MeasureRow() {
  if (row_height_ != 0 || row_order_.empty()) return;
  // A closed row's natural height, asked of the first row once it is in the window.
  int minimum = 0, natural = 0;
  row_order_[0]->get_preferred_height(minimum, natural);
  // A height of 1 or less is not kept, so `row_height_` stays 0 and the next BuildRules measures
  // again.
  if (natural > 1) row_height_ = natural;
}

void ModeWidgetView::MaybeMakeMore() {
  // Allows one waiting batch at a time, and does nothing once the placeholder is hidden or out of
  // the page.
  if (more_posted_ || !rules_rest_.get_visible() || rules_rest_.get_parent() == nullptr) return;
  auto adj = shown_scroll_.get_vadjustment();
  int x = 0, y = 0;
  if (!rules_rest_.translate_coordinates(shown_, 0, 0, x, y)) return;
  // Looks half a page past the visible part. Scrolled to 400 with a page of 600 this is 1300: a
  // placeholder starting at 1250 gets its rows now, one at 1400 waits.
  const double shown_to = adj->get_value() + 1.5 * adj->get_page_size();
  if (shown_to < y) return;
  // Not from inside the adjustment's own signal: the rows change the adjustment again.
  more_posted_ = true;
  auto owner = lifetime_.Ref();
  deps_.loop.Post([this, owner] {
    if (owner.expired()) return;
    // Cleared before the rows are made, because making them changes the adjustment, and that
    // signal must be able to ask for the next batch if the placeholder is still near.
    more_posted_ = false;
    rows_wanted_ = rows_.size() + kRowsMore;
    BuildRules();
  });
}

ModeWidgetView::RuleRowParts ModeWidgetView::MakeRuleRow(const route_rule::RuleConfig& rule,
                                                         bool editable) {
  const auto& l = deps_.l10n;
  RuleRowParts parts;
  // Not managed: the caller stores it in `rows_`, and BuildRules or ClearRuleRows deletes it.
  auto* row = new Gtk::Expander();
  parts.expander = row;
  row->get_style_context()->add_class("kivo-rule-row");
  auto* title = Gtk::make_managed<Gtk::Box>(Gtk::ORIENTATION_HORIZONTAL, 8);
  const route_rule::Leading lead = route_rule::getLeading(rule, l, deps_.node_names);
  auto* chip = Gtk::make_managed<Gtk::Label>(lead.text);
  chip->get_style_context()->add_class("kivo-rule-lead");
  chip->get_style_context()->add_class(LeadClass(lead.kind));
  title->pack_start(*chip, false, false);
  auto* name = Gtk::make_managed<Gtk::Label>(rule.rule_name());
  name->set_ellipsize(Pango::ELLIPSIZE_END);
  title->pack_start(*name, false, false);
  title->show_all();
  if (editable) {
    // Dragging a row's title onto another row moves the rule there (above it, or below it when
    // dropped on the lower half).
    const std::vector<Gtk::TargetEntry> targets{
        Gtk::TargetEntry("kivo-rule-row", Gtk::TARGET_SAME_APP)};
    // A plain box has no window of its own to receive the mouse, so the title is wrapped in an
    // event box to be draggable.
    auto* handle = Gtk::make_managed<Gtk::EventBox>();
    handle->add(*title);
    handle->drag_source_set(targets, Gdk::BUTTON1_MASK, Gdk::ACTION_MOVE);
    const route_rule::RuleConfig* identity = &rule;
    handle->signal_drag_begin().connect(
        [this, identity](const Glib::RefPtr<Gdk::DragContext>&) { dragged_ = identity; });
    handle->signal_drag_data_get().connect(
        [](const Glib::RefPtr<Gdk::DragContext>&, Gtk::SelectionData& data, guint, guint) {
          // The byte is a mere token, since a drop needs some data; which rule is being dragged is
          // remembered in `dragged_`.
          data.set("kivo-rule-row", 8, reinterpret_cast<const guint8*>("r"), 1);
        });
    row->drag_dest_set(targets, Gtk::DEST_DEFAULT_ALL, Gdk::ACTION_MOVE);
    auto owner = lifetime_.Ref();
    row->signal_drag_data_received().connect(
        [this, row, identity, owner](const Glib::RefPtr<Gdk::DragContext>&, int, int y,
                                     const Gtk::SelectionData&, guint, guint) {
          // Both places are looked up at the drop, as the rules may have changed since the drag
          // began. A rule that is gone gives -1, and the drop is ignored.
          const int from = IndexOf(dragged_);
          const int onto = IndexOf(identity);
          dragged_ = nullptr;
          if (from < 0 || onto < 0) return;
          // The target counts the gaps between rows, as the down button's index + 2 does. Row 0
          // dropped on the lower half of row 2 gives 3, the gap below row 2; the upper half gives
          // 2.
          const int to = y > row->get_allocated_height() / 2 ? onto + 1 : onto;
          // BuildRules may move or delete the row whose signal is running, so the move waits for
          // the loop. The editor may be gone by then if a read-only mode or none is now shown.
          deps_.loop.Post([this, from, to, owner] {
            if (owner.expired() || editor_ == nullptr) return;
            editor_->rules().move(from, to);
            BuildRules();
          });
        });
    handle->show_all();
    row->set_label_widget(*handle);
  } else {
    row->set_label_widget(*title);
  }
  parts.body = Gtk::make_managed<Gtk::Box>(Gtk::ORIENTATION_VERTICAL, 2);
  parts.body->set_border_width(10);
  row->add(*parts.body);
  if (editable) {
    // The buttons exist from the start (they carry the row's names); the summary waits until the
    // row is first opened.
    auto* buttons = Gtk::make_managed<Gtk::Box>(Gtk::ORIENTATION_HORIZONTAL, 5);
    auto owner = lifetime_.Ref();
    const route_rule::RuleConfig* identity = &rule;
    auto button = [&](const std::string& suffix, const std::string& label,
                      std::function<void(int)> run) {
      auto* b = Gtk::make_managed<Gtk::Button>(label);
      b->set_relief(Gtk::RELIEF_NONE);
      b->signal_clicked().connect([this, run, owner, identity] {
        // Deleting a rule destroys the very button that was clicked, so the action runs after the
        // click has been handled. The index is looked up at that moment, and nothing happens if
        // the rule has gone.
        deps_.loop.Post([this, run, owner, identity] {
          if (owner.expired()) return;
          const int index = IndexOf(identity);
          if (index >= 0) run(index);
        });
      });
      buttons->pack_start(*b, false, false);
      parts.buttons.emplace_back(b, suffix);
    };
    button("edit", l.Text(TextId::kEdit), [this](int index) {
      Spawn(deps_.loop, lifetime_.Ref(), EditRule(this, index), "edit");
    });
    button("delete", l.Text(TextId::kDelete), [this](int index) {
      editor_->rules().remove(index);
      // The rule list does the edit and the saving; the rows have to be brought in line
      // separately. When the save comes back through the watch, the content matches and nothing is
      // rebuilt.
      BuildRules();
    });
    button("up", "↑", [this](int index) {
      // Held at 0, so the first row stays where it is.
      editor_->rules().move(index, std::max(0, index - 1));
      BuildRules();
    });
    button("down", "↓", [this](int index) {
      editor_->rules().move(index, index + 2);
      BuildRules();
    });
    parts.body->pack_end(*buttons, false, false);
  }
  row->property_expanded().signal_changed().connect([this, row, identity = &rule, editable] {
    // `parts` is returned by value, so the stored entry has to be looked up here; marking the
    // local one as filled would have no lasting effect. The text is made at the first opening and
    // kept after that.
    auto at = rows_.find(identity);
    if (row->get_expanded() && at != rows_.end() && !at->second.filled) {
      FillRuleBody(at->second, *identity, editable);
    }
  });
  row->show_all();
  return parts;
}

void ModeWidgetView::FillRuleBody(RuleRowParts& parts, const route_rule::RuleConfig& rule,
                                  bool /*editable*/) {
  parts.filled = true;
  int at = 0;
  for (const std::string& line : route_rule::children(rule, deps_.l10n, deps_.node_names)) {
    auto* text = Gtk::make_managed<Gtk::Label>(line);
    text->set_halign(Gtk::ALIGN_START);
    text->set_xalign(0);
    text->set_line_wrap(true);
    text->get_style_context()->add_class(widgets::type::kLabelSmall);
    parts.body->pack_start(*text, false, false);
    // The buttons were added to the body first, so each line is moved ahead of them, to position
    // 0, 1, 2 and so on, which keeps the summary in order.
    parts.body->reorder_child(*text, at++);
  }
  parts.body->show_all();
}

// Edits the rule at `index`, or makes a new one when it is negative. The dialog works on a copy,
// so cancelling leaves the mode untouched.
runtime::Task<void> ModeWidgetView::EditRule(ModeWidgetView* view, int index) {
  route_mode::ModeEditor* editor = view->editor_.get();
  if (editor == nullptr) co_return;
  std::optional<route_rule::RuleConfig> original;
  if (index >= 0) {
    if (index >= editor->row().routerConfig.rules_size()) co_return;
    original = editor->row().routerConfig.rules(index);
  }
  rule_form::ConditionEditorDeps deps{view->deps_.loop, view->deps_.l10n, view->deps_.sets};
  auto dialog = rule_form::EditRule(view->deps_.place(), deps, view->deps_.reads, original);
  std::optional<route_rule::RuleConfig> saved = co_await std::move(dialog);
  // While the dialog was open another mode may have been shown, or this one rebuilt, which
  // replaces the editor. The pointer is just compared here, and the result is dropped rather than
  // written into a different row.
  if (!saved || view->editor_.get() != editor) co_return;
  if (index < 0) {
    editor->rules().add(std::move(*saved));
  } else {
    editor->rules().replace(index, std::move(*saved));
  }
  view->BuildRules();
}

void ModeWidgetView::OpenDefaultModes() {
  Gtk::Window* top = Toplevel();
  if (top == nullptr) return;
  auto owner = lifetime_.Ref();
  // The callback runs inside the dialog's own response signal, so destroying the dialog is posted
  // to the loop. The chosen mode is captured by value, since the dialog is gone before it is used.
  dialog_ = std::make_unique<DefaultModesDialog>(
      *top, deps_.l10n, [this, owner](std::optional<DefaultRouteMode> mode) {
        deps_.loop.Post([this, owner, mode] {
          if (owner.expired()) return;
          dialog_.reset();
          if (mode) Spawn(deps_.loop, lifetime_.Ref(), list_.addDefault(*mode), "default mode");
        });
      });
}

void ModeWidgetView::OpenCustom() {
  Gtk::Window* top = Toplevel();
  if (top == nullptr) return;
  auto owner = lifetime_.Ref();
  // As with the built-in modes, the dialog is destroyed from the loop and not from its own signal.
  // The result is copied into the posted task: first the typed name, then the optional template.
  dialog_ = std::make_unique<AddRouteModeDialog>(
      *top, deps_.l10n, [this, owner](AddRouteModeDialog::Result result) {
        deps_.loop.Post([this, owner, result] {
          if (owner.expired()) return;
          dialog_.reset();
          if (result) {
            Spawn(deps_.loop, lifetime_.Ref(), list_.addCustom(result->first, result->second),
                  "custom mode");
          }
        });
      });
}

void ModeWidgetView::OpenInfo() {
  // Without a place to show it in, the information button does nothing.
  if (!deps_.place) return;
  Spawn(deps_.loop, lifetime_.Ref(), ShowModeInfo(deps_.place()), "mode information");
}

runtime::Task<void> ShowModeInfo(widgets::EditorPlace place) {
  const l10n::AppLocalizations& l = place.l10n;
  // The box, icon and labels are locals of the coroutine, so they live until the awaited dialog
  // has ended. The task must therefore wait for the dialog rather than start it and return.
  Gtk::Box box(Gtk::ORIENTATION_VERTICAL, 10);
  Gtk::Image icon;
  icon.set_from_icon_name("dialog-information-symbolic", Gtk::ICON_SIZE_DIALOG);
  box.pack_start(icon, false, false);
  std::vector<std::unique_ptr<Gtk::Label>> paragraphs;
  for (TextId id : {TextId::kRuleInfoRules, TextId::kRuleInfoDns, TextId::kRuleInfoInternalDns,
                    TextId::kRuleInfoNodeSet, TextId::kRuleInfoInboundDns}) {
    auto p = std::make_unique<Gtk::Label>(l.Text(id));
    p->set_line_wrap(true);
    p->set_max_width_chars(50);
    p->set_xalign(0);
    p->get_style_context()->add_class(widgets::type::kBodyLarge);
    box.pack_start(*p, false, false);
    paragraphs.push_back(std::move(p));
  }
  box.show_all();
  // There is nothing to save, so confirming just closes the dialog, and the boolean result is
  // thrown away below.
  std::function<void(widgets::AdaptiveContext<bool>&)> none =
      [](widgets::AdaptiveContext<bool>& ctx) { ctx.Close(true); };
  widgets::AdaptiveOptions options;
  options.editable = false;
  options.cancel_text = l.Text(TextId::kClose);
  auto shown = widgets::showMyAdaptiveDialog<bool>(place, box, none, options);
  (void)co_await std::move(shown);
}

}  // namespace corvane::mode_widget
