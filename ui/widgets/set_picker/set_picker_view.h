#pragma once

// The set pickers on screen: a plus button whose menu holds "Large … Set" and "Small … Set"
// submenus of set names (a submenu is left out until its names are read); choosing a name hands
// it to the owner. The domain collector: a match type, the domain as typed and a plus button that
// hands the owner a new domain and clears the field. The domain panel: both of them with the
// chips of a condition's domains and domain sets, the one editor of a routing rule's condition
// and of a DNS rule.

#include "kivo/common/geo/geo.pb.h"
#include "ui/l10n/l10n.h"
#include "ui/runtime/task.h"
#include "ui/widgets/form_fields.h"
#include "ui/widgets/scoped_connection.h"
#include "ui/widgets/set_picker/set_picker.h"

#include <google/protobuf/repeated_ptr_field.h>

#include <gtkmm.h>

#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace corvane::set_picker {

class SetPicker final : public Gtk::MenuButton {
 public:
  using Picked = std::function<void(const std::string& name)>;
  // Entries are named "<name>-large-<i>" and "<name>-small-<i>".
  SetPicker(runtime::Loop& loop, repo::DbHelper& db, SetKind kind,
            const l10n::AppLocalizations& l10n, Picked picked, const std::string& name);
  ~SetPicker() override;
  SetPickerModel& model() { return model_; }
  Gtk::Menu& menu() { return menu_; }

 private:
  void Rebuild(const SetNames& names);

  SetPickerModel model_;
  SetKind kind_;
  const l10n::AppLocalizations& l10n_;
  Picked picked_;
  std::string name_;
  Gtk::Menu menu_;
  std::vector<std::unique_ptr<Gtk::Menu>> submenus_;
  widgets::ScopedConnection conn_;
};

class DomainCollector final : public Gtk::Box {
 public:
  using Collected = std::function<void(kivo::common::geo::Domain)>;
  // Controls: "<name>-type", "<name>-domain", "<name>-add".
  DomainCollector(const l10n::AppLocalizations& l10n, Collected collected,
                  const std::string& name = "domain-collector");

 private:
  Collected collected_;
  kivo::common::geo::Domain::Type type_ = kivo::common::geo::Domain::Plain;
  widgets::DropDown types_;
  Gtk::Entry domain_;
  Gtk::Button add_;
};

// The domains in four groups by match type ("Keyword", "Root Domain", "Exact", "Regular
// Expression", a header each, the domains in stored order under their group), the collector
// below them, then the domain sets with the set picker (left out without a database). It edits
// the two lists in place and calls `changed` after every edit. A chip's removal takes the first
// equal entry and runs on the next turn, after the chip's own handler has returned.
// Controls: "<scope>-domain-<i>" (in shown order), "<scope>-domain-collector-…",
// "<scope>-domain-set-<i>", "<scope>-domain-set-add".
class DomainPanel final : public Gtk::Box {
 public:
  DomainPanel(runtime::Loop& loop, repo::DbHelper* db, const l10n::AppLocalizations& l10n,
              google::protobuf::RepeatedPtrField<kivo::common::geo::Domain>& domains,
              google::protobuf::RepeatedPtrField<std::string>& sets, const std::string& scope,
              std::function<void()> changed);
  ~DomainPanel() override;
  // Shows the lists again after an edit made elsewhere.
  void Refresh();

 private:
  void Changed();
  void Later(std::function<bool()> edit);
  void Add(Gtk::FlowBox& wrap, std::unique_ptr<Gtk::Widget> chip);

  runtime::Loop& loop_;
  const l10n::AppLocalizations& l10n_;
  google::protobuf::RepeatedPtrField<kivo::common::geo::Domain>& domains_;
  google::protobuf::RepeatedPtrField<std::string>& sets_;
  std::string scope_;
  std::function<void()> changed_;
  Gtk::Label domains_caption_, sets_caption_;
  Gtk::FlowBox domain_chips_, set_chips_;
  DomainCollector collector_;
  Gtk::Box sets_row_{Gtk::ORIENTATION_HORIZONTAL, 5};
  std::unique_ptr<SetPicker> picker_;
  std::vector<std::unique_ptr<Gtk::Widget>> chips_;
  runtime::Lifetime lifetime_;
};

}  // namespace corvane::set_picker
