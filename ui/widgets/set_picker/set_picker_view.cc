/*
 * Builds the picker's menu, the row that collects a typed domain, and the panel that joins both
 * with chips. The picker redraws its submenus from each state its model emits. The panel edits
 * lists that its owner holds: additions are made at once inside the callbacks, removals are posted
 * to the loop. Both kinds of edit then redraw the chips and tell the owner, in that order.
 */
#include "ui/widgets/set_picker/set_picker_view.h"

#include "ui/widgets/chips.h"
#include "ui/widgets/name.h"
#include "ui/widgets/style.h"

namespace corvane::set_picker {

using l10n::TextId;

namespace {

void PlusButton(Gtk::Button& b) {
  b.set_image_from_icon_name("list-add-symbolic", Gtk::ICON_SIZE_BUTTON);
  b.get_style_context()->add_class("kivo-small-add");
}

}  // namespace

SetPicker::SetPicker(runtime::Loop& loop, repo::DbHelper& db, SetKind kind,
                     const l10n::AppLocalizations& l10n, Picked picked, const std::string& name)
    : model_(loop, db, kind), kind_(kind), l10n_(l10n), picked_(std::move(picked)), name_(name) {
  widgets::Name(*this, name);
  PlusButton(*this);
  set_popup(menu_);
  conn_ = model_.Listen([this](const SetNames& n) { Rebuild(n); });
  // Draws the state as it stands now; with neither list read yet the menu is simply empty.
  Rebuild(model_.State());
}

// Closed here, while the menu and the other members that the model's listener uses are still
// alive.
SetPicker::~SetPicker() { model_.Close(); }

void SetPicker::Rebuild(const SetNames& names) {
  // The items leave the menu before their submenus are freed, so no item is left with a deleted
  // submenu. `get_children` returns a list of its own, which makes removing inside the loop
  // possible.
  for (Gtk::Widget* child : menu_.get_children()) menu_.remove(*child);
  submenus_.clear();
  const bool domain = kind_ == SetKind::domain;
  // `names` refers into the state passed to `Rebuild`, so a `Part` must not be kept past this
  // call.
  struct Part {
    const std::optional<std::vector<std::string>>& names;
    TextId title;
    const char* key;
  };
  const Part parts[] = {
      {names.large, domain ? TextId::kLargeDomainSet : TextId::kLargeIpSet, "large"},
      {names.small, domain ? TextId::kSmallDomainSet : TextId::kSmallIpSet, "small"},
  };
  for (const Part& part : parts) {
    // Only an unread list is left out. A list that was read and is empty still gets its item, with
    // an empty submenu.
    if (!part.names) continue;
    auto* item = Gtk::make_managed<Gtk::MenuItem>(l10n_.Text(part.title));
    item->set_name(name_ + "-" + part.key);
    auto sub = std::make_unique<Gtk::Menu>();
    for (size_t i = 0; i < part.names->size(); ++i) {
      // A copy for the slot below, which runs long after `names` may have been replaced by a newer
      // state.
      const std::string set = (*part.names)[i];
      auto* entry = Gtk::make_managed<Gtk::MenuItem>(set);
      // The number is the place in the flat name list, opposites included: with "Streaming", "Not
      // Streaming" and "Ads", the entry ending in "-large-1" is "Not Streaming".
      widgets::Name(*entry, name_ + "-" + part.key + "-" + std::to_string(i));
      entry->signal_activate().connect([this, set] { picked_(set); });
      sub->append(*entry);
    }
    sub->show_all();
    item->set_submenu(*sub);
    // The items are managed by their menu, but the submenus are not: `submenus_` owns them and
    // must keep them as long as the items show them.
    submenus_.push_back(std::move(sub));
    menu_.append(*item);
  }
  menu_.show_all();
}

// The drop-down's ids are the numbers of the `Domain::Type` values, which the callback turns back
// with `stoi`: "2" becomes `RootDomain`. A new entry needs the enum's own number as its id. The
// initial "0" matches the `Plain` that `type_` starts with, so the two agree before anything is
// chosen.
DomainCollector::DomainCollector(const l10n::AppLocalizations& l10n, Collected collected,
                                 const std::string& name)
    : Gtk::Box(Gtk::ORIENTATION_HORIZONTAL),
      collected_(std::move(collected)),
      types_(name + "-type",
             {{"0", l10n.Text(TextId::kDomainPlain)},
              {"1", l10n.Text(TextId::kDomainRegex)},
              {"2", l10n.Text(TextId::kDomainRootDomain)},
              {"3", l10n.Text(TextId::kDomainFull)}},
             "0", [this](const std::string& id) {
               type_ = static_cast<kivo::common::geo::Domain::Type>(std::stoi(id));
             }) {
  types_.set_size_request(120, -1);
  types_.set_tooltip_text(l10n.Text(TextId::kCollectorType));
  widgets::Name(domain_, name + "-domain");
  domain_.set_placeholder_text(l10n.Text(TextId::kCategoryDomain));
  widgets::Name(add_, name + "-add");
  PlusButton(add_);
  pack_start(types_, false, false);
  pack_start(domain_, true, true, 10);
  pack_start(add_, false, false, 5);
  add_.signal_clicked().connect([this] {
    kivo::common::geo::Domain d;
    d.set_type(type_);
    // The text is taken before the field is cleared, and the field is cleared before the owner is
    // called. The text goes out as typed, spaces and empty text included, and `type_` stays for
    // the next domain.
    d.set_value(domain_.get_text());
    domain_.set_text("");
    collected_(std::move(d));
  });
}

// The panel keeps references to `domains` and `sets`, not copies, so both lists must outlive it.
// The collector's callback appends to the end of `domains`, whatever group the new entry is shown
// in.
DomainPanel::DomainPanel(runtime::Loop& loop, repo::DbHelper* db,
                         const l10n::AppLocalizations& l10n,
                         google::protobuf::RepeatedPtrField<kivo::common::geo::Domain>& domains,
                         google::protobuf::RepeatedPtrField<std::string>& sets,
                         const std::string& scope, std::function<void()> changed)
    : Gtk::Box(Gtk::ORIENTATION_VERTICAL, 8),
      loop_(loop),
      l10n_(l10n),
      domains_(domains),
      sets_(sets),
      scope_(scope),
      changed_(std::move(changed)),
      collector_(
          l10n,
          [this](kivo::common::geo::Domain d) {
            *domains_.Add() = std::move(d);
            Changed();
          },
          scope + "-domain-collector") {
  for (auto* caption : {&domains_caption_, &sets_caption_}) {
    caption->set_halign(Gtk::ALIGN_START);
    caption->get_style_context()->add_class(widgets::type::kLabelLarge);
  }
  domains_caption_.set_text(l10n.Text(TextId::kRuleDomain));
  sets_caption_.set_text(l10n.Text(TextId::kRuleDomainSet));
  for (auto* wrap : {&domain_chips_, &set_chips_}) {
    wrap->set_selection_mode(Gtk::SELECTION_NONE);
    wrap->set_column_spacing(10);
    wrap->set_row_spacing(10);
    wrap->set_max_children_per_line(30);
    wrap->set_valign(Gtk::ALIGN_START);
  }
  pack_start(domains_caption_, false, false);
  pack_start(domain_chips_, false, false);
  pack_start(collector_, false, false);
  pack_start(sets_caption_, false, false);
  sets_row_.pack_start(set_chips_, true, true);
  // Without a database the sets already in the list still get chips and can be removed; only
  // adding is left out.
  if (db != nullptr) {
    picker_ = std::make_unique<SetPicker>(
        loop, *db, SetKind::domain, l10n,
        [this](const std::string& name) {
          *sets_.Add() = name;
          Changed();
        },
        scope + "-domain-set-add");
    sets_row_.pack_start(*picker_, false, false);
  }
  pack_start(sets_row_, false, false);
  // Calls `Refresh` and not `Changed`, so building the panel is not reported as an edit.
  Refresh();
  show_all();
}

DomainPanel::~DomainPanel() = default;

void DomainPanel::Changed() {
  // The chips are redrawn first, so the owner's callback finds the panel already matching the
  // lists.
  Refresh();
  if (changed_) changed_();
}

// Runs `edit` on the loop's next turn, because the redraw after it destroys the chips, among them
// the one whose handler asked. `edit` returns whether it changed a list; on false nothing is
// redrawn or reported, as when a lone entry's chip is pressed twice before the turn.
void DomainPanel::Later(std::function<bool()> edit) {
  loop_.Post([this, owner = lifetime_.Ref(), edit = std::move(edit)] {
    // The lifetime is checked before `edit` runs, since `edit` uses the panel. `lifetime_` is the
    // last member and so the first destroyed.
    if (!owner.expired() && edit()) Changed();
  });
}

// Puts `chip` into a flow box child of its own and adds that to `wrap`. Both widgets are owned by
// `chips_`, not by the flow box.
void DomainPanel::Add(Gtk::FlowBox& wrap, std::unique_ptr<Gtk::Widget> chip) {
  auto child = std::make_unique<Gtk::FlowBoxChild>();
  // The flow box's own entry would take the focus before the chip.
  child->set_can_focus(false);
  // A chip keeps its own width where a wrapped line hands out the space left over.
  chip->set_halign(Gtk::ALIGN_START);
  child->add(*chip);
  child->show_all();
  wrap.add(*child);
  chips_.push_back(std::move(chip));
  chips_.push_back(std::move(child));
}

// Rebuilds both flow boxes from the lists. The widgets are taken out of the boxes first and
// deleted after, by clearing `chips_`. This must not be called from within a chip's own handler.
void DomainPanel::Refresh() {
  for (auto* wrap : {&domain_chips_, &set_chips_}) {
    for (Gtk::Widget* child : wrap->get_children()) wrap->remove(*child);
  }
  chips_.clear();
  using D = kivo::common::geo::Domain;
  struct Group {
    D::Type type;
    TextId text;
    const char* style;
  };
  // The order here is the order on screen, which differs from the order of the types in the
  // collector's drop-down, where Regex comes second.
  static constexpr Group kGroups[] = {
      {D::Plain, TextId::kDomainPlain, "kivo-rule-domain-plain"},
      {D::RootDomain, TextId::kDomainRootDomain, "kivo-rule-domain-root"},
      {D::Full, TextId::kDomainFull, "kivo-rule-domain-full"},
      {D::Regex, TextId::kDomainRegex, "kivo-rule-domain-regex"}};
  // Counts chips through all the groups in shown order, headers not counted. Stored as Regex,
  // Full, Plain, Full, RootDomain, the Plain entry gets 0, RootDomain 1, the two Full ones 2 and
  // 3, and Regex 4.
  int index = 0;
  for (const Group& g : kGroups) {
    // Made before looking for domains, so a group with none still shows its header.
    auto header = std::make_unique<Gtk::Label>(l10n_.Text(g.text));
    header->get_style_context()->add_class("kivo-rule-domain-header");
    header->get_style_context()->add_class(g.style);
    Add(domain_chips_, std::move(header));
    for (const D& d : domains_) {
      if (d.type() != g.type) continue;
      Add(domain_chips_, std::make_unique<widgets::WrapChip>(
                             loop_, l10n_, scope_ + "-domain-" + std::to_string(index++), d.value(),
                             [this, wanted = d.SerializeAsString()] {
                               Later([this, wanted] {
                                 for (int i = 0; i < domains_.size(); ++i) {
                                   // The entry is looked up by its serialized content and not by
                                   // an index, which could be stale by the time the edit runs. The
                                   // type is part of the content, so the same text under another
                                   // type does not match.
                                   if (domains_.Get(i).SerializeAsString() != wanted) continue;
                                   domains_.DeleteSubrange(i, 1);
                                   return true;
                                 }
                                 return false;
                               });
                             }));
    }
  }
  // Sets are not grouped, so here the number in the name is the stored index, and it shifts down
  // when an earlier set is removed.
  for (int i = 0; i < sets_.size(); ++i) {
    Add(set_chips_, std::make_unique<widgets::WrapChip>(loop_, l10n_,
                                                        scope_ + "-domain-set-" + std::to_string(i),
                                                        sets_.Get(i), [this, tag = sets_.Get(i)] {
                                                          Later([this, tag] {
                                                            for (int j = 0; j < sets_.size(); ++j) {
                                                              // Equal tags cannot be told apart: removing the last
                                                              // chip of "cn", "ads", "cn" deletes index 0 and
                                                              // leaves "ads", "cn".
                                                              if (sets_.Get(j) != tag) continue;
                                                              sets_.DeleteSubrange(j, 1);
                                                              return true;
                                                            }
                                                            return false;
                                                          });
                                                        }));
  }
}

}  // namespace corvane::set_picker
