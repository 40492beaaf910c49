#pragma once

// The selector screens on GTK. Each view draws the state of its holder and hands the user's
// choices to it; none keeps state of its own beyond the holders it owns for its part of the
// screen (a card owns its selector's editing holder and its nodes-in-use holder).

#include "ui/app/blocs/proxy_selector/proxy_selector_bloc.h"
#include "ui/app/outbound/outbound_page/flags_view.h"
#include "ui/app/routing/selector/selector_cubit.h"
#include "ui/widgets/adaptive_dialog.h"
#include "ui/widgets/chips.h"
#include "ui/widgets/handler_picker/handler_picker.h"
#include "ui/widgets/handler_picker/view/handler_picker_view.h"
#include "ui/widgets/home_card.h"
#include "ui/widgets/scoped_connection.h"

#include <gtkmm.h>

#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace corvane::selector_widget {

using selector::SelectorConfig;

struct SelectorWidgetDeps {
  runtime::Loop& loop;
  repo::SelectorRepo& db;
  outbound_repo::OutboundRepo& outbounds;
  controller::QuarlController& core;
  common::RootNotices& notices;
  const l10n::AppLocalizations& l10n;
  // Where editors open.
  std::function<widgets::EditorPlace()> place;
  handler_picker::HandlerSource& handlers;
  outbound_page::Flags& flags;
  // The node groups the pickers offer, in the node list's order.
  std::function<std::vector<outbound_repo::NodeGroup>()> groups;
  // Pins a home card by its id; none: no "Add to home screen".
  std::function<void(std::string)> add_to_home;
  // The built-in proxy selector's holder; none: the list shows no control for it.
  proxy_selector::ProxySelectorBloc* proxy = nullptr;
};

// The test parameters dialog: the edited copy on OK with valid numbers, none on Cancel.
runtime::Task<std::optional<SelectorConfig>> showSelectorTestFieldsForm(widgets::EditorPlace place,
                                                                        SelectorConfig config);

// The chip of the nodes a selector uses now; nothing while it uses none. A click opens
// "Handlers in use".
class SelectorBeingUsedView final : public Gtk::Box {
 public:
  SelectorBeingUsedView(selector::SelectorBeingUsedCubit& cubit, const l10n::AppLocalizations& l10n,
                        const std::string& name);

 private:
  void OnState(const selector::SelectorBeingUsedState& s);
  void OpenDialog();

  selector::SelectorBeingUsedCubit& cubit_;
  const l10n::AppLocalizations& l10n_;
  Gtk::Button chip_;
  Gtk::Label text_;
  std::unique_ptr<Gtk::Dialog> dialog_;
  widgets::ScopedConnection conn_;
};

// The editor of one selector.
class SelectorConfigView final : public Gtk::Box {
 public:
  SelectorConfigView(selector::SelectorCubit& cubit, const SelectorWidgetDeps& d,
                     const std::string& name);

 private:
  void OnState(const SelectorConfig& s);
  void RebuildFilter(const SelectorConfig& s);
  void RebuildChain(const SelectorConfig& s);
  static runtime::Task<void> AskString(widgets::EditorPlace place, std::string title,
                                       std::function<void(std::string)> done);

  selector::SelectorCubit& cubit_;
  const SelectorWidgetDeps& d_;
  std::string name_;
  Gtk::Label range_label_, strategy_label_, balance_label_, chain_label_;
  widgets::ChipWrap range_, filter_, strategies_, balances_, chain_;
  std::vector<std::unique_ptr<widgets::ChoiceChip>> range_chips_, strategy_chips_, balance_chips_;
  std::vector<std::unique_ptr<Gtk::Widget>> filter_widgets_, chain_widgets_;
  std::vector<std::unique_ptr<Gtk::Menu>> menus_;
  std::vector<std::unique_ptr<handler_picker::GroupHandlersModel>> group_models_;
  std::optional<SelectorConfig> shown_;
  widgets::ScopedConnection conn_;
  runtime::Lifetime lifetime_;
};

// The controls of the built-in proxy selector: auto or manual, and either the selector editor or
// the manual settings. The panel's form has its own card with "Proxy", the nodes in use and the
// "Edit" menu; the home card's form is the controls alone, in the card the home page gives it.
class DefaultProxySelectorControl final : public Gtk::Box {
 public:
  DefaultProxySelectorControl(proxy_selector::ProxySelectorBloc& bloc, const SelectorWidgetDeps& d,
                              bool panel = true);
  // The view of the nodes in use; the home card's form leaves it to the card's title.
  SelectorBeingUsedView& InUse() { return in_use_view_; }

 private:
  void OnState(const proxy_selector::ProxySelectorState& s);
  static runtime::Task<void> Edit(widgets::EditorPlace place, SelectorConfig config,
                                  proxy_selector::ProxySelectorBloc* bloc);

