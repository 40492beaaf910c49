#pragma once

// Wrapping chips that are built only while in view (and one line above and below), for lists of
// any length: a set of 100,000 domains costs the chips on screen, not 100,000 widgets. Lines are
// laid out from the entries' texts, not from built chips: each style's chip is built once to learn
// its frame and font, and a text's width is the sum of its characters' advances, each measured
// once. Entries keep their order; a line breaks where the next entry would not fit, as in
// `ChipWrap`. The trailing widget (an add button) follows the last entry and is always there.
//
// The grid scrolls itself: its natural height is its content's, up to `SetMaxHeight`.

#include "ui/widgets/scoped_connection.h"

#include <gtkmm.h>

#include <functional>
#include <map>
#include <memory>
#include <string>
#include <unordered_map>
#include <vector>

namespace corvane::widgets {

class ChipGrid : public Gtk::ScrolledWindow {
 public:
  struct Entry {
    std::string text;  // what the chip shows
    int style = 0;     // entries of one style share a frame and a font
  };
  // Builds the widget of entry `index`: a chip, or a label whose text is the entry's.
  using Builder = std::function<std::unique_ptr<Gtk::Widget>(size_t index)>;

  ChipGrid(const std::string& name, int spacing, Builder build);
  ~ChipGrid() override;

  // Makes a widget that left the view (or showed the last list) entry `index`'s, as the builder
  // would have made it; false when it cannot (the widget is then replaced). Reusing a chip costs a
  // fraction of building one. None: every chip is built anew.
  using Rebinder = std::function<bool(Gtk::Widget& widget, size_t index)>;
  void SetRebinder(Rebinder rebind) { rebind_ = std::move(rebind); }

  // The whole list; the chips shown are rebound or built anew (the data behind them changed).
  void SetEntries(std::vector<Entry> entries);
  // A widget owned by the caller, placed after the last entry; none removes it.
  void SetTrailing(Gtk::Widget* widget);
  void SetMaxHeight(int pixels);

  size_t Size() const { return entries_.size(); }
  size_t Built() const { return built_.size(); }
  bool IsBuilt(size_t index) const { return built_.count(index) != 0; }
  Gtk::Widget* BuiltAt(size_t index) const;
  // The entry's place in the grid (left, top), once laid out.
  std::pair<int, int> PlaceOf(size_t index) const;
  // The trailing widget's place, once laid out.
  std::pair<int, int> TrailingPlace() const { return {trailing_x_, LineTop(trailing_line_)}; }
  int ContentHeight() const { return content_height_; }
  // Scrolls so that the line of `index` is at the top.
  void ScrollTo(size_t index);
  // What the next idle turn does, now.
  void Relayout();

 private:
  class Sheet : public Gtk::Layout {
   public:
    explicit Sheet(ChipGrid& grid) : grid_(grid) {}

   protected:
    void get_preferred_height_vfunc(int& minimum, int& natural) const override;
    void get_preferred_height_for_width_vfunc(int width, int& minimum, int& natural) const override;

   private:
    ChipGrid& grid_;
  };
  struct Metrics {
    int frame = 0;   // the chip's width less its text's
    int height = 0;  // the chip's natural height
    Glib::RefPtr<Pango::Layout> layout;
    std::unordered_map<gunichar, int> advance;  // Pango units
  };

  bool Anchored() const;
  bool Measure();
  int TextWidth(Metrics& m, const std::string& text);
  void Flow();
  void Place();
  int LineTop(size_t line) const { return static_cast<int>(line) * (line_height_ + spacing_); }
  void Later();

  Sheet sheet_{*this};
  int spacing_;
  Builder build_;
  Rebinder rebind_;
  std::vector<Entry> entries_;
  std::map<int, Metrics> metrics_;
  std::vector<int> widths_;         // per entry, once measured
  std::vector<int> x_;              // per entry
  std::vector<size_t> line_of_;     // per entry
  std::vector<size_t> line_start_;  // the first entry of each line; one past the end last
  int trailing_x_ = 0;
  size_t trailing_line_ = 0;
  int line_height_ = 0;
  int content_height_ = 0;
  int width_ = 0;
  int height_ = 0;
  int flowed_width_ = -1;
  bool measured_ = false;
  Gtk::Widget* trailing_ = nullptr;
  std::map<size_t, std::unique_ptr<Gtk::Widget>> built_;
  // Chips of the last list, by style, waiting to be rebound by the next placing.
  std::map<int, std::vector<std::unique_ptr<Gtk::Widget>>> spare_;
  ScopedConnection scrolled_, resized_, later_;
};

}  // namespace corvane::widgets
