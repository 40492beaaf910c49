#pragma once

// The node grid: one card per node, in cells 150 high and 12 apart, 1 to 5 columns by the window
// width; only the cards in view are built. `NodeCard` is one node's card; `GridSortButton` is the
// sort menu that stands in the toolbar in place of the list's headers.

#include "ui/app/outbound/outbound_page/flags_view.h"
#include "ui/app/outbound/outbound_page/node_menus_view.h"
#include "ui/app/outbound/outbound_page/node_table.h"
#include "ui/l10n/l10n.h"
#include "ui/widgets/card_grid.h"
#include "ui/widgets/scoped_connection.h"

#include <gtkmm.h>

#include <memory>
#include <optional>
#include <unordered_map>
#include <vector>

namespace corvane::outbound_page {

struct CardLook {
  bool highlighted = false;
  bool inUse = false;
  bool manual = true;
  bool showAddress = false;
  bool multiSelect = false;
};

class NodeCard : public Gtk::EventBox {
 public:
  NodeCard(outbounds_bloc::OutboundBloc& bloc, const l10n::AppLocalizations& l10n, Flags& flags,
           const OutboundHandler& node, const CardLook& look);
  ~NodeCard() override {
    // Children before their containers.
    while (!parts_.empty()) parts_.pop_back();
  }
  CardFrame Frame() const { return frame_; }
  const std::string& SpeedText() const { return speed_text_; }
  const std::string& LatencyText() const { return latency_text_; }

 private:
  Gtk::Widget& Metric(const std::string& name, const std::string& label, Gtk::Widget& value,
                      std::function<void()> tap);

  outbounds_bloc::OutboundBloc& bloc_;
  CardFrame frame_;
  std::string speed_text_, latency_text_;
  std::vector<std::unique_ptr<Gtk::Widget>> parts_;
};

class NodeGridView : public Gtk::Box {
 public:
  NodeGridView(outbounds_bloc::OutboundBloc& bloc, const l10n::AppLocalizations& l10n,
               Flags& flags);

  struct Input {
    const outbounds_bloc::OutboundState* state = nullptr;
    SelectionContext selection;
    std::optional<double> width;
    std::optional<int64_t> highlighted;
  };
  void Show(const Input& in);

  widgets::CardGrid& grid() { return grid_; }
  // The card of `id` while it is built.
  NodeCard* CardOf(int64_t id);
  // The menu a right click on a card opens, and what a left click on it does.
  void SetNodeMenu(OutboundMenuAnchor* menu) { node_menu_ = menu; }

 private:
  std::unique_ptr<Gtk::Widget> Build(size_t index);

  outbounds_bloc::OutboundBloc& bloc_;
  const l10n::AppLocalizations& l10n_;
  Flags& flags_;
  OutboundMenuAnchor* node_menu_ = nullptr;
  // The node list's current state (the holder keeps the object, replacing its value).
  const outbounds_bloc::OutboundState& last_;
  Input in_;
  double width_ = 0;
  widgets::CardGrid grid_;
  std::unordered_map<int64_t, NodeCard*> built_;
};

class GridSortButton : public Gtk::MenuButton {
 public:
  GridSortButton(outbounds_bloc::OutboundBloc& bloc, const l10n::AppLocalizations& l10n);
  void Show(const std::optional<SortCol>& sort);

 private:
  outbounds_bloc::OutboundBloc& bloc_;
  const l10n::AppLocalizations& l10n_;
  Gtk::Image icon_;
  Gtk::Menu menu_;
  std::vector<std::unique_ptr<Gtk::Widget>> items_;
  std::optional<SortCol> shown_;
  bool built_ = false;
};

}  // namespace corvane::outbound_page
