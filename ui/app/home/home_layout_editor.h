#pragma once

// The edits of the customizable home page. They work on one row sequence made from a preset's
// layout (row 0 of every column, then row 1 of every column, ...) and write it back dealt to the
// columns in turn, so every edit also rebalances the columns. An edit that finds nothing to do
// stores nothing. Loop thread only.

#include "ui/app/home/home_layout_repo.h"

#include <sigc++/connection.h>

#include <optional>
#include <string>
#include <vector>

namespace corvane::home {

using RowSequence = std::vector<HomeRow>;

// The row helpers of the edits, on a row sequence.
std::optional<size_t> FindWidget(const RowSequence& rows, std::string_view id);
std::optional<size_t> FindAnyWidget(const RowSequence& rows, const std::vector<std::string>& ids);
// Takes the given ids out of their rows (a taken pair stays a pair) and drops emptied rows.
RowSequence ExtractRows(RowSequence& rows, const std::vector<std::string>& ids);
// The taken rows, then a new row for each offerable id that was in no row.
RowSequence TakeOrCreateRows(RowSequence& rows, const std::vector<std::string>& ids);
// A single statistic card dropped on another single statistic card joins it as a pair.
void InsertRowBefore(RowSequence& rows, HomeRow row, size_t index);

class CustomizeHomeWidgetNotifier : public runtime::Notifier {
 public:
  CustomizeHomeWidgetNotifier(runtime::Loop& loop, HomeLayoutRepo& repo);
  ~CustomizeHomeWidgetNotifier() override;
  void dispose();

  const HomeLayout& layoutFor(HomeLayoutPreset preset) { return repo_.getHomeWidgets(preset); }
  RowSequence rowsFor(HomeLayoutPreset preset);
  // The offerable ids, in their order, that the preset's layout does not hold.
  std::vector<std::string> hiddenIdsFor(HomeLayoutPreset preset);

  void setLayout(HomeLayout layout, HomeLayoutPreset preset);
  void resetLayout(HomeLayoutPreset preset);
  // The rows of `ids` and of `targetId` change places.
  void moveItemsBefore(HomeLayoutPreset preset, const std::string& targetId,
                       const std::vector<std::string>& ids);
  // From the hidden tray: the ids come in just before the target's row.
  void showItemsBefore(HomeLayoutPreset preset, const std::string& targetId,
                       const std::vector<std::string>& ids);
  void showItemsAtStart(HomeLayoutPreset preset, const std::vector<std::string>& ids);
  void show(HomeLayoutPreset preset, const std::string& id);
  void hide(HomeLayoutPreset preset, const std::string& id);
  void toggle(HomeLayoutPreset preset, const std::string& id);
  // Splits the pair whose second card is `id`.
  void splitBefore(HomeLayoutPreset preset, const std::string& id);
  void mergeItems(const std::string& id, HomeLayoutPreset preset, const std::string& otherId);
  // A drop on the strip at the bottom of `column`: the dragged ids leave every row and end that
  // column one per row; the other columns keep their rows (nothing is dealt anew).
  void dropAtColumnBottom(HomeLayoutPreset preset, int column, const std::vector<std::string>& ids);

 private:
  void saveRows(HomeLayoutPreset preset, const RowSequence& rows);

  HomeLayoutRepo& repo_;
  sigc::connection repo_listener_;
};

// The holder the customizable page watches.
class CustomHomePageLayoutProvider final : public CustomizeHomeWidgetNotifier {
 public:
  using CustomizeHomeWidgetNotifier::CustomizeHomeWidgetNotifier;
};

}  // namespace corvane::home
