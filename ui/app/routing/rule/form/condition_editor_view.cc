/*
 * Builds a GTK editor for one routing condition and keeps its widgets in step with that message.
 * The condition is the single source of state: a handler writes to it and then calls OnChanged,
 * which redraws through RefreshNow and afterwards tells the parent. Builders register what a
 * redraw needs, either a check box with its getter or a refresher that rebuilds a list of chips or
 * rows, so they must all run before the first RefreshNow. Handlers hold references and pointers
 * into the condition, which therefore has to outlive the view and stay at the same address.
 */
#include "ui/app/routing/rule/form/condition_editor_view.h"

#include "ui/app/routing/labels/routing_labels.h"
#include "ui/app/routing/repo/db_helper.h"
#include "ui/app/routing/rule/condition_edits.h"
#include "ui/widgets/chips.h"
#include "ui/widgets/name.h"
#include "ui/widgets/set_picker/set_picker_view.h"
#include "ui/widgets/style.h"

#include <utility>

namespace corvane::rule_form {

using l10n::TextId;
using route_rule::ConditionSection;
namespace net = kivo::common::net;

namespace {

// Indexed by panel number: entry i decides when panel i is highlighted. The order must match the
// headers in the constructor and the numbers the Build methods pass to Panel().
constexpr ConditionSection kPanelSections[ConditionEditorView::kPanels] = {
    ConditionSection::inbound, ConditionSection::domain,  ConditionSection::ip,
    ConditionSection::srcIp,   ConditionSection::app,     ConditionSection::all,
    ConditionSection::port,    ConditionSection::protocol};

// Packs a heading into `box` and hands the widget to `owned`. The returned reference stays good
// only as long as that vector keeps the label.
Gtk::Label& Caption(Gtk::Box& box, const std::string& text,
                    std::vector<std::unique_ptr<Gtk::Widget>>& owned) {
  auto label = std::make_unique<Gtk::Label>(text);
  label->set_halign(Gtk::ALIGN_START);
  label->get_style_context()->add_class(widgets::type::kLabelLarge);
  box.pack_start(*label, false, false);
  Gtk::Label& out = *label;
  owned.push_back(std::move(label));
  return out;
}

}  // namespace

// `condition` is kept by reference and edited in place. `position` counts from zero, and `form`
// may be null, in which case no validator is registered.
ConditionEditorView::ConditionEditorView(ConditionEditorDeps deps, Condition& condition,
                                         std::string scope, int position, bool deletable,
                                         std::function<void()> on_delete,
                                         std::function<void()> on_change,
                                         route_rule::RouteRuleForm* form)
    : Gtk::Box(Gtk::ORIENTATION_VERTICAL, 8),
      deps_(deps),
      condition_(condition),
      scope_(std::move(scope)),
      on_delete_(std::move(on_delete)),
      on_change_(std::move(on_change)),
      form_(form) {
  const auto& l = deps_.l10n;
  get_style_context()->add_class("kivo-rule-condition");
  set_border_width(10);
  title_.set_halign(Gtk::ALIGN_START);
  title_.get_style_context()->add_class(widgets::type::kTitleSmall);
  title_row_.pack_start(title_, true, true);
  delete_.set_image_from_icon_name("user-trash-symbolic");
  delete_.set_tooltip_text(l.Text(TextId::kDelete));
  delete_.set_relief(Gtk::RELIEF_NONE);
  widgets::Name(delete_, scope_ + "-delete");
  delete_.signal_clicked().connect([this] {
    if (on_delete_) on_delete_();
  });
  title_row_.pack_end(delete_, false, false);
  pack_start(title_row_, false, false);

  for (Gtk::Label* label : {&explain_, &count_, &warning_}) {
    label->set_halign(Gtk::ALIGN_START);
    label->set_xalign(0);
    label->set_line_wrap(true);
    label->set_max_width_chars(50);
    pack_start(*label, false, false);
  }
  explain_.set_text(l.Text(TextId::kRuleConditionExplain));
  explain_.get_style_context()->add_class(widgets::type::kBodySmall);
  warning_.set_text(l.Text(TextId::kRuleDomainIpWarning));
  warning_.get_style_context()->add_class("kivo-rule-warning");
  // Keeps the final show_all() from revealing the warning; RefreshNow alone decides whether it is
  // visible.
  warning_.set_no_show_all(true);

  flags_.set_selection_mode(Gtk::SELECTION_NONE);
  flags_.set_column_spacing(5);
  pack_start(flags_, false, false);
  // Check() packs into a Gtk::Box while flags_ is a FlowBox, so each flag gets a small box of its
  // own, which owned_ keeps alive.
  auto flag = [this](const std::string& name, const std::string& label, auto get, auto set) {
    auto box = std::make_unique<Gtk::Box>(Gtk::ORIENTATION_HORIZONTAL);
    Check(*box, scope_ + "-" + name, label, get, set);
    flags_.add(*box);
    owned_.push_back(std::move(box));
  };
  // The lambdas below capture `c` by reference and run long after the constructor returns. That
  // works because such a capture refers to the condition itself, not to this local name.
  Condition& c = condition_;
  flag(
      "fake-ip", "Fake IP", [&c] { return c.fake_ip(); }, [&c](bool v) { c.set_fake_ip(v); });
  flag(
      "no-domain", l.Text(TextId::kRuleNoDomainInfo), [&c] { return c.has_no_domain(); },
      [&c](bool v) { c.set_has_no_domain(v); });
  flag(
      "ipv6", "IPv6", [&c] { return c.ipv6(); }, [&c](bool v) { c.set_ipv6(v); });

  network_label_.set_text("Network");
  network_row_.pack_start(network_label_, false, false);
  // Same order as kValues in RefreshNow, since networks_[i] is matched to its value by index in
  // both places.
  const std::pair<net::Network, const char*> kNetworks[] = {
      {net::TCP, "TCP"}, {net::UDP, "UDP"}, {net::ICMP, "ICMP"}};
  for (size_t i = 0; i < 3; ++i) {
    auto [value, text] = kNetworks[i];
    networks_[i] = std::make_unique<Gtk::ToggleButton>(text);
    std::string lower = text;
    // Widget names use lower case: with the scope "r0", "TCP" gives "r0-tcp".
    for (char& ch : lower) ch = static_cast<char>(std::tolower(ch));
    widgets::Name(*networks_[i], scope_ + "-" + lower);
    networks_[i]->get_style_context()->add_class("kivo-chip");
    networks_[i]->signal_toggled().connect([this, i, value] {
      // RefreshNow also toggles these buttons. Without this test a redraw would write back into
      // the condition and start another redraw.
      if (updating_) return;
      route_rule::SetNetwork(condition_, value, networks_[i]->get_active());
      OnChanged();
    });
    network_row_.pack_start(*networks_[i], false, false);
  }
  pack_start(network_row_, false, false);

  // One title per panel, in the order of kPanelSections.
  const std::string headers[kPanels] = {
      l.Text(TextId::kRuleInbound),
      l.Text(TextId::kRuleDomain),
      l.Text(TextId::kRuleDestination) + " " + l.Text(TextId::kRuleIpSet),
      l.Text(TextId::kRuleSource) + " IP",
      l.Text(TextId::kRuleApp),
      l.Text(TextId::kRuleDomain) + "/IP/" + l.Text(TextId::kRuleApp),
      l.Text(TextId::kRulePort),
      l.Text(TextId::kRuleProtocol)};
  for (int i = 0; i < kPanels; ++i) {
    panels_[i].set_label(headers[i]);
    panels_[i].set_expanded(false);
    widgets::Name(panels_[i], scope_ + "-panel-" + std::to_string(i));
    bodies_[i].set_orientation(Gtk::ORIENTATION_VERTICAL);
    bodies_[i].set_spacing(8);
    bodies_[i].set_border_width(8);
    panels_[i].add(bodies_[i]);
    pack_start(panels_[i], false, false);
  }
  // The builders fill the bodies packed above and register checks and refreshers. They must come
  // before RefreshNow below, which is what first shows the condition's existing values.
  BuildInbound();
  BuildDomain();
  BuildIp(false);
  BuildIp(true);
  BuildApp();
  BuildAll();
  BuildPorts();
  BuildProtocols();

  if (form_ != nullptr) {
    // Typed text that was never added is committed on Save.
    validator_ = form_->addValidator([this] {
      // Gathers the result of several commits so that OnChanged runs once at the end, and not at
      // all when the fields were empty.
      bool changed = false;
      if (!app_entry_.get_text().empty()) {
        auto* id = condition_.add_app_ids();
        id->set_type(app_type_);
        id->set_value(app_entry_.get_text());
        app_entry_.set_text("");
        changed = true;
      }
      // Commit stands on the left of || on purpose. With `changed` first, a pending app entry
      // would short-circuit the expression and the inbound text would stay uncommitted.
      changed = Commit(inbound_entry_, *condition_.mutable_inbound_tags()) || changed;
      changed = Commit(set_name_entry_, *condition_.mutable_all_tags()) || changed;
      if (changed) OnChanged();
      // Pending text is taken over as it is, so this validator never holds back the form.
      return true;
    });
  }
  // Has to precede show_all(), because it sets the no-show-all flag that keeps the delete button
  // hidden when the condition can't be deleted.
  SetPosition(position, deletable);
  RefreshNow();
  show_all();
}

ConditionEditorView::~ConditionEditorView() {
  // The validator captures `this`, so it must not stay registered after the view is gone. This
  // also means that the form has to outlive the view.
  if (form_ != nullptr) form_->removeValidator(validator_);
}

// Called again when the condition moves or its deletability changes. The title counts from one, so
// position 0 is shown as 1.
void ConditionEditorView::SetPosition(int position, bool deletable) {
  title_.set_text(deps_.l10n.Text(TextId::kRuleCondition) + " " + std::to_string(position + 1));
  delete_.set_visible(deletable);
  // Hiding alone would not last: a later show_all() on this view or a parent would bring the
  // button back.
  delete_.set_no_show_all(!deletable);
}

// Reads the flags cached by the last RefreshNow, so the number is current only after a change has
// gone through OnChanged.
int ConditionEditorView::EnabledCount() const {
  int n = 0;
  for (const auto& [section, on] : nontrivial_) n += on ? 1 : 0;
  return n;
}

// To be called after each edit of the condition. The redraw comes first, so a parent that asks for
// EnabledCount() in its hook gets the new number.
void ConditionEditorView::OnChanged() {
  RefreshNow();
  if (on_change_) on_change_();
}

// Brings the widgets in line with the condition without calling on_change_. It is meant to run
// after edits, as it reads the condition and changes only the view's own state.
void ConditionEditorView::RefreshNow() {
  // Must come first: the count, the warning and the panel highlights below all read nontrivial_.
  route_rule::updateConditionNontrivial(condition_, nontrivial_);
  count_.set_text(deps_.l10n.Format(TextId::kRuleEnabledSubconditions, {{"n", EnabledCount()}}));
  // The warning appears only while the domain and the destination IP sections are both in use;
  // either one alone leaves it hidden.
  const bool warn = nontrivial_[ConditionSection::domain] && nontrivial_[ConditionSection::ip];
  warning_.set_visible(warn);
  for (int i = 0; i < kPanels; ++i) {
    auto ctx = panels_[i].get_style_context();
    if (nontrivial_[kPanelSections[i]]) {
      ctx->add_class("kivo-rule-section-on");
    } else {
      ctx->remove_class("kivo-rule-section-on");
    }
  }
  // set_active() emits the toggled signal synchronously when the state differs. The flag makes
  // those handlers return at once, so only toggles by the user reach the condition.
  updating_ = true;
  for (size_t i = 0; i < checks_.size(); ++i) checks_[i]->set_active(check_values_[i]());
  const net::Network kValues[] = {net::TCP, net::UDP, net::ICMP};
  for (size_t i = 0; i < 3; ++i) {
    networks_[i]->set_active(route_rule::HasNetwork(condition_, kValues[i]));
  }
  updating_ = false;
  // These rebuild the chip and row lists from scratch, destroying the old widgets. A deletion
  // started from one of those widgets is therefore posted to the loop instead of running inside
  // its own signal handler.
  for (auto& refresh : refreshers_) refresh();
}

// The button is kept alive by owned_ but not placed anywhere; the caller packs the returned
// reference.
Gtk::Button& ConditionEditorView::AddButton(const std::string& name,
                                            std::function<void()> on_press) {
  auto button = std::make_unique<Gtk::Button>();
  button->set_image_from_icon_name("list-add-symbolic");
  button->set_relief(Gtk::RELIEF_NONE);
  widgets::Name(*button, name);
  button->signal_clicked().connect(std::move(on_press));
  Gtk::Button& out = *button;
  owned_.push_back(std::move(button));
  return out;
}

// Binds a check box to a getter and a setter. A user's toggle goes through `set` and OnChanged,
// while RefreshNow pulls the state back through `get`, so two boxes over the same field stay
// equal.
Gtk::CheckButton& ConditionEditorView::Check(Gtk::Box& box, const std::string& name,
                                             const std::string& label, std::function<bool()> get,
                                             std::function<void(bool)> set) {
  auto check = std::make_unique<Gtk::CheckButton>(label);
  widgets::Name(*check, name);
  if (auto* child = dynamic_cast<Gtk::Label*>(check->get_child())) {
    child->set_line_wrap(true);
    child->set_max_width_chars(45);
  }
  // The unique_ptr is moved into owned_ below, so the handler keeps the plain pointer, which stays
  // valid after the move.
  Gtk::CheckButton* raw = check.get();
  check->signal_toggled().connect([this, raw, set] {
    if (updating_) return;
    set(raw->get_active());
    OnChanged();
  });
  box.pack_start(*check, false, false);
  // checks_ and check_values_ are parallel: RefreshNow pairs them by index, so an entry must be
  // added to both or to neither.
  checks_.push_back(raw);
  check_values_.push_back(std::move(get));
  owned_.push_back(std::move(check));
  return *raw;
}

// Returns an empty wrapping container that owned_ keeps alive, so refreshers can hold a reference
// to it for as long as the view exists.
Gtk::FlowBox& ConditionEditorView::Chips(Gtk::Box& box) {
  auto wrap = std::make_unique<Gtk::FlowBox>();
  wrap->set_selection_mode(Gtk::SELECTION_NONE);
  wrap->set_column_spacing(10);
  wrap->set_row_spacing(10);
  wrap->set_max_children_per_line(30);
  box.pack_start(*wrap, false, false);
  Gtk::FlowBox& out = *wrap;
  owned_.push_back(std::move(wrap));
  return out;
}

namespace {

void ClearWrap(Gtk::FlowBox& wrap) {
  // get_children() returns a separate vector, so removing children inside the loop does not
  // disturb the iteration.
  for (Gtk::Widget* child : wrap.get_children()) {
    wrap.remove(*child);
    delete child;
  }
}

// A chip that deletes on a double tap or from its menu; the deletion runs on the next turn, after
// the chip's own handler has returned.
void AddChip(Gtk::FlowBox& wrap, runtime::Loop& loop, const l10n::AppLocalizations& l10n,
             const std::string& name, const std::string& label, std::function<void()> on_delete,
             runtime::OwnerRef owner) {
  // Deleting leads to OnChanged and a rebuild that destroys this chip, hence the post. The view
  // may also go away before the posted call runs, so `owner` is tested at that moment, not when
  // the chip is pressed.
  auto later = [&loop, on_delete, owner] {
    loop.Post([on_delete, owner] {
      if (!owner.expired()) on_delete();
    });
  };
  auto* chip = new widgets::WrapChip(loop, l10n, name, label, later);
  auto* child = new Gtk::FlowBoxChild();
  child->add(*chip);
  child->show_all();
  wrap.add(*child);
}

}  // namespace

// Rebuilds the chips for one text list. `values` is captured by reference in the delete handlers
// and so must be a list inside the condition, not a temporary.
void ConditionEditorView::FillChips(Gtk::FlowBox& wrap, const std::string& list,
                                    google::protobuf::RepeatedPtrField<std::string>& values) {
  ClearWrap(wrap);
  for (int i = 0; i < values.size(); ++i) {
    // The chip remembers its text, not its index, because indices shift when an earlier entry
    // goes. With duplicates, as in {"a", "a"}, deleting either chip removes the first "a" and one
    // remains.
    const std::string value = values.Get(i);
    AddChip(
        wrap, deps_.loop, deps_.l10n, scope_ + "-" + list + "-" + std::to_string(i), value,
        [this, &values, value] {
          if (route_rule::RemoveFirst(values, value)) OnChanged();
        },
        lifetime_.Ref());
  }
}

// Moves the typed text into `list` and clears the field; empty text changes nothing and gives
// false. It leaves OnChanged to the caller, so that several commits can share one redraw.
bool ConditionEditorView::Commit(Gtk::Entry& entry,
                                 google::protobuf::RepeatedPtrField<std::string>& list) {
  if (!route_rule::AddText(list, entry.get_text())) return false;
  entry.set_text("");
  return true;
}

Gtk::Box& ConditionEditorView::Panel(int i) { return bodies_[i]; }

void ConditionEditorView::BuildInbound() {
  Gtk::Box& box = Panel(0);
  Caption(box, deps_.l10n.Text(TextId::kRuleInbound), owned_);
  Gtk::FlowBox& chips = Chips(box);
  // The list is looked up on each run, while the chip container is held by reference and lives in
  // owned_.
  refreshers_.push_back(
      [this, &chips] { FillChips(chips, "inbound", *condition_.mutable_inbound_tags()); });
  auto row = std::make_unique<Gtk::Box>(Gtk::ORIENTATION_HORIZONTAL, 5);
  inbound_entry_.set_placeholder_text(deps_.l10n.Text(TextId::kRuleInbound));
  widgets::Name(inbound_entry_, scope_ + "-inbound-field");
  row->pack_start(inbound_entry_, true, true);
  row->pack_start(AddButton(scope_ + "-inbound-add",
                            [this] {
                              if (Commit(inbound_entry_, *condition_.mutable_inbound_tags())) {
                                OnChanged();
                              }
                            }),
                  false, false);
  box.pack_start(*row, false, false);
  owned_.push_back(std::move(row));
}

void ConditionEditorView::BuildDomain() {
  Gtk::Box& box = Panel(1);
  const auto& l = deps_.l10n;
  // The panel edits both domain lists directly and reports back through OnChanged, which updates
  // the count, the warning and the highlight here.
  auto panel = std::make_unique<set_picker::DomainPanel>(
      deps_.loop, deps_.sets, l, *condition_.mutable_geo_domains(),
      *condition_.mutable_domain_tags(), scope_, [this] { OnChanged(); });
  box.pack_start(*panel, false, false);
  owned_.push_back(std::move(panel));
  Condition& c = condition_;
  // The box shows the opposite of the stored field: skip_sniff false appears ticked, and unticking
  // it stores true. The getter and the setter must both keep the negation.
  Check(
      box, scope_ + "-sniff", l.Text(TextId::kRuleSniffDomain), [&c] { return !c.skip_sniff(); },
      [&c](bool v) { c.set_skip_sniff(!v); });
}

// Builds panel 3 for source addresses or panel 2 for destination addresses. The two differ in
// their lists, entry field and widget names, and only the destination panel gets the resolve
// options at the end.
void ConditionEditorView::BuildIp(bool source) {
  Gtk::Box& box = Panel(source ? 3 : 2);
  const auto& l = deps_.l10n;
  const std::string prefix = source ? scope_ + "-src-ip" : scope_ + "-ip";
  const std::string caption = source ? l.Text(TextId::kRuleSource) + " IP" : std::string("IP");
  auto* cidrs = source ? condition_.mutable_src_cidrs() : condition_.mutable_dst_cidrs();
  auto* tags = source ? condition_.mutable_src_ip_tags() : condition_.mutable_dst_ip_tags();
  Gtk::Entry& entry = source ? src_ip_entry_ : ip_entry_;
  Caption(box, caption, owned_);
  Gtk::FlowBox& chips = Chips(box);
  refreshers_.push_back([this, &chips, prefix, cidrs] {
    // FillChips puts the scope in front again, so it is cut off here. With the scope "r0", the
    // prefix "r0-src-ip" becomes "src-ip", and the first chip is named "r0-src-ip-cidr-0".
    FillChips(chips, prefix.substr(scope_.size() + 1) + "-cidr", *cidrs);
  });
  auto row = std::make_unique<Gtk::Box>(Gtk::ORIENTATION_HORIZONTAL, 5);
  entry.set_placeholder_text("10.0.0.0/24");
  widgets::Name(entry, prefix + "-field");
  row->pack_start(entry, true, true);
  row->pack_start(AddButton(prefix + "-add",
                            [this, &entry, cidrs] {
                              // A rejected address stays in the field so that the user can correct
                              // it, and no change is reported.
                              if (!route_rule::AddCidr(*cidrs, entry.get_text())) return;
                              entry.set_text("");
                              OnChanged();
                            }),
                  false, false);
  box.pack_start(*row, false, false);
  owned_.push_back(std::move(row));
  Caption(box, l.Text(TextId::kRuleIpSet), owned_);
  auto set_row = std::make_unique<Gtk::Box>(Gtk::ORIENTATION_HORIZONTAL, 5);
  Gtk::FlowBox& sets = Chips(*set_row);
  refreshers_.push_back([this, &sets, prefix, tags] {
    FillChips(sets, prefix.substr(scope_.size() + 1) + "-set", *tags);
  });
  // Without a set database there is nothing to pick from, but chips for sets already in the
  // condition are still shown and can be deleted.
  if (deps_.sets != nullptr) {
    auto picker = std::make_unique<set_picker::SetPicker>(
        deps_.loop, *deps_.sets, set_picker::SetKind::ip, l,
        [this, tags](const std::string& name) {
          *tags->Add() = name;
          OnChanged();
        },
        prefix + "-set-add");
    set_row->pack_start(*picker, false, false);
    owned_.push_back(std::move(picker));
  }
  box.pack_start(*set_row, false, false);
  owned_.push_back(std::move(set_row));
  if (source) return;
  Condition& c = condition_;
  Check(
      box, scope_ + "-resolve-domain", l.Text(TextId::kRuleResolveDomain),
      [&c] { return c.resolve_domain(); }, [&c](bool v) { c.set_resolve_domain(v); });
  Check(
      box, scope_ + "-soft-rewrite", "Resolve domain (soft, rewrite)",
      [&c] { return c.resolve_soft_rewrite(); }, [&c](bool v) { c.set_resolve_soft_rewrite(v); });
  Check(
      box, scope_ + "-soft-no-rewrite", "Resolve domain (soft, no rewrite)",
      [&c] { return c.resolve_soft_no_rewrite(); },
      [&c](bool v) { c.set_resolve_soft_no_rewrite(v); });
}

void ConditionEditorView::BuildApp() {
  Gtk::Box& box = Panel(4);
  const auto& l = deps_.l10n;
  Caption(box, l.Text(TextId::kRuleApp), owned_);
  auto rows = std::make_unique<Gtk::Box>(Gtk::ORIENTATION_VERTICAL, 2);
  Gtk::Box& list = *rows;
  // Rebuilds the app rows on each redraw. A row is created with plain new and deleted here; the
  // widgets inside it are managed and go with their row.
  refreshers_.push_back([this, &list] {
    for (Gtk::Widget* child : list.get_children()) {
      list.remove(*child);
      delete child;
    }
    for (int i = 0; i < condition_.app_ids_size(); ++i) {
      // A copy, since the handler outlives this loop pass. RemoveFirst compares the serialized
      // message, so type and value must both match: a prefix "a" is not taken for a keyword "a".
      const kivo::router::AppId id = condition_.app_ids(i);
      auto* row = new Gtk::Box(Gtk::ORIENTATION_HORIZONTAL, 8);
      auto* texts = Gtk::make_managed<Gtk::Box>(Gtk::ORIENTATION_VERTICAL);
      auto* value = Gtk::make_managed<Gtk::Label>(id.value());
      value->set_halign(Gtk::ALIGN_START);
      auto* type =
          Gtk::make_managed<Gtk::Label>(routing_labels::toLocalString(id.type(), deps_.l10n));
      type->set_halign(Gtk::ALIGN_START);
      type->get_style_context()->add_class(widgets::type::kBodySmall);
      texts->pack_start(*value, false, false);
      texts->pack_start(*type, false, false);
      row->pack_start(*texts, true, true);
      auto* remove = Gtk::make_managed<Gtk::Button>();
      remove->set_image_from_icon_name("user-trash-symbolic");
      remove->set_relief(Gtk::RELIEF_NONE);
      widgets::Name(*remove, scope_ + "-app-" + std::to_string(i) + "-delete");
      auto owner = lifetime_.Ref();
      remove->signal_clicked().connect([this, id, owner] {
        // The redraw after the removal deletes this very button, so the work waits until its click
        // handler has returned. The owner check covers a view destroyed in the meantime.
        deps_.loop.Post([this, id, owner] {
          if (owner.expired()) return;
          if (route_rule::RemoveFirst(*condition_.mutable_app_ids(), id)) OnChanged();
        });
      });
      row->pack_end(*remove, false, false);
      row->show_all();
      list.pack_start(*row, false, false);
    }
  });
  box.pack_start(*rows, false, false);
  owned_.push_back(std::move(rows));
  auto row = std::make_unique<Gtk::Box>(Gtk::ORIENTATION_HORIZONTAL, 5);
  using T = kivo::router::AppId;
  // The entry ids are enum numbers written as text: choosing "1" is parsed to 1 and cast to the
  // type. An id must therefore equal the number of the type whose label it carries. The choice
  // only affects the next app added, not existing rows.
  auto types = std::make_unique<widgets::DropDown>(
      scope_ + "-app-type",
      std::vector<widgets::DropDown::Entry>{{"0", routing_labels::toLocalString(T::Keyword, l)},
                                            {"1", routing_labels::toLocalString(T::Prefix, l)},
                                            {"2", routing_labels::toLocalString(T::Exact, l)}},
      "0", [this](const std::string& id) { app_type_ = static_cast<T::Type>(std::stoi(id)); });
  types->set_size_request(120, -1);
  row->pack_start(*types, false, false);
  owned_.push_back(std::move(types));
  app_entry_.set_placeholder_text(l.Text(TextId::kRuleApp));
  widgets::Name(app_entry_, scope_ + "-app-field");
  row->pack_start(app_entry_, true, true);
  row->pack_start(AddButton(scope_ + "-app-add",
                            [this] {
                              if (app_entry_.get_text().empty()) return;
                              auto* id = condition_.add_app_ids();
                              id->set_type(app_type_);
                              id->set_value(app_entry_.get_text());
                              app_entry_.set_text("");
                              OnChanged();
                            }),
                  false, false);
  box.pack_start(*row, false, false);
  owned_.push_back(std::move(row));
  Caption(box, l.Text(TextId::kRuleAppSet), owned_);
  auto set_row = std::make_unique<Gtk::Box>(Gtk::ORIENTATION_HORIZONTAL, 5);
  Gtk::FlowBox& sets = Chips(*set_row);
  refreshers_.push_back(
      [this, &sets] { FillChips(sets, "app-set", *condition_.mutable_app_tags()); });
  auto add = std::make_unique<Gtk::MenuButton>();
  add->set_image_from_icon_name("list-add-symbolic");
  add->set_relief(Gtk::RELIEF_NONE);
  widgets::Name(*add, scope_ + "-app-set-add");
  add->set_popup(app_set_menu_);
  // The button stays hidden, even from show_all(), until LoadAppSets has filled its menu.
  add->set_no_show_all(true);
  add->hide();
  app_set_add_ = add.get();
  set_row->pack_start(*add, false, false);
  owned_.push_back(std::move(add));
  box.pack_start(*set_row, false, false);
  owned_.push_back(std::move(set_row));
  if (deps_.sets != nullptr) {
    // The names are read asynchronously so that building the view does not wait for the database.
    // This comes after app_set_add_ is set, because the task uses that pointer when it finishes.
    runtime::Spawn(deps_.loop, lifetime_.Ref(), LoadAppSets(deps_.sets, this), "app sets");
  }
}

// Fills the app set menu once the read completes. The body uses `view` after the await without a
// check of its own, so it relies on the owner reference given to Spawn.
runtime::Task<void> ConditionEditorView::LoadAppSets(repo::DbHelper* db,
                                                     ConditionEditorView* view) {
  auto sets = co_await db->getAppSets();
  // A failed read leaves the row without its add button.
  if (!sets) co_return;
  view->app_sets_.emplace();
  int i = 0;
  for (const auto& s : *sets) {
    view->app_sets_->push_back(s.name);
    auto* item = Gtk::make_managed<Gtk::MenuItem>(s.name);
    widgets::Name(*item, view->scope_ + "-app-set-" + std::to_string(i++));
    // The handler needs its own copy, because `sets` is gone once the coroutine ends while the
    // menu items remain.
    const std::string name = s.name;
    item->signal_activate().connect([view, name] {
      *view->condition_.add_app_tags() = name;
      view->OnChanged();
    });
    view->app_set_menu_.append(*item);
  }
  // The popup menu is a separate widget tree, so the show_all() in the constructor does not reach
  // items added here.
  view->app_set_menu_.show_all();
  // Lifts the block set in BuildApp, so that later show_all() calls treat the button like the
  // others.
  view->app_set_add_->set_no_show_all(false);
  view->app_set_add_->show();
}

void ConditionEditorView::BuildAll() {
  Gtk::Box& box = Panel(5);
  const auto& l = deps_.l10n;
  auto* hint = Gtk::make_managed<Gtk::Label>(l.Text(TextId::kRuleAllHint));
  hint->set_halign(Gtk::ALIGN_START);
  hint->set_line_wrap(true);
  box.pack_start(*hint, false, false);
  Caption(box, l.Text(TextId::kRuleSetName), owned_);
  Gtk::FlowBox& chips = Chips(box);
  refreshers_.push_back(
      [this, &chips] { FillChips(chips, "all-set", *condition_.mutable_all_tags()); });
  auto row = std::make_unique<Gtk::Box>(Gtk::ORIENTATION_HORIZONTAL, 5);
  set_name_entry_.set_placeholder_text(l.Text(TextId::kRuleSetName));
  widgets::Name(set_name_entry_, scope_ + "-set-name-field");
  row->pack_start(set_name_entry_, true, true);
  row->pack_start(AddButton(scope_ + "-set-name-add",
                            [this] {
                              if (Commit(set_name_entry_, *condition_.mutable_all_tags())) {
                                OnChanged();
                              }
                            }),
                  false, false);
  box.pack_start(*row, false, false);
  owned_.push_back(std::move(row));
  Condition& c = condition_;
  // Edits the same field as the check box in the destination IP panel. Toggling either one redraws
  // both through RefreshNow.
  Check(
      box, scope_ + "-all-resolve", l.Text(TextId::kRuleResolveDomain),
      [&c] { return c.resolve_domain(); }, [&c](bool v) { c.set_resolve_domain(v); });
  Check(
      box, scope_ + "-all-sniff", l.Text(TextId::kRuleSniffDomain),
      [&c] { return !c.skip_sniff(); }, [&c](bool v) { c.set_skip_sniff(!v); });
}

void ConditionEditorView::BuildPorts() {
  Gtk::Box& box = Panel(6);
  const auto& l = deps_.l10n;
  // Bundles what differs between source and destination ports. The pointers lead to the
  // condition's lists and to the view's own entries, so copies of a Section stay usable after this
  // method returns.
  struct Section {
    std::string key, title;
    google::protobuf::RepeatedPtrField<net::PortRange>* list;
    Gtk::Entry* entry;
  };
  const Section sections[] = {
      {"src-port", l.Text(TextId::kRuleSource) + " " + l.Text(TextId::kRulePort),
       condition_.mutable_src_port_ranges(), &src_port_entry_},
      {"dst-port", l.Text(TextId::kRuleDestination) + " " + l.Text(TextId::kRulePort),
       condition_.mutable_dst_port_ranges(), &dst_port_entry_}};
  for (const Section& s : sections) {
    Caption(box, s.title, owned_);
    Gtk::FlowBox& chips = Chips(box);
    // `s` is captured by value because the `sections` array is local, while the refresher runs on
    // each later redraw.
    refreshers_.push_back([this, &chips, s] {
      ClearWrap(chips);
      for (int i = 0; i < s.list->size(); ++i) {
        // Kept by value for the same reason as text chips: deletion looks for an equal range, not
        // for a position that may have shifted.
        const net::PortRange range = s.list->Get(i);
        AddChip(
            chips, deps_.loop, deps_.l10n, scope_ + "-" + s.key + "-" + std::to_string(i),
            route_rule::portRangeLabel(range),
            [this, s, range] {
              if (route_rule::RemoveFirst(*s.list, range)) OnChanged();
            },
            lifetime_.Ref());
      }
    });
    auto row = std::make_unique<Gtk::Box>(Gtk::ORIENTATION_HORIZONTAL, 5);
    s.entry->set_placeholder_text("443,444,1080-1090");
    s.entry->set_tooltip_text(s.title);
    widgets::Name(*s.entry, scope_ + "-" + s.key + "-field");
    row->pack_start(*s.entry, true, true);
    row->pack_start(
        AddButton(scope_ + "-" + s.key + "-add",
                  [this, s] {
                    // The entry returns a Glib::ustring while AddPorts takes a string_view, so a
                    // std::string is made for the call; it lives until the call has ended. On a
                    // parse failure the text stays in the field.
                    if (!route_rule::AddPorts(*s.list, std::string(s.entry->get_text()))) return;
                    s.entry->set_text("");
                    OnChanged();
                  }),
        false, false);
    box.pack_start(*row, false, false);
    owned_.push_back(std::move(row));
  }
}

void ConditionEditorView::BuildProtocols() {
  Gtk::Box& box = Panel(7);
  Caption(box, deps_.l10n.Text(TextId::kRuleProtocol), owned_);
  auto row = std::make_unique<Gtk::Box>(Gtk::ORIENTATION_HORIZONTAL, 5);
  for (std::string_view p : route_rule::kProtocols) {
    const std::string protocol(p);
    auto chip = std::make_unique<Gtk::CheckButton>(protocol);
    widgets::Name(*chip, scope_ + "-protocol-" + protocol);
    Gtk::CheckButton* raw = chip.get();
    chip->signal_toggled().connect([this, raw, protocol] {
      if (updating_) return;
      route_rule::SetProtocol(condition_, protocol, raw->get_active());
      OnChanged();
    });
    // Registers the chip in the two parallel vectors just as Check() does, so RefreshNow sets its
    // state and updating_ silences its handler during a redraw.
    checks_.push_back(raw);
    Condition& c = condition_;
    check_values_.push_back([&c, protocol] { return route_rule::HasProtocol(c, protocol); });
    row->pack_start(*chip, false, false);
    owned_.push_back(std::move(chip));
  }
  box.pack_start(*row, false, false);
  owned_.push_back(std::move(row));
}

}  // namespace corvane::rule_form
