/*
 * Turns a list of entries into placed chips in three steps. Measure learns each style's frame and
 * font from one sample and computes the width of each entry; Flow breaks the entries into lines at
 * the current width; Place builds, reuses, moves or drops widgets for the lines in view. Relayout
 * runs them in that order and skips what still holds: measured_ guards the first and flowed_width_
 * the second. Scrolling needs only Place, while a new size goes through Later to Relayout on an
 * idle turn.
 */
#include "ui/widgets/chip_grid.h"

#include <algorithm>

namespace corvane::widgets {

namespace {

// Searches depth first, so the first label in child order is taken as the one that shows the
// entry's text; null when there is none.
Gtk::Label* FindLabel(Gtk::Widget& widget) {
  if (auto* label = dynamic_cast<Gtk::Label*>(&widget)) return label;
  if (auto* container = dynamic_cast<Gtk::Container*>(&widget)) {
    for (Gtk::Widget* child : container->get_children()) {
      if (Gtk::Label* found = FindLabel(*child)) return found;
    }
  }
  return nullptr;
}

}  // namespace

void ChipGrid::Sheet::get_preferred_height_vfunc(int& minimum, int& natural) const {
  // The minimum of 0 lets the grid be shorter than its content and scroll.
  minimum = 0;
  natural = grid_.content_height_;
}

void ChipGrid::Sheet::get_preferred_height_for_width_vfunc(int, int& minimum, int& natural) const {
  // The width is ignored: Flow has already wrapped the entries at the grid's own width.
  get_preferred_height_vfunc(minimum, natural);
}

ChipGrid::ChipGrid(const std::string& name, int spacing, Builder build)
    : spacing_(spacing), build_(std::move(build)) {
  set_name(name);
  set_policy(Gtk::POLICY_NEVER, Gtk::POLICY_AUTOMATIC);
  set_propagate_natural_height(true);
  add(sheet_);
  sheet_.show();
  scrolled_ = get_vadjustment()->signal_value_changed().connect([this] { Place(); });
  resized_ = signal_size_allocate().connect([this](Gtk::Allocation& a) {
    // A new height shows other lines.
    if (a.get_width() != width_ || a.get_height() != height_ || !measured_) {
      width_ = a.get_width();
      height_ = a.get_height();
      // Not inside the allocation: children moved now would keep their old places.
      Later();
    }
  });
}

ChipGrid::~ChipGrid() {
  spare_.clear();
  built_.clear();
  // The caller owns the trailing widget, so it is only unparented.
  if (trailing_ != nullptr && trailing_->get_parent() == &sheet_) sheet_.remove(*trailing_);
}

void ChipGrid::Later() {
  if (later_.Connected()) return;
  later_ = Glib::signal_idle().connect([this] {
    Relayout();
    return false;
  });
}

void ChipGrid::SetEntries(std::vector<Entry> entries) {
  spare_.clear();
  // Runs before entries_ is replaced: the index of a built chip points into the old list, where
  // its style is found.
  if (rebind_) {
    for (auto& [index, widget] : built_) spare_[entries_[index].style].push_back(std::move(widget));
  }
  built_.clear();
  entries_ = std::move(entries);
  // metrics_ is kept, as a style's frame and font are taken not to depend on the list; only a
  // style not seen before gets a sample.
  widths_.clear();
  measured_ = false;
  flowed_width_ = -1;
  Relayout();
}

// The pointer is kept without ownership and read by later placings, so a widget that dies before
// the grid must first be taken out with null.
void ChipGrid::SetTrailing(Gtk::Widget* widget) {
  if (trailing_ == widget) return;
  if (trailing_ != nullptr && trailing_->get_parent() == &sheet_) sheet_.remove(*trailing_);
  trailing_ = widget;
  if (trailing_ != nullptr) {
    if (Gtk::Container* parent = trailing_->get_parent()) parent->remove(*trailing_);
    sheet_.put(*trailing_, 0, 0);
    trailing_->show();
  }
  flowed_width_ = -1;
  Relayout();
}

void ChipGrid::SetMaxHeight(int pixels) { set_max_content_height(pixels); }

Gtk::Widget* ChipGrid::BuiltAt(size_t index) const {
  auto it = built_.find(index);
  return it == built_.end() ? nullptr : it->second.get();
}

std::pair<int, int> ChipGrid::PlaceOf(size_t index) const {
  if (index >= x_.size()) return {-1, -1};
  return {x_[index], LineTop(line_of_[index])};
}

void ChipGrid::ScrollTo(size_t index) {
  // Lines must be current before line_of_ is read, since a new width moves entries to other lines.
  Relayout();
  if (index >= line_of_.size()) return;
  get_vadjustment()->set_value(LineTop(line_of_[index]));
  Place();
}

bool ChipGrid::Anchored() const {
  const Gtk::Widget* top = get_toplevel();
  return top != nullptr && top->get_is_toplevel();
}

bool ChipGrid::Measure() {
  if (measured_) return true;
  // A style is measured in place, so that the page's styles reach it.
  if (!Anchored()) return false;
  for (size_t i = 0; i < entries_.size(); ++i) {
    const int style = entries_[i].style;
    if (metrics_.count(style) != 0) continue;
    std::unique_ptr<Gtk::Widget> sample = build_(i);
    Metrics m;
    if (sample) {
      sheet_.put(*sample, 0, 0);
      sample->show_all();
      int min = 0, width = 0, min_h = 0;
      sample->get_preferred_width(min, width);
      sample->get_preferred_height(min_h, m.height);
      int text = 0, text_h = 0;
      if (Gtk::Label* label = FindLabel(*sample)) {
        label->get_layout()->get_pixel_size(text, text_h);
        m.layout = label->create_pango_layout("");
      }
      // A chip 90 wide whose text takes 62 has a frame of 28; an entry whose TextWidth is 41 then
      // gets 69.
      m.frame = std::max(0, width - text);
      sheet_.remove(*sample);
    }
    metrics_.emplace(style, std::move(m));
  }
  widths_.resize(entries_.size());
  for (size_t i = 0; i < entries_.size(); ++i) {
    Metrics& m = metrics_[entries_[i].style];
    widths_[i] = m.frame + TextWidth(m, entries_[i].text);
  }
  measured_ = true;
  return true;
}

int ChipGrid::TextWidth(Metrics& m, const std::string& text) {
  if (!m.layout || text.empty()) return 0;
  // g_utf8_next_char needs valid UTF-8, so other text is measured whole and not cached by
  // character.
  if (!g_utf8_validate(text.data(), static_cast<gssize>(text.size()), nullptr)) {
    m.layout->set_text(text);
    int w = 0, h = 0;
    m.layout->get_pixel_size(w, h);
    return w + 1;
  }
  long units = 0;
  for (const char* p = text.data(); p < text.data() + text.size(); p = g_utf8_next_char(p)) {
    const gunichar c = g_utf8_get_char(p);
    auto it = m.advance.find(c);
    if (it == m.advance.end()) {
      // g_unichar_to_utf8 writes at most 6 bytes and no terminator; the zeroed buffer supplies it.
      char one[8] = {};
      g_unichar_to_utf8(c, one);
      m.layout->set_text(one);
      int w = 0, h = 0;
      m.layout->get_size(w, h);
      it = m.advance.emplace(c, w).first;
    }
    units += it->second;
  }
  // Unkerned advances; one pixel more for pairs that kern wider.
  return static_cast<int>((units + PANGO_SCALE - 1) / PANGO_SCALE) + 1;
}

void ChipGrid::Flow() {
  const int avail = std::max(1, width_);
  line_height_ = 0;
  for (const auto& [style, m] : metrics_) line_height_ = std::max(line_height_, m.height);
  int trailing_w = 0, trailing_h = 0;
  if (trailing_ != nullptr) {
    int min = 0;
    trailing_->get_preferred_width(min, trailing_w);
    trailing_->get_preferred_height(min, trailing_h);
    line_height_ = std::max(line_height_, trailing_h);
  }
  x_.resize(entries_.size());
  line_of_.resize(entries_.size());
  line_start_.clear();
  int x = 0;
  size_t line = 0;
  if (!entries_.empty()) line_start_.push_back(0);
  auto advance = [&](int w) {
    if (x > 0 && x + w > avail) {
      ++line;
      x = 0;
      return true;
    }
    return false;
  };
  for (size_t i = 0; i < entries_.size(); ++i) {
    if (advance(widths_[i])) line_start_.push_back(i);
    x_[i] = x;
    line_of_[i] = line;
    x += widths_[i] + spacing_;
  }
  size_t lines = entries_.empty() ? 0 : line + 1;
  if (trailing_ != nullptr) {
    if (entries_.empty()) {
      x = 0;
    } else {
      advance(trailing_w);
    }
    trailing_x_ = x;
    trailing_line_ = line;
    // A trailing widget on a line of its own adds to the height but not to line_start_, which
    // covers entries only.
    lines = line + 1;
  }
  line_start_.push_back(entries_.size());
  content_height_ = lines == 0 ? 0 : LineTop(lines) - spacing_;
  flowed_width_ = width_;
  sheet_.set_size(avail, content_height_);
  sheet_.queue_resize();
}

void ChipGrid::Relayout() {
  later_.Disconnect();
  if (width_ <= 1 || !Measure()) {
    spare_.clear();  // they would stay in view with the last list's texts
    return;
  }
  if (flowed_width_ != width_) Flow();
  Place();
}

void ChipGrid::Place() {
  // When SetEntries could not measure, the flow arrays still describe the old list, so a scroll
  // must not place from them.
  if (!measured_ || flowed_width_ < 0) return;
  Glib::RefPtr<Gtk::Adjustment> v = get_vadjustment();
  const double top = v->get_value();
  const double page = std::max(v->get_page_size(), static_cast<double>(get_allocated_height()));
  const int pitch = line_height_ + spacing_;
  const size_t lines = line_start_.empty() ? 0 : line_start_.size() - 1;
  size_t first = 0, end = 0;
  if (lines > 0 && pitch > 0) {
    // The lines in view and one more on each side.
    const long first_line = std::max(0L, static_cast<long>(top / pitch) - 1);
    const long last_line =
        std::min(static_cast<long>(lines) - 1, static_cast<long>((top + page) / pitch) + 1);
    if (last_line >= first_line) {
      first = line_start_[first_line];
      end = line_start_[last_line + 1];
    }
  }
  for (auto it = built_.begin(); it != built_.end();) {
    if (it->first < first || it->first >= end) {
      if (rebind_) spare_[entries_[it->first].style].push_back(std::move(it->second));
      it = built_.erase(it);  // a widget not kept leaves the sheet as it goes
    } else {
      ++it;
    }
  }
  for (size_t i = first; i < end; ++i) {
    const Metrics& m = metrics_[entries_[i].style];
    const int y = LineTop(line_of_[i]) + (line_height_ - m.height) / 2;
    auto found = built_.find(i);
    if (found == built_.end()) {
      auto& spares = spare_[entries_[i].style];
      std::unique_ptr<Gtk::Widget> chip;
      while (!spares.empty() && chip == nullptr) {
        // Spares are still children of the sheet, so a rebound chip is moved, not put. One that
        // cannot be rebound is destroyed and the next spare is tried.
        chip = std::move(spares.back());
        spares.pop_back();
        if (!rebind_(*chip, i)) chip.reset();
      }
      if (chip != nullptr) {
        chip->set_size_request(widths_[i], -1);
        sheet_.move(*chip, x_[i], y);
      } else {
        chip = build_(i);
        if (!chip) continue;
        chip->set_size_request(widths_[i], -1);
        sheet_.put(*chip, x_[i], y);
        chip->show_all();
      }
      built_.emplace(i, std::move(chip));
    } else {
      sheet_.move(*found->second, x_[i], y);
    }
  }
  spare_.clear();  // not needed in this view
  if (trailing_ != nullptr) {
    int min = 0, h = 0;
    trailing_->get_preferred_height(min, h);
    sheet_.move(*trailing_, trailing_x_, LineTop(trailing_line_) + (line_height_ - h) / 2);
  }
}

}  // namespace corvane::widgets
