#pragma once

// A grid of many equal cards that builds only the cards in view (and one row above and below):
// as the user scrolls, cards that leave the view are destroyed and those that come in are built.
// Columns follow the width: as many as fit at the minimum card width, sharing the width.

#include "ui/widgets/scoped_connection.h"

#include <gtkmm.h>

#include <functional>
#include <map>
#include <memory>
#include <string>

namespace corvane::widgets {

class CardGrid : public Gtk::ScrolledWindow {
 public:
  using Builder = std::function<std::unique_ptr<Gtk::Widget>(size_t index)>;
  CardGrid(const std::string& name, int min_card_width, int card_height, int gap, Builder build);

  // The columns for a grid `width` wide, in place of as many as fit at the minimum card width
  // (a screen whose columns follow the window's width rather than the grid's).
  using ColumnRule = std::function<int(int width)>;
  void SetColumnRule(ColumnRule rule);

  // The number of cards; all built cards are made anew (the data behind them changed).
  void SetCount(size_t count);
  size_t Count() const { return count_; }
  // Cards built now, and the first and one past the last index among them.
  size_t Built() const { return cards_.size(); }
  bool IsBuilt(size_t index) const { return cards_.count(index) != 0; }
  int Columns() const { return columns_; }
  // Scrolls so that the row of `index` is at the top.
  void ScrollTo(size_t index);

 private:
  void Relayout();

  Gtk::Layout layout_;
  int min_width_, height_, gap_;
  Builder build_;
  ColumnRule rule_;
  size_t count_ = 0;
  int columns_ = 1;
  int width_ = 0;
  std::map<size_t, std::unique_ptr<Gtk::Widget>> cards_;
  ScopedConnection scrolled_, resized_, relayout_;
};

}  // namespace corvane::widgets
