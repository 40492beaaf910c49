/*
 * Turns window width, selection state and a node's fields into plain values that the node page
 * draws, with no toolkit calls. Each function works from its arguments alone and keeps no state,
 * so the same input gives the same columns, sort, text or tone. getCols fixes the column order on
 * which the table's cell and header indexes rest. The sort functions return the sort to request
 * next, and an empty optional means no sorting.
 */
#include "ui/app/outbound/outbound_page/node_table.h"

#include "ui/common/layout.h"

#include <cmath>
#include <cstdio>

namespace corvane::outbound_page {

std::vector<Col> getCols(double w, const SelectionContext& selection, bool multiSelect,
                         const outbound::OutboundTableSmallScreenPreference& prefs) {
  const bool compact = common::LayoutUtils::isCompact(w);
  std::vector<Col> cols;
  if (multiSelect) cols.push_back(Col::select);
  cols.push_back(Col::countryIcon);
  // Three layouts for the name: at 1000 wide remark and address stand apart, at 800 remark stands
  // alone, and at 600 with showProtocol the protocol moves into the remark cell. The separate
  // protocol column starts at 680, so the protocol never shows twice.
  if (w > 900) {
    cols.push_back(Col::remark);
    cols.push_back(Col::address);
  } else if (w < 680 && prefs.showProtocol) {
    cols.push_back(Col::remarkProtocol);
  } else {
    cols.push_back(Col::remark);
  }
  if (w >= 680) cols.push_back(Col::protocol);
  if (!compact || prefs.showOk) cols.push_back(Col::usable);
  if (prefs.showSpeed) cols.push_back(Col::speed);
  if (!compact || prefs.showLatency) cols.push_back(Col::ping);
  // Switching nodes by hand needs all three: the preference, a visible selector and manual mode.
  if (prefs.showActive && selection.showProxySelector && selection.manual) {
    cols.push_back(Col::active);
  }
  return cols;
}

// The language matters only above 600. The usable column, for example, takes 36 at 600, and at 700
// it takes 47 in Chinese or 60 otherwise.
std::optional<int> ColWidth(Col col, double w, bool chinese) {
  const bool narrow = w <= 600;
  switch (col) {
    case Col::select:
      return 40;
    case Col::countryIcon:
      return 45;
    case Col::remark:
    case Col::remarkProtocol:
    case Col::address:
      return std::nullopt;
    case Col::protocol:
      return 152 + 6 + 12;
    case Col::usable:
      return narrow ? 36 : chinese ? 47 : 60;
    case Col::speed:
      return narrow || chinese ? 47 : 58;
    case Col::ping:
      return narrow || chinese ? 47 : 69;
    case Col::active:
      return narrow ? 47 : 64;
  }
  return std::nullopt;
}

int ColDefaultOrder(Col col) {
  switch (col) {
    case Col::usable:
    case Col::speed:
    case Col::active:
      return outbound::kDescending;
    default:
      return outbound::kAscending;
  }
}

bool ColSingleDirection(Col col) {
  return col == Col::usable || col == Col::speed || col == Col::ping || col == Col::active;
}

std::string ColKey(Col col) {
  switch (col) {
    case Col::select:
      return "select";
    case Col::countryIcon:
      return "area";
    case Col::remark:
      return "remark";
    case Col::remarkProtocol:
      return "remark-protocol";
    case Col::address:
      return "address";
    case Col::protocol:
      return "protocol";
    case Col::usable:
      return "usable";
    case Col::speed:
      return "speed";
    case Col::ping:
      return "latency";
    case Col::active:
      return "active";
  }
  return "column";
}

// Taps cycle through the sort. Remark goes ascending, descending, none; a single-direction column
// such as speed goes descending, none. A tap on another column starts that column at its default
// order. The negation relies on the two order constants being opposites.
std::optional<SortCol> newColSort(Col col, const std::optional<SortCol>& current) {
  const int first = ColDefaultOrder(col);
  if (!current || current->first != col) return SortCol{col, first};
  if (current->second != first) return std::nullopt;
  if (ColSingleDirection(col)) return std::nullopt;
  return SortCol{col, -current->second};
}

std::optional<SortCol> nextAreaSort(const std::optional<SortCol>& current) {
  if (!current || current->first != Col::countryIcon) return SortCol{Col::countryIcon, 1};
  if (current->second == 1) return SortCol{Col::countryIcon, -1};
  return std::nullopt;
}

int GridColumns(double w) {
  if (w > 1400) return 5;
  if (w > 1100) return 4;
  if (w > 800) return 3;
  if (w > 500) return 2;
  return 1;
}

// The division drops the remainder to find the card's row. Index 7 at width 900 has 3 columns, so
// it lies in row 2 at offset 300.
double JumpOffset(size_t index, bool grid, double w) {
  if (!grid) return static_cast<double>(index) * kRowHeight;
  const size_t row = index / static_cast<size_t>(GridColumns(w));
  return static_cast<double>(row) * kCardHeight;
}

// A using4 of 0 means no node is in use, so it must not be matched against an id.
bool InUse(const OutboundHandler& node, int64_t using4, const SelectionContext& s) {
  return using4 != 0 && s.connected && s.singleHandlerAutoMode && node.id == using4;
}

bool ListInUseMark(const OutboundHandler& node, int64_t using4, const SelectionContext& s,
                   const outbound::OutboundTableSmallScreenPreference& prefs,
                   std::optional<double> width) {
  if (InUse(node, using4, s)) return true;
  // With the active column switched off, the mark stands in for it and shows a manually selected
  // node. A missing width counts as narrow here.
  return !prefs.showActive && s.manual && node.selected && (!width || *width < 600);
}

// The sign of ok carries the result: 0 has no result yet to show, negative failed, positive works.
Usable UsableMark(const OutboundHandler& node) {
  if (node.ok == 0) return Usable::none;
  return node.ok < 0 ? Usable::unusable : Usable::usable;
}

namespace {

std::string OneDecimal(double v) {
  // One decimal, rounded: 12.34 shows as 12.3.
  char text[64];
  std::snprintf(text, sizeof text, "%.1f", v);
  return text;
}

}  // namespace

// A speed left on a node whose ok is not positive stays hidden, so a stale figure never appears
// beside a failed mark.
std::string SpeedCell(const OutboundHandler& node) {
  return node.ok > 0 && node.speed > 0 ? OneDecimal(node.speed) : "";
}

std::string LatencyCell(const OutboundHandler& node) {
  return node.ok >= 1 && node.ping >= 1 ? std::to_string(node.ping) : "";
}

std::string CardSpeed(const OutboundHandler& node) {
  return node.ok > 0 && node.speed > 0 ? OneDecimal(node.speed) + "Mb" : "-";
}

std::string CardLatency(const OutboundHandler& node) {
  return node.ok >= 1 && node.ping >= 1 ? std::to_string(node.ping) + "ms" : "-";
}

// The bounds are exclusive: exactly 10 is orange and exactly 5 is plain.
Tone SpeedTone(double speed) {
  if (speed > 10) return Tone::green;
  if (speed > 5) return Tone::orange;
  return Tone::plain;
}

Tone LatencyTone(int64_t ping) {
  if (ping >= 1 && ping <= 999) return Tone::green;
  if (ping >= 1000 && ping <= 1999) return Tone::orange;
  if (ping >= 2000) return Tone::red;
  return Tone::plain;
}

// During multi-select the marks alone decide, so a node in use looks plain unless it is marked.
CardFrame NameToneOf(const OutboundHandler& node, bool inUse, bool manual, bool multiSelect) {
  if (multiSelect && node.selectedInMultipleSelect) return CardFrame::marked;
  if (!multiSelect && (inUse || (manual && node.selected))) return CardFrame::chosen;
  return CardFrame::plain;
}

CardFrame FrameOf(const OutboundHandler& node, bool highlighted, bool inUse, bool manual,
                  bool multiSelect) {
  if (highlighted) return CardFrame::highlighted;
  return NameToneOf(node, inUse, manual, multiSelect);
}

// Builds the menu afresh for the current sort. An empty key makes a divider, while "clear" has a
// key but sends no sort.
std::vector<GridSortEntry> GridSortEntries(const std::optional<SortCol>& current) {
  auto toggled = [&](Col col) -> SortCol {
    // Only an ascending sort on the same column flips. With remark at 1 the entry sends -1; with
    // remark at -1, or another column sorted, it sends 1.
    const bool ascending = current && current->first == col && current->second == 1;
    return {col, ascending ? -1 : 1};
  };
  std::vector<GridSortEntry> out = {
      {"remark", Col::remark, toggled(Col::remark)},
      {"area", Col::countryIcon, toggled(Col::countryIcon)},
      {"protocol", Col::protocol, toggled(Col::protocol)},
      {"", std::nullopt, std::nullopt},
      {"usable", Col::usable, SortCol{Col::usable, -1}},
      {"speed", Col::speed, SortCol{Col::speed, -1}},
      {"latency", Col::ping, SortCol{Col::ping, 1}},
      {"select", Col::active, SortCol{Col::active, -1}},
      {"", std::nullopt, std::nullopt},
      {"clear", std::nullopt, std::nullopt},
  };
  for (GridSortEntry& e : out) {
    // Dividers and "clear" have no column, so they can never be the current entry.
    if (!e.col || !current || current->first != *e.col) continue;
    e.current = true;
    switch (*e.col) {
      case Col::remark:
      case Col::countryIcon:
      case Col::protocol:
        e.arrowUp = current->second == 1;
        break;
      case Col::ping:
        e.arrowUp = true;
        break;
      default:
        e.arrowUp = false;
    }
  }
  return out;
}

bool HeaderIconForm(double w, bool machineTranslated) { return w < 600 || machineTranslated; }

std::vector<int64_t> MarkedIds(const std::vector<OutboundHandler>& rows) {
  std::vector<int64_t> ids;
  for (const OutboundHandler& h : rows) {
    if (h.selectedInMultipleSelect) ids.push_back(h.id);
  }
  return ids;
}

}  // namespace corvane::outbound_page
