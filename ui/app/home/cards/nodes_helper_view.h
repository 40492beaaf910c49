#pragma once

// The recommended-nodes card: the segments "Speed", "Latency" and "Recent" over the holder's list.
// Each entry shows the node's flag, name, protocol, last speed and latency and tests the node with
// one press; in manual selection a switch (and a tap on the row) turns the node on or off. A window
// narrower than 600, or not measured yet, shows the first 3 entries only.

#include "ui/app/home/nodes_helper.h"
#include "ui/common/layout.h"
#include "ui/l10n/l10n.h"
#include "ui/widgets/chips.h"
#include "ui/widgets/home_card.h"
#include "ui/widgets/scoped_connection.h"

#include <gtkmm.h>

#include <functional>
#include <memory>
#include <string>

namespace corvane::outbound_page {
class Flags;
}

namespace corvane::cards {

struct NodesHelperViewDeps {
  runtime::Loop& loop;
  home::NodesHelperPorts ports;
  const l10n::AppLocalizations& texts;
  const common::MyLayout& layout;
  // Whether the proxy selector mode is manual; none: automatic.
  std::function<bool()> manual;
  // The list scrolls beyond this height.
  int maxHeight = 614;
};

class NodesHelperView : public Gtk::Box {
 public:
  explicit NodesHelperView(NodesHelperViewDeps deps);
  ~NodesHelperView() override;

  home::NodesHelperCubit& helper() { return *helper_; }
  // The entries on screen now.
  size_t EntryCount() const { return shown_; }

 private:
  void Refresh(const home::NodesHelperState& state);
  void ClearEntries();
  Gtk::Widget* MakeEntry(const database::OutboundHandler& row, size_t index, bool testing,
                         bool manual);

  NodesHelperViewDeps d_;
  std::unique_ptr<home::NodesHelperCubit> helper_;
  std::unique_ptr<outbound_page::Flags> flags_;
  Gtk::Box body_{Gtk::ORIENTATION_VERTICAL, 10};
  std::unique_ptr<widgets::SegmentedControl> segments_;
  Gtk::ScrolledWindow scroll_;
  Gtk::Box list_{Gtk::ORIENTATION_VERTICAL, 0};
  std::unique_ptr<widgets::AbsorbScrollAtEdge> absorb_;
  std::unique_ptr<widgets::HomeCard> card_;
  size_t shown_ = 0;
  sigc::connection pending_;
  widgets::ScopedConnection state_conn_;
};

// "12.3 Mbps", or "--" for a speed that is not above 0.
std::string SpeedText(double mbps);
// "85ms", or "--" for a latency below 1.
std::string LatencyText(int64_t ms);

}  // namespace corvane::cards