  proxy_selector::ProxySelectorBloc& bloc_;
  const SelectorWidgetDeps& d_;
  Gtk::Box header_{Gtk::ORIENTATION_HORIZONTAL, 8};
  Gtk::Label title_;
  selector::SelectorBeingUsedCubit in_use_;
  SelectorBeingUsedView in_use_view_;
  Gtk::MenuButton menu_button_;
  Gtk::Menu menu_;
  Gtk::MenuItem edit_;
  Gtk::Label mode_label_, manual_label_, balance_label_, chain_label_;
  widgets::ChipWrap modes_, manual_modes_, balances_, chain_;
  std::vector<std::unique_ptr<widgets::ChoiceChip>> chips_;
  std::vector<std::unique_ptr<Gtk::Widget>> chain_widgets_;
  Gtk::Box manual_{Gtk::ORIENTATION_VERTICAL, 5};
  Gtk::Box auto_{Gtk::ORIENTATION_VERTICAL, 5};
  std::unique_ptr<selector::SelectorCubit> auto_cubit_;
  std::unique_ptr<SelectorConfigView> auto_view_;
  std::optional<proxy_selector::ProxySelectorState> shown_;
  widgets::ScopedConnection conn_, auto_conn_;
  runtime::Lifetime lifetime_;
};

// One selector of the list: its tag, the nodes in use, its editor and the card menu.
class SelectorCard final : public Gtk::Frame {
 public:
  SelectorCard(const SelectorConfig& config, selector::SelectorsCubit& list,
               const SelectorWidgetDeps& d);
  selector::SelectorCubit& cubit() { return *cubit_; }

 private:
  static runtime::Task<void> Edit(widgets::EditorPlace place, SelectorConfig config,
                                  selector::SelectorCubit* cubit);

  const SelectorWidgetDeps& d_;
  std::unique_ptr<selector::SelectorCubit> cubit_;
  std::unique_ptr<selector::SelectorBeingUsedCubit> in_use_;
  Gtk::Box box_{Gtk::ORIENTATION_VERTICAL, 5};
  Gtk::Box header_{Gtk::ORIENTATION_HORIZONTAL, 8};
  Gtk::Label tag_;
  Gtk::MenuButton menu_button_;
  Gtk::Menu menu_;
  Gtk::MenuItem home_, edit_, delete_;
  std::unique_ptr<SelectorBeingUsedView> in_use_view_;
  std::unique_ptr<SelectorConfigView> editor_;
  runtime::Lifetime lifetime_;
};

// The home card of a pinned selector ("SELECTOR_" and its tag). While the selector loads, and when
// it is gone, the card shows the tag alone; once loaded, the title row holds the tag and the nodes
// in use, and the body is the selector's editor, so it can be changed from the home page.
class SelectorHomeCard final : public Gtk::Box {
 public:
  SelectorHomeCard(std::string tag, const SelectorWidgetDeps& d);
  ~SelectorHomeCard() override;
  // Whether the selector was found and its editor is shown.
  bool Loaded() const { return editor_ != nullptr; }

 private:
  static runtime::Task<void> Load(SelectorHomeCard* self);
  void Show(const SelectorConfig& config);

  const SelectorWidgetDeps& d_;
  std::string tag_;
  Gtk::Label placeholder_;
  std::unique_ptr<widgets::HomeCard> card_;
  std::unique_ptr<selector::SelectorCubit> cubit_;
  std::unique_ptr<selector::SelectorBeingUsedCubit> in_use_;
  Gtk::Box title_row_{Gtk::ORIENTATION_HORIZONTAL, 8};
  Gtk::Label title_;
  std::unique_ptr<SelectorBeingUsedView> in_use_view_;
  std::unique_ptr<SelectorConfigView> editor_;
  runtime::Lifetime lifetime_;
};

// The "Selector" page: "Add Selector", the information button, and the cards in columns of at
// least 300 pixels (at least one column).
class SelectorsView final : public Gtk::Box {
 public:
  explicit SelectorsView(const SelectorWidgetDeps& d);
  ~SelectorsView() override;
  selector::SelectorsCubit& cubit() { return list_; }
  // Columns for an available width.
  static int ColumnsFor(int width) { return std::max(1, width / 300); }

 private:
  void OnList(const selector::SelectorList& list);
  void Repack();
  static runtime::Task<void> Add(widgets::EditorPlace place, selector::SelectorsCubit* list,
                                 common::RootNotices* notices);

  const SelectorWidgetDeps& d_;
  selector::SelectorsCubit list_;
  Gtk::Box top_{Gtk::ORIENTATION_HORIZONTAL, 8};
  Gtk::Button add_, info_;
  Gtk::ScrolledWindow scroll_;
  Gtk::Box columns_{Gtk::ORIENTATION_HORIZONTAL, 10};
  std::vector<std::unique_ptr<Gtk::Box>> column_boxes_;
  int column_count_ = 0;
  std::vector<std::string> order_;
  std::unique_ptr<DefaultProxySelectorControl> proxy_;
  std::map<std::string, std::unique_ptr<SelectorCard>> cards_;
  std::unique_ptr<Gtk::Dialog> info_dialog_;
  widgets::ScopedConnection conn_;
  runtime::Lifetime lifetime_;
};

}  // namespace corvane::selector_widget
