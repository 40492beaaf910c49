#pragma once

// Which cards the two home pages show, decided without a display: the standard page's fixed
// arrangement under its hidden set, and whether any statistics card is in view (the statistics
// stream runs only while one is).

#include "ui/app/home/home_widgets.h"

#include <set>
#include <string>
#include <vector>

namespace corvane::home {

// What decides the standard page besides the hidden cards.
struct StandardHomeInputs {
  bool compact = false;          // the window is narrower than 600
  bool manualSelection = false;  // the proxy selector mode is manual
  bool connected = false;        // the core runs and is connected
};

// Card ids top to bottom; below 600 all in `list`, wider in the two halves. The statistics grid
// above them and the banner below are always there (the grid hides its own cards).
struct StandardHomeArrangement {
  std::vector<std::string> list;
  std::vector<std::string> left;
  std::vector<std::string> right;
  friend bool operator==(const StandardHomeArrangement&, const StandardHomeArrangement&) = default;
};

StandardHomeArrangement StandardHomeCards(const std::set<std::string>& hidden,
                                          const StandardHomeInputs& in);
// The statistic cards the standard page's grid shows, in order.
std::vector<std::string> StandardStatCards(const std::set<std::string>& hidden);
// Whether the customizable page has a statistics card in the layout.
bool StatsInLayout(const HomeLayout& layout);
// The realm server card shows only while connected, on both pages.
bool RealmCardShown(bool connected);

}  // namespace corvane::home
