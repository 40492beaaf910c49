/*
 * Applies the edits of the home page by reading a preset's layout as a flat copy of rows, changing
 * that copy and handing a new layout to the repository. The row helpers do the searching, taking
 * out and inserting, and `saveRows` deals the result back to the columns. Giving up before
 * `saveRows` therefore leaves the stored layout as it was. A drop at a column's bottom, a whole
 * layout and a reset bypass the dealing. Changes come back through the repository's listener,
 * which the notifier passes on to its own listeners.
 */
#include "ui/app/home/home_layout_editor.h"

#include <algorithm>
#include <utility>

namespace corvane::home {

namespace {

bool Contains(const std::vector<std::string>& ids, std::string_view id) {
  return std::find(ids.begin(), ids.end(), id) != ids.end();
}

}  // namespace

std::optional<size_t> FindWidget(const RowSequence& rows, std::string_view id) {
  for (size_t i = 0; i < rows.size(); ++i) {
    if (Contains(rows[i], id)) return i;
  }
  return std::nullopt;
}

// The order of `ids` decides, not that of the rows: the first id that is in some row gives the
// result.
std::optional<size_t> FindAnyWidget(const RowSequence& rows, const std::vector<std::string>& ids) {
  for (const std::string& id : ids) {
    if (auto i = FindWidget(rows, id)) return i;
  }
  return std::nullopt;
}

// The taken rows keep the order they had in `rows`, whatever the order of `ids`.
RowSequence ExtractRows(RowSequence& rows, const std::vector<std::string>& ids) {
  RowSequence taken;
  for (HomeRow& row : rows) {
    HomeRow take, keep;
    for (std::string& id : row) (Contains(ids, id) ? take : keep).push_back(std::move(id));
    if (!take.empty()) taken.push_back(std::move(take));
    row = std::move(keep);
  }
  // Emptied rows go only after the loop, since erasing inside it would invalidate the iteration.
  std::erase_if(rows, [](const HomeRow& row) { return row.empty(); });
  return taken;
}

RowSequence TakeOrCreateRows(RowSequence& rows, const std::vector<std::string>& ids) {
  RowSequence taken = ExtractRows(rows, ids);
  std::vector<std::string> found;
  for (const HomeRow& row : taken) found.insert(found.end(), row.begin(), row.end());
  for (const std::string& id : ids) {
    // `found` grows with each new row, so an id given twice gets one row. An id that is not
    // offerable can still be moved if it was in a row already.
    if (!Contains(found, id) && IsOfferableId(id)) {
      taken.push_back({id});
      found.push_back(id);
    }
  }
  return taken;
}

void InsertRowBefore(RowSequence& rows, HomeRow row, size_t index) {
  // An index past the end appends.
  index = std::min(index, rows.size());
  if (row.size() == 1 && index < rows.size() && rows[index].size() == 1 && IsStatisticId(row[0]) &&
      IsStatisticId(rows[index][0])) {
    // The dropped card becomes the first of the pair: memory on upload gives [memory, upload].
    // Both rows held one card, so this makes no row of three.
    rows[index].insert(rows[index].begin(), std::move(row[0]));
    return;
  }
  rows.insert(rows.begin() + static_cast<std::ptrdiff_t>(index), std::move(row));
}

CustomizeHomeWidgetNotifier::CustomizeHomeWidgetNotifier(runtime::Loop& loop, HomeLayoutRepo& repo)
    : Notifier(loop), repo_(repo) {
  repo_listener_ = repo_.AddListener([this] { NotifyListeners(); });
}

CustomizeHomeWidgetNotifier::~CustomizeHomeWidgetNotifier() { dispose(); }

// The listener captures `this`, so it must be cut before the object goes. The destructor calls
// this again, which does nothing on a closed connection.
void CustomizeHomeWidgetNotifier::dispose() { repo_listener_.disconnect(); }

RowSequence CustomizeHomeWidgetNotifier::rowsFor(HomeLayoutPreset preset) {
  const HomeLayout& layout = layoutFor(preset);
  RowSequence rows;
  size_t height = 0;
  // Shorter columns are skipped once they run out: columns [a, b, c] and [d] give a, d, b, c.
  for (const auto& [index, column] : layout.columns) height = std::max(height, column.size());
  for (size_t h = 0; h < height; ++h) {
    for (const auto& [index, column] : layout.columns) {
      // A stored row with no card holds nothing to edit.
      if (h < column.size() && !column[h].empty()) rows.push_back(column[h]);
    }
  }
  return rows;
}

std::vector<std::string> CustomizeHomeWidgetNotifier::hiddenIdsFor(HomeLayoutPreset preset) {
  const HomeLayout& layout = layoutFor(preset);
  std::vector<std::string> hidden;
  for (const std::string& id : OfferableIds()) {
    if (!LayoutHolds(layout, id)) hidden.push_back(id);
  }
  return hidden;
}

void CustomizeHomeWidgetNotifier::saveRows(HomeLayoutPreset preset, const RowSequence& rows) {
  const int columns = HomeLayoutPresetColumns(preset);
  HomeLayout layout;
  // Indexing creates the column, so one that gets no row is still stored as an empty list.
  for (int c = 0; c < columns; ++c) layout.columns[c];
  for (size_t k = 0; k < rows.size(); ++k) {
    // With two columns, rows 0, 2 and 4 go to column 0 and rows 1 and 3 to column 1.
    layout.columns[static_cast<int>(k % static_cast<size_t>(columns))].push_back(rows[k]);
  }
  repo_.setHomeWidgets(preset, std::move(layout));
}

void CustomizeHomeWidgetNotifier::setLayout(HomeLayout layout, HomeLayoutPreset preset) {
  repo_.setHomeWidgets(preset, std::move(layout));
}

void CustomizeHomeWidgetNotifier::resetLayout(HomeLayoutPreset preset) {
  repo_.clearHomeWidgets(preset);
}

void CustomizeHomeWidgetNotifier::moveItemsBefore(HomeLayoutPreset preset,
                                                  const std::string& targetId,
                                                  const std::vector<std::string>& ids) {
  if (Contains(ids, targetId)) return;
  RowSequence rows = rowsFor(preset);
  auto a = FindAnyWidget(rows, ids);
  auto b = FindWidget(rows, targetId);
  // Equal indexes mean the card was dropped on its own row.
  if (!a || !b || *a == *b) return;
  std::swap(rows[*a], rows[*b]);
  saveRows(preset, rows);
}

void CustomizeHomeWidgetNotifier::showItemsBefore(HomeLayoutPreset preset,
                                                  const std::string& targetId,
                                                  const std::vector<std::string>& ids) {
  if (Contains(ids, targetId)) return;
  RowSequence rows = rowsFor(preset);
  RowSequence taken = TakeOrCreateRows(rows, ids);
  if (taken.empty()) return;
  // The target is searched only now, because taking rows out may have shifted it.
  auto i = FindWidget(rows, targetId);
  if (!i) return;
  // Adding `k` keeps the taken rows in their order.
  for (size_t k = 0; k < taken.size(); ++k) InsertRowBefore(rows, std::move(taken[k]), *i + k);
  saveRows(preset, rows);
}

void CustomizeHomeWidgetNotifier::showItemsAtStart(HomeLayoutPreset preset,
                                                   const std::vector<std::string>& ids) {
  RowSequence rows = rowsFor(preset);
  RowSequence taken = TakeOrCreateRows(rows, ids);
  if (taken.empty()) return;
  rows.insert(rows.begin(), std::make_move_iterator(taken.begin()),
              std::make_move_iterator(taken.end()));
  saveRows(preset, rows);
}

void CustomizeHomeWidgetNotifier::show(HomeLayoutPreset preset, const std::string& id) {
  // Only ids listed as hidden are shown, so one already on the page or not offerable does nothing.
  if (Contains(hiddenIdsFor(preset), id)) showItemsAtStart(preset, {id});
}

void CustomizeHomeWidgetNotifier::hide(HomeLayoutPreset preset, const std::string& id) {
  RowSequence rows = rowsFor(preset);
  if (!ExtractRows(rows, {id}).empty()) saveRows(preset, rows);
}

void CustomizeHomeWidgetNotifier::toggle(HomeLayoutPreset preset, const std::string& id) {
  // A pinned card is not among the hidden ids, so toggling it goes to `hide`.
  if (Contains(hiddenIdsFor(preset), id)) {
    show(preset, id);
  } else {
    hide(preset, id);
  }
}

void CustomizeHomeWidgetNotifier::splitBefore(HomeLayoutPreset preset, const std::string& id) {
  RowSequence rows = rowsFor(preset);
  for (size_t i = 0; i < rows.size(); ++i) {
    if (rows[i].size() == 2 && rows[i][1] == id) {
      // The first card is copied before its row is overwritten. Inserting it at `i` then pushes
      // `id` down to the next row.
      HomeRow first{rows[i][0]};
      rows[i] = {id};
      rows.insert(rows.begin() + static_cast<std::ptrdiff_t>(i), std::move(first));
      saveRows(preset, rows);
      return;
    }
  }
}

void CustomizeHomeWidgetNotifier::mergeItems(const std::string& id, HomeLayoutPreset preset,
                                             const std::string& otherId) {
  if (id == otherId || !IsStatisticId(id) || !IsStatisticId(otherId)) return;
  RowSequence rows = rowsFor(preset);
  auto a = FindWidget(rows, id);
  auto b = FindWidget(rows, otherId);
  if (!a || !b || rows[*a].size() > 1 || rows[*b].size() > 1) return;
  // Two different ids in single rows cannot share a row, so `low` is less than `high` and erasing
  // `high` leaves `low` in place.
  const size_t low = std::min(*a, *b), high = std::max(*a, *b);
  rows[low] = {id, otherId};
  rows.erase(rows.begin() + static_cast<std::ptrdiff_t>(high));
  saveRows(preset, rows);
}

void CustomizeHomeWidgetNotifier::dropAtColumnBottom(HomeLayoutPreset preset, int column,
                                                     const std::vector<std::string>& ids) {
  HomeLayout copy = layoutFor(preset);
  bool moved = false;
  for (const std::string& id : ids) {
    // Pinned subscription and selector cards are not offerable but may be moved, so their prefixes
    // are accepted too.
    if (!IsOfferableId(id) && !id.starts_with(kSubscriptionCardPrefix) &&
        !id.starts_with(kSelectorCardPrefix)) {
      continue;
    }
    moved = true;
    for (auto& [index, rows] : copy.columns) {
      // The id leaves all columns before it is appended, so it ends up in the layout once.
      for (HomeRow& row : rows) std::erase(row, id);
      std::erase_if(rows, [](const HomeRow& row) { return row.empty(); });
    }
    copy.columns[column].push_back({id});
  }
  if (moved) setLayout(std::move(copy), preset);
}

}  // namespace corvane::home
