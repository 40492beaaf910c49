#pragma once

// The home editor: the choice between the standard and the customizable page and, for the
// customizable one, the layout editor of each window-size preset with drag and drop, the eye and
// hide buttons, the pair's split button, the merge menu, the hidden tray and the bottom strips.
// Every edit goes straight to the layout store; there is no save step.

#include "ui/app/home/home_layout_editor.h"
#include "ui/l10n/l10n.h"
#include "ui/widgets/adaptive_dialog.h"
#include "ui/widgets/chips.h"
#include "ui/widgets/scoped_connection.h"

#include <gtkmm.h>

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace corvane::home_page {

using home::HomeLayoutPreset;

// What is being dragged: one id, or both ids of a pair, and whether from the hidden tray.
struct EditDrag {
  std::vector<std::string> ids;
  bool fromTray = false;
};

// The face height of a card in the editor.
int PreviewHeight(const std::string& id);
// The width of a tray tile in the preset.
int TrayTileWidth(HomeLayoutPreset preset);

class HomeLayoutEditorView : public Gtk::Box {
 public:
  HomeLayoutEditorView(home::CustomizeHomeWidgetNotifier& editor,
                       const l10n::AppLocalizations& texts, HomeLayoutPreset preset);
  HomeLayoutPreset preset() const { return preset_; }
  void SetPreset(HomeLayoutPreset preset);
  // What the next drop would carry; set while a drag runs.
  const std::optional<EditDrag>& CurrentDrag() const { return drag_; }

  // The drop handlers, as a drop on each target runs them.
  void DropOnTile(const std::vector<std::string>& tile_ids, const EditDrag& drag);
  void DropOnBottom(int column, const EditDrag& drag);

 private:
  void Rebuild();
  Gtk::Widget* MakeRow(const home::HomeRow& row);
  Gtk::Widget* MakeSingleTile(const std::string& id, bool tray);
  Gtk::Widget* MakePairTile(const home::HomeRow& row);
  Gtk::Widget* MakeCustomTile(const std::string& id);
  Gtk::Widget* MakeBottom(int column);
  Gtk::Widget* MakeMergeMenu(const std::string& id);
  void MakeDragSource(Gtk::Widget& widget, EditDrag drag);
  void MakeDropTarget(Gtk::Widget& widget, std::vector<std::string> ids);
  std::string Label(const std::string& id) const;

  home::CustomizeHomeWidgetNotifier& editor_;
  const l10n::AppLocalizations& texts_;
  HomeLayoutPreset preset_;
  std::optional<EditDrag> drag_;
  std::unique_ptr<widgets::SegmentedControl> presets_;
  Gtk::Box hint_row_{Gtk::ORIENTATION_HORIZONTAL, 8};
  Gtk::Label hint_;
  Gtk::Button reset_;
  Gtk::ScrolledWindow scroll_;
  Gtk::Box body_{Gtk::ORIENTATION_VERTICAL, 10};
  Gtk::Box* columns_ = nullptr;
  Gtk::Label hidden_heading_;
  Gtk::ScrolledWindow tray_scroll_;
  Gtk::FlowBox tray_;
  std::vector<Gtk::TargetEntry> targets_;
  widgets::ScopedConnection editor_conn_;
};

// The editor's content: the two chips and, below, the standard page's checklist or the layout
// editor (with a layout notifier of its own, made with the content and gone with it).
class HomeEditorContentView : public Gtk::Box {
 public:
  HomeEditorContentView(runtime::Loop& loop, home::HomePageCubit& page,
                        home::StandardHomeWidgetVisibilityNotifier& standard,
                        home::HomeLayoutRepo& repo, const l10n::AppLocalizations& texts,
                        HomeLayoutPreset window_preset);
  HomeLayoutEditorView* LayoutEditor() { return layout_.get(); }

 private:
  void OnPage(bool customizable);
  void RefreshChecks();

  runtime::Loop& loop_;
  home::HomePageCubit& page_;
  home::StandardHomeWidgetVisibilityNotifier& standard_;
  home::HomeLayoutRepo& repo_;
  const l10n::AppLocalizations& texts_;
  HomeLayoutPreset window_preset_;
  Gtk::Box chips_{Gtk::ORIENTATION_HORIZONTAL, 5};
  widgets::ChoiceChip standard_chip_, custom_chip_;
  Gtk::ScrolledWindow checks_scroll_;
  Gtk::Box checks_{Gtk::ORIENTATION_VERTICAL, 4};
  std::vector<std::unique_ptr<Gtk::CheckButton>> check_buttons_;
  bool updating_checks_ = false;
  std::unique_ptr<home::CustomizeHomeWidgetNotifier> notifier_;
  std::unique_ptr<HomeLayoutEditorView> layout_;
  widgets::ScopedConnection page_conn_, standard_conn_;
};

// Opens the editor titled "Home": a full page while the window is narrower than 600 or not
// measured yet, else a dialog, at most 520 wide while the standard page is chosen.
class HomeEditorHost {
 public:
  static constexpr int kStandardDialogWidth = 520;
  struct Deps {
    Gtk::Window& window;
    widgets::PageHost& pages;
    runtime::Loop& loop;
    home::HomePageCubit& page;
    home::StandardHomeWidgetVisibilityNotifier& standard;
    home::HomeLayoutRepo& repo;
    const l10n::AppLocalizations& texts;
  };
  void Open(const Deps& d, std::optional<double> window_width);
  void Close();
  Gtk::Dialog* Dialog() { return dialog_.get(); }
  Gtk::Box* Page() { return page_.get(); }
  HomeEditorContentView* Content() { return content_.get(); }

 private:
  std::unique_ptr<HomeEditorContentView> content_;
  std::unique_ptr<Gtk::Dialog> dialog_;
  std::unique_ptr<Gtk::Box> page_;
  widgets::PageHost* pages_ = nullptr;
  widgets::ScopedConnection page_conn_;
};

}  // namespace corvane::home_page
