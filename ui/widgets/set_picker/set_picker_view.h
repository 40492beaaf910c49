#pragma once

// The set pickers on screen: a plus button whose menu holds "Large … Set" and "Small … Set"
// submenus of set names (a submenu is left out until its names are read); choosing a name hands
// it to the owner. The domain collector: a match type, the domain as typed and a plus button that
// hands the owner a new domain and clears the field.

#include "kivo/common/geo/geo.pb.h"
#include "ui/l10n/l10n.h"
#include "ui/widgets/form_fields.h"
#include "ui/widgets/scoped_connection.h"
#include "ui/widgets/set_picker/set_picker.h"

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

}  // namespace corvane::set_picker
