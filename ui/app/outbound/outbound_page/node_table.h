#pragma once

// What the node page shows of the node list, without GTK: which columns the table has at a
// width, how wide each is, what a tap on a header asks for, the grid's columns, where the page
// scrolls to bring a node into view, and the texts and tones of the metric cells and cards.

#include "ui/app/outbound/outbounds_bloc/outbounds_bloc.h"

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace corvane::outbound_page {

using outbound::Col;
using outbounds_bloc::OutboundHandler;
using outbounds_bloc::SortCol;

// What the table reads beside the node list: the proxy selector's state and the connection.
struct SelectionContext {
  bool showProxySelector = true;
  bool manual = true;  // the proxy selection mode is manual (else auto)
  bool singleHandlerAutoMode = false;
  bool connected = false;
  friend bool operator==(const SelectionContext&, const SelectionContext&) = default;
};

// The rows are this high in the list and the cards in the grid; the grid's cards stand this far
// apart both ways.
inline constexpr int kRowHeight = 50;
inline constexpr int kHeaderHeight = 36;
inline constexpr int kCardHeight = 150;
inline constexpr int kCardGap = 12;

// The shown columns in index order for a window `width` wide.
std::vector<Col> getCols(double width, const SelectionContext& selection, bool multiSelect,
                         const outbound::OutboundTableSmallScreenPreference& prefs);
// A fixed column's width; none for the flexible ones (remark, remarkProtocol, address).
std::optional<int> ColWidth(Col col, double width, bool chinese);
int ColDefaultOrder(Col col);
bool ColSingleDirection(Col col);
// The stable English name of a column, for control names ("remark", "country-icon").
std::string ColKey(Col col);

// What a tap on the header of `col` asks for, given the current sort.
std::optional<SortCol> newColSort(Col col, const std::optional<SortCol>& current);
// The Area header's own cycle: ascending, descending, none.
std::optional<SortCol> nextAreaSort(const std::optional<SortCol>& current);

// The grid's columns for a window `width` wide: 5 above 1400, 4 above 1100, 3 above 800, 2 above
// 500, else 1.
int GridColumns(double width);
// The scroll offset that brings the row at `index` to the top: list rows are 50 high, grid rows
// 150 (the gap between grid rows is not counted).
double JumpOffset(size_t index, bool grid, double width);

// Whether the node at hand carries the in-use mark (list) or counts as in use (card).
bool InUse(const OutboundHandler& node, int64_t using4, const SelectionContext& selection);
bool ListInUseMark(const OutboundHandler& node, int64_t using4, const SelectionContext& selection,
                   const outbound::OutboundTableSmallScreenPreference& prefs,
                   std::optional<double> width);

// Metric cells of the list: empty when there is nothing to show.
enum class Usable { none, unusable, usable };
Usable UsableMark(const OutboundHandler& node);
std::string SpeedCell(const OutboundHandler& node);    // "12.3"
std::string LatencyCell(const OutboundHandler& node);  // "230"

// The card's values and tones.
enum class Tone { plain, green, orange, red };
std::string CardSpeed(const OutboundHandler& node);    // "12.3Mb" or "-"
std::string CardLatency(const OutboundHandler& node);  // "230ms" or "-"
Tone SpeedTone(double speed);
Tone LatencyTone(int64_t ping);
enum class CardFrame { plain, chosen, marked, highlighted };
CardFrame FrameOf(const OutboundHandler& node, bool highlighted, bool inUse, bool manual,
                  bool multiSelect);
// The name's colour follows marked, then chosen, then plain, also on a highlighted card.
CardFrame NameToneOf(const OutboundHandler& node, bool inUse, bool manual, bool multiSelect);

// The grid sort menu: its entries in order, each with what it sends.
struct GridSortEntry {
  std::string key;  // "remark", "area", ...; empty for a divider
  std::optional<Col> col;
  std::optional<SortCol> sends;
  bool current = false;  // the entry of the sorted column
  bool arrowUp = false;  // the arrow after the current entry's text
};
std::vector<GridSortEntry> GridSortEntries(const std::optional<SortCol>& current);

// The label of a column's header in its icon form: narrower than 600, or in a machine-translated
// language (Russian).
bool HeaderIconForm(double width, bool machineTranslated);

// The ids of the marked rows, which the action bar's "Delete" sends.
std::vector<int64_t> MarkedIds(const std::vector<OutboundHandler>& rows);

}  // namespace corvane::outbound_page

namespace corvane::outbound_page {

// What the route "/node" may carry: a node to bring into view and highlight, and when it was
// asked for (microseconds since the epoch), so that asking twice for one node jumps twice.
struct NodePageExtra {
  std::optional<int64_t> handlerId;
  int64_t requestTime = 0;
};

// A jump tries this many times more after its first try, once per frame.
inline constexpr int kJumpRetries = 8;

}  // namespace corvane::outbound_page
