/*
 * Keeps a map from card index to widget and makes it match the rows in view. Relayout does all the
 * work: it derives the columns from the width, then the range of indexes to keep, destroys cards
 * outside it, and builds or moves those inside. Scrolling, a new width, a new count and a new
 * column rule each lead to it; the last two empty the map first, so no old card survives them.
 */
#include "ui/widgets/card_grid.h"

#include <algorithm>

namespace corvane::widgets {

CardGrid::CardGrid(const std::string& name, int min_card_width, int card_height, int gap,
                   Builder build)
    : min_width_(std::max(1, min_card_width)),
      height_(std::max(1, card_height)),
      gap_(gap),
      build_(std::move(build)) {
  set_name(name);
  set_policy(Gtk::POLICY_NEVER, Gtk::POLICY_AUTOMATIC);
  add(layout_);
  layout_.show();
  scrolled_ = get_vadjustment()->signal_value_changed().connect([this] { Relayout(); });
  // The grid's own width: the layout inside may stay wider than the view after a narrowing.
  resized_ = signal_size_allocate().connect([this](Gtk::Allocation& a) {
    if (a.get_width() != width_) {
      width_ = a.get_width();
      // Not inside the allocation: children moved now would keep their old places.
      if (!relayout_.Connected()) {
        // Further width changes before the idle turn share this one; returning false makes it run
        // once.
        relayout_ = Glib::signal_idle().connect([this] {
          Relayout();
          return false;
        });
      }
    }
  });
}

void CardGrid::SetCount(size_t count) {
  count_ = count;
  cards_.clear();
  Relayout();
}

void CardGrid::SetColumnRule(ColumnRule rule) {
  rule_ = std::move(rule);
  cards_.clear();
  Relayout();
}

void CardGrid::ScrollTo(size_t index) {
  const int row = static_cast<int>(index / static_cast<size_t>(std::max(1, columns_)));
  get_vadjustment()->set_value(row * (height_ + gap_));
  // set_value stays silent when the value does not change, so the layout is also brought up to
  // date directly.
  Relayout();
}

void CardGrid::Relayout() {
  const int width = std::max(width_, min_width_);
  // A gap is added to both sides because n cards have n - 1 gaps: width 640, minimum 160 and gap
  // 10 give 650 / 170 = 3 columns, each (640 - 20) / 3 = 206 wide.
  columns_ = rule_ ? std::max(1, rule_(width_)) : std::max(1, (width + gap_) / (min_width_ + gap_));
  const int width_for_cards = rule_ ? std::max(width_, columns_) : width;
  const int card_width =
      std::max(1, (width_for_cards - gap_ * (columns_ - 1)) / columns_);
  const size_t rows = (count_ + columns_ - 1) / columns_;
  const int total = rows == 0 ? 0 : static_cast<int>(rows) * (height_ + gap_) - gap_;
  layout_.set_size(width_, total);
  Glib::RefPtr<Gtk::Adjustment> v = get_vadjustment();
  const double top = v->get_value();
  const double page = std::max(v->get_page_size(), static_cast<double>(get_allocated_height()));
  const int pitch = height_ + gap_;
  // The rows in view and one more on each side.
  const long first_row = std::max(0L, static_cast<long>(top / pitch) - 1);
  // With no rows, last_row is -1, so the range is empty and every card goes.
  const long last_row =
      std::min(static_cast<long>(rows) - 1, static_cast<long>((top + page) / pitch) + 1);
  const size_t first = static_cast<size_t>(first_row) * columns_;
  const size_t end =
      last_row < first_row ? first : std::min(count_, static_cast<size_t>(last_row + 1) * columns_);
  for (auto it = cards_.begin(); it != cards_.end();) {
    if (it->first < first || it->first >= end) {
      it = cards_.erase(it);  // the widget leaves the layout as it goes
    } else {
      ++it;
    }
  }
  for (size_t i = first; i < end; ++i) {
    const int x = static_cast<int>(i % columns_) * (card_width + gap_);
    const int y = static_cast<int>(i / columns_) * pitch;
    auto found = cards_.find(i);
    if (found == cards_.end()) {
      std::unique_ptr<Gtk::Widget> card = build_(i);
      // A null card is not stored, so the builder is asked again at the next Relayout while the
      // index is in range.
      if (!card) continue;
      card->set_size_request(card_width, height_);
      layout_.put(*card, x, y);
      card->show();
      cards_.emplace(i, std::move(card));
    } else {
      found->second->set_size_request(card_width, height_);
      layout_.move(*found->second, x, y);
    }
  }
}

}  // namespace corvane::widgets
