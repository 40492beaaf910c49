#pragma once

// The home card of the nodes carrying traffic: while some do, "Active Nodes" with one card per
// node (its name, address and protocol over four figures: rate, latency, upload and download);
// otherwise, in manual selection, "Current Nodes" with the selected nodes; else nothing. Nothing
// at all while the mode in force does not use the proxy selector.

#include "ui/app/home/cards/mode_cards_view.h"
#include "ui/app/home/nodes_card.h"
#include "ui/app/home/realtime_speed_notifier.h"
#include "ui/app/outbound/outbound_repo/outbound_repo.h"
#include "ui/l10n/l10n.h"
#include "ui/widgets/home_card.h"
#include "ui/widgets/scoped_connection.h"

#include <gtkmm.h>

#include <functional>
#include <memory>
#include <optional>
#include <vector>

namespace corvane::cards {

// Opens the node page at a row (none: at the top).
using OpenNodePage = std::function<void(std::optional<int64_t> id)>;

// One node carrying traffic. Below 300 wide its figures stand in two rows.
class NodeCardView : public Gtk::Box {
 public:
  NodeCardView(const outbound::NodeInfo& node, const l10n::AppLocalizations& texts,
               OpenNodePage open);
  ~NodeCardView() override;
  // New figures for the same node.
  void Update(const outbound::NodeMetrics& metrics);
  int FigureColumns() const { return columns_; }
  // Whether the note of a figure (rate, latency) is open.
  bool NoteShown() const;

 protected:
  void on_size_allocate(Gtk::Allocation& allocation) override;

 private:
  void Arrange(int columns);

  Gtk::Grid figures_;
  std::vector<std::unique_ptr<Gtk::Widget>> tiles_;
  std::vector<std::unique_ptr<Gtk::Dialog>> notes_;
  std::vector<Gtk::Label*> values_;  // rate, latency, upload, download
  int columns_ = 0;
  sigc::connection pending_;
};

class ActiveNodesView : public Gtk::Box {
 public:
  ActiveNodesView(const l10n::AppLocalizations& texts, OpenNodePage open);
  void Set(const std::vector<outbound::NodeInfo>& nodes);

 private:
  const l10n::AppLocalizations& texts_;
  OpenNodePage open_;
  Gtk::Box body_{Gtk::ORIENTATION_VERTICAL, 0};
  Gtk::ScrolledWindow scroll_;
  Gtk::Box list_{Gtk::ORIENTATION_VERTICAL, 0};
  Gtk::Label empty_;
  std::unique_ptr<widgets::AbsorbScrollAtEdge> absorb_;
  std::unique_ptr<widgets::HomeCard> card_;
  std::vector<outbound::NodeInfo> shown_;
  std::vector<NodeCardView*> cards_;
};

struct CurrentNodesDeps {
  outbound_repo::OutboundRepo& repo;
  const l10n::AppLocalizations& texts;
  OpenNodePage open;
  // The node page's add menu for an empty selection; none: nothing in its place.
  std::function<Gtk::Widget*()> add;
};

class CurrentNodesView : public Gtk::Box {
 public:
  explicit CurrentNodesView(CurrentNodesDeps deps);
  size_t Rows() const { return rows_; }

 private:
  void Set(std::vector<database::OutboundHandler> nodes);

  CurrentNodesDeps d_;
  Gtk::Box body_{Gtk::ORIENTATION_VERTICAL, 0};
  Gtk::Widget* content_ = nullptr;
  std::unique_ptr<widgets::HomeCard> card_;
  size_t rows_ = 0;
  database::WatchHandle watch_;
};

struct NodesCardDeps {
  home::RealtimeSpeedNotifier& stats;
  SelectorState& selector;
  // Whether the proxy selector mode is manual.
  std::function<bool()> manual;
  CurrentNodesDeps current;
};

class NodesCardView : public Gtk::Box {
 public:
  explicit NodesCardView(NodesCardDeps deps);
  home::NodesCardForm Form() const { return form_; }

 private:
  void Refresh();

  NodesCardDeps d_;
  home::NodesCardForm form_ = home::NodesCardForm::none;
  std::unique_ptr<ActiveNodesView> active_;
  std::unique_ptr<CurrentNodesView> current_;
  widgets::ScopedConnection stats_conn_, selector_conn_;
};

}  // namespace corvane::cards
