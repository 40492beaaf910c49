#pragma once

// The choice of the node group the table shows: below 600 pixels (or before the window is
// measured) a drop-down of "All" and every group; from 600 a strip of chips, one per group, each
// with its pin and delete menu.

#include "ui/app/outbound/outbounds_bloc/outbounds_bloc.h"
#include "ui/l10n/l10n.h"
#include "ui/runtime/loop.h"
#include "ui/widgets/chips.h"
#include "ui/widgets/form_fields.h"
#include "ui/widgets/press.h"
#include "ui/widgets/scoped_connection.h"

#include <gtkmm.h>

#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace corvane::outbound_page {

class GroupSelectorView : public Gtk::Box {
 public:
  GroupSelectorView(runtime::Loop& loop, outbounds_bloc::OutboundBloc& bloc,
                    const l10n::AppLocalizations& l10n);
  ~GroupSelectorView() override;

  void Show(const outbounds_bloc::OutboundState& state, std::optional<double> width);
  bool Compact() const { return compact_; }
  // The menu of the chip of `group` (by its key), as the chip opens it.
  std::vector<widgets::MenuEntry> MenuOf(const outbounds_bloc::NodeGroup& group) const;
  widgets::ContextMenu& chip_menu() { return menu_; }
  // The control name of a group ("node-group-<key>").
  static std::string KeyOf(const outbounds_bloc::NodeGroup& group);

 private:
  void ShowDropDown(const outbounds_bloc::OutboundState& state);
  void ShowChips(const outbounds_bloc::OutboundState& state);
  std::string Label(const std::string& name) const;

  runtime::Loop& loop_;
  outbounds_bloc::OutboundBloc& bloc_;
  const l10n::AppLocalizations& l10n_;
  bool compact_ = true;
  bool built_ = false;
  std::vector<outbounds_bloc::NodeGroup> gs_;
  std::unique_ptr<widgets::DropDown> drop_;
  Gtk::ScrolledWindow strip_;
  Gtk::Box chips_{Gtk::ORIENTATION_HORIZONTAL, 5};
  struct Chip {
    std::unique_ptr<widgets::ChoiceChip> chip;
    std::unique_ptr<widgets::PressWatcher> watcher;
  };
  std::vector<Chip> chip_list_;
  std::vector<std::string> chip_keys_;
  widgets::ContextMenu menu_;
  widgets::ScopedConnection scroll_;
};

}  // namespace corvane::outbound_page
