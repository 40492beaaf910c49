#pragma once

// The four statistics cards: upload, download, memory and connections. Each is a tile 90 high
// showing a big number or a line chart of the last 100 samples; a tap flips it, except that
// below a window of 600 the speed and connection cards open their chart, expanded with axis
// labels, in a sheet of their own and stay as they are.

#include "ui/app/home/realtime_speed_notifier.h"
#include "ui/app/home/stats_cards.h"
#include "ui/common/layout.h"
#include "ui/l10n/l10n.h"
#include "ui/widgets/press.h"
#include "ui/widgets/scoped_connection.h"

#include <gtkmm.h>

#include <memory>

namespace corvane::cards {

// A cairo line chart of one series: a smooth line over a gradient, grid lines every third of the
// range, and in the expanded form the axis labels. Hovering near a point shows its value and age.
class StatChart : public Gtk::DrawingArea {
 public:
  StatChart(home::StatCard card, bool expanded);
  void SetModel(const home::StatCardModel& model);
  size_t Points() const { return model_.points.size(); }
  double LeftReserve() const { return left_reserve_; }

 protected:
  bool on_draw(const Cairo::RefPtr<Cairo::Context>& cr) override;

 private:
  struct Frame {
    double left, top, width, height;
  };
  bool OnTooltip(int x, int y, const Glib::RefPtr<Gtk::Tooltip>& tip);
  std::string LeftLabel(double frac) const;
  // The left labels' size and the width kept for them in the expanded chart.
  void FitLeftLabels();
  Frame PlotArea() const;
  double X(const Frame& f, size_t k) const;
  double Y(const Frame& f, int64_t v) const;

  home::StatCard card_;
  bool expanded_;
  home::StatCardModel model_;
  double left_reserve_ = 22;
  int left_pt_ = 9;
};

class StatCardView : public Gtk::Box {
 public:
  static constexpr int kHeight = 90;

  StatCardView(runtime::Loop& loop, home::RealtimeSpeedNotifier& stats, home::StatCard card,
               const l10n::AppLocalizations& l10n, const common::MyLayout& layout);
  ~StatCardView() override;

  bool ShowingChart() const { return show_chart_; }
  Gtk::Dialog* Sheet() { return sheet_.get(); }
  StatChart* SheetChart() { return sheet_chart_.get(); }
  const std::string& ValueText() const { return value_text_; }
  StatChart& chart() { return chart_; }

 private:
  void Refresh();
  void OnTap();

  home::RealtimeSpeedNotifier& stats_;
  home::StatCard card_;
  const l10n::AppLocalizations& l10n_;
  const common::MyLayout& layout_;
  bool show_chart_ = false;
  std::string value_text_;
  Gtk::Stack stack_;
  Gtk::Box number_{Gtk::ORIENTATION_VERTICAL, 4};
  Gtk::Box number_header_{Gtk::ORIENTATION_HORIZONTAL, 6};
  Gtk::Image number_icon_;
  Gtk::Label label_;
  Gtk::Box value_row_{Gtk::ORIENTATION_HORIZONTAL, 2};
  Gtk::Label value_, suffix_;
  Gtk::Box chart_box_{Gtk::ORIENTATION_VERTICAL, 2};
  Gtk::Box chart_header_{Gtk::ORIENTATION_HORIZONTAL, 6};
  Gtk::Image chart_icon_;
  Gtk::Label chart_value_, max_;
  StatChart chart_;
  Gtk::Label no_data_;
  widgets::Clickable tile_;
  std::unique_ptr<Gtk::Dialog> sheet_;
  std::unique_ptr<StatChart> sheet_chart_;
  widgets::ScopedConnection stats_conn_, close_sheet_;
};

// The standard home page's grid of the four cards.
class StatsGridView : public Gtk::Grid {
 public:
  StatsGridView(runtime::Loop& loop, home::RealtimeSpeedNotifier& stats,
                const l10n::AppLocalizations& l10n, const common::MyLayout& layout);
  StatCardView& card(home::StatCard c) { return *cards_[static_cast<int>(c)]; }

 private:
  std::vector<std::unique_ptr<StatCardView>> cards_;
};

}  // namespace corvane::cards
