#include "ui/widgets/set_picker/set_picker_view.h"

#include "ui/widgets/name.h"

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
  Rebuild(model_.State());
}

SetPicker::~SetPicker() { model_.Close(); }

void SetPicker::Rebuild(const SetNames& names) {
  for (Gtk::Widget* child : menu_.get_children()) menu_.remove(*child);
  submenus_.clear();
  const bool domain = kind_ == SetKind::domain;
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
    if (!part.names) continue;
    auto* item = Gtk::make_managed<Gtk::MenuItem>(l10n_.Text(part.title));
    item->set_name(name_ + "-" + part.key);
    auto sub = std::make_unique<Gtk::Menu>();
    for (size_t i = 0; i < part.names->size(); ++i) {
      const std::string set = (*part.names)[i];
      auto* entry = Gtk::make_managed<Gtk::MenuItem>(set);
      widgets::Name(*entry, name_ + "-" + part.key + "-" + std::to_string(i));
      entry->signal_activate().connect([this, set] { picked_(set); });
      sub->append(*entry);
    }
    sub->show_all();
    item->set_submenu(*sub);
    submenus_.push_back(std::move(sub));
    menu_.append(*item);
  }
  menu_.show_all();
}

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
    d.set_value(domain_.get_text());
    domain_.set_text("");
    collected_(std::move(d));
  });
}

}  // namespace corvane::set_picker
