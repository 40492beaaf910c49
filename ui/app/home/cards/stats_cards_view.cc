/*
 * Draws live statistics as tiles that switch between a number and a line chart. StatsGridView
 * makes one StatCardView per statistic, and each listens to the shared notifier and, on a change,
 * asks home::ModelOf for a fresh model in Refresh. That model goes to the labels, the small chart
 * and, while a sheet is open, the expanded chart, so they show the same data. StatChart keeps its
 * own copy of the model and works out its geometry from it when drawing and when looking for a
 * tooltip.
 */
#include "ui/app/home/cards/stats_cards_view.h"

#include "common/clock/clock.h"
#include "ui/common/validators.h"
#include "ui/utils/system.h"
#include "ui/widgets/name.h"

#include <algorithm>
#include <cmath>

namespace corvane::cards {
namespace {

using home::StatCard;

// Gives the language-free ending of the widget names, such as "stats-card-upload", by which the
// tests find and click the tiles.
const char* CardName(StatCard c) {
  switch (c) {
    case StatCard::upload:
      return "upload";
    case StatCard::download:
      return "download";
    case StatCard::memory:
      return "memory";
    case StatCard::connections:
      return "connections";
  }
  return "";
}

// Looks up a theme colour by name. When the theme does not define it, c keeps the grey it starts
// with. The opacity multiplies the colour's own alpha, so an alpha of 0.8 with opacity 0.5 gives
// 0.4.
Gdk::RGBA Colour(Gtk::Widget& w, const char* name, double opacity) {
  Gdk::RGBA c("#808080");
  w.get_style_context()->lookup_color(name, c);
  c.set_alpha(c.get_alpha() * opacity);
  return c;
}

// Skips text that has not changed, because set_text queues a new layout and this runs on each
// refresh.
void Label(Gtk::Label& label, const Glib::ustring& text) {
  if (label.get_text() != text) label.set_text(text);
}

}  // namespace

// The starting left reserve repeats the nominal widths in FitLeftLabels, so the two places must
// change together. The reserve only counts in the expanded chart.
StatChart::StatChart(StatCard card, bool expanded)
    : card_(card), expanded_(expanded), left_reserve_(card == StatCard::connections ? 30 : 22) {
  // GTK emits query-tooltip only for widgets that have this flag set.
  set_has_tooltip(true);
  signal_query_tooltip().connect([this](int x, int y, bool, const Glib::RefPtr<Gtk::Tooltip>& tip) {
    return OnTooltip(x, y, tip);
  });
  set_hexpand(true);
  set_vexpand(true);
  set_size_request(80, expanded ? 200 : 40);
}

void StatChart::SetModel(const home::StatCardModel& model) {
  model_ = model;
  // The count of points drawn, language-free, for assistive tools (and the scenarios) to read.
  const std::string points = std::to_string(model_.points.size());
  if (auto acc = get_accessible(); acc && acc->get_description() != points)
    acc->set_description(points);
  queue_draw();
}

// Returns the rectangle the curve lives in, with 2 pixels kept free at the top, right and bottom
// so that the 2-wide line is not cut. An expanded connections chart of 360 by 240 with a reserve
// of 30 gets a width of 328 and a height of 214. The floor of 1 keeps both sizes positive in a
// tiny allocation.
StatChart::Frame StatChart::PlotArea() const {
  const double w = get_allocated_width(), h = get_allocated_height();
  // Axis labels only in the expanded chart: left values, bottom times.
  const double left = expanded_ ? left_reserve_ : 0;
  const double bottom = expanded_ ? 22 : 0;
  return {left, 2, std::max(1.0, w - left - 2), std::max(1.0, h - bottom - 4)};
}

// Spreads the points evenly by index, not by time: of 31 points, number 15 falls in the middle.
// The span is at least 1, so a single point lands on the left edge instead of dividing by zero.
double StatChart::X(const Frame& f, size_t k) const {
  const double span = std::max<double>(1, static_cast<double>(model_.points.size()) - 1);
  return f.left + f.width * static_cast<double>(k) / span;
}

// Cairo's y grows downwards, hence the 1 minus: a value equal to model_.top lies at f.top and 0 on
// the baseline. model_.top must not be 0.
double StatChart::Y(const Frame& f, int64_t v) const {
  return f.top + f.height * (1 - static_cast<double>(v) / model_.top);
}

// Turns a fraction of the range into its label, rounded to a whole number: with a top of 15, the
// fraction 0.5 is 7.5 and reads as 8 connections.
std::string StatChart::LeftLabel(double frac) const {
  const auto v = static_cast<int64_t>(std::llround(model_.top * frac));
  return card_ == StatCard::connections ? std::to_string(v) : common::bytesToReadableCompact(v);
}

void StatChart::FitLeftLabels() {
  // The labels shrink from 9 to 7 points to fit the space kept for them; a label still too wide
  // at 7 points (a speed's "2.4MB") widens that space rather than being cut at the edge.
  const double nominal = card_ == StatCard::connections ? 30 : 22;
  int widest = 0;
  for (int pt = 9; pt >= 7; --pt) {
    widest = 0;
    for (double frac : {0.0, 0.5, 1.0}) {
      auto layout = create_pango_layout(LeftLabel(frac));
      Pango::FontDescription font;
      font.set_size(pt * PANGO_SCALE);
      layout->set_font_description(font);
      int tw = 0, th = 0;
      layout->get_pixel_size(tw, th);
      widest = std::max(widest, tw);
    }
    left_pt_ = pt;
    // The first size that fits wins, so 7 points is used only when 9 and 8 are too wide.
    if (widest + 2 <= nominal) break;
  }
  // The labels are drawn ending 2 pixels left of the plot, and the 4 leaves 2 more at the chart's
  // edge. A widest label of 20 therefore passes the check against 22 and still gets a reserve of
  // 24.
  left_reserve_ = std::max(nominal, widest + 4.0);
}

bool StatChart::on_draw(const Cairo::RefPtr<Cairo::Context>& cr) {
  // Must run before PlotArea, which reads the left_reserve_ set here.
  if (expanded_ && !model_.points.empty()) FitLeftLabels();
  const Frame f = PlotArea();
  const Gdk::RGBA colour =
      Colour(*this, model_.colour ? model_.colour : "kivo_primary", model_.opacity);
  // Grid lines at each third of the vertical range.
  cr->set_line_width(1);
  cr->set_source_rgba(0.5, 0.5, 0.5, 0.1);
  for (int k = 0; k <= 3; ++k) {
    const double y = std::round(f.top + f.height * k / 3.0) + 0.5;
    cr->move_to(f.left, y);
    cr->line_to(f.left + f.width, y);
  }
  cr->stroke();
  const auto& pts = model_.points;
  // An empty chart is just its grid; the code below relies on at least one point for pts[0] and n
  // - 1.
  if (pts.empty()) return true;

  // A smooth curve through the points (control points a third of the way, scaled by 0.35).
  auto path = [&] {
    cr->move_to(X(f, 0), Y(f, pts[0].value));
    for (size_t k = 1; k < pts.size(); ++k) {
      const double x0 = X(f, k - 1), y0 = Y(f, pts[k - 1].value);
      const double x1 = X(f, k), y1 = Y(f, pts[k].value);
      // Each control point follows the direction between the neighbours on either side. With
      // points 10 apart, x1 - xp is 20 and the first control point lies 7 past x0. At the ends of
      // the series the missing neighbour is replaced by the end point itself, which halves that to
      // 3.5.
      const double xp = k >= 2 ? X(f, k - 2) : x0, yp = k >= 2 ? Y(f, pts[k - 2].value) : y0;
      const double xn = k + 1 < pts.size() ? X(f, k + 1) : x1;
      const double yn = k + 1 < pts.size() ? Y(f, pts[k + 1].value) : y1;
      const double s = 0.35;
      cr->curve_to(x0 + (x1 - xp) * s, y0 + (y1 - yp) * s, x1 - (xn - x0) * s, y1 - (yn - y0) * s,
                   x1, y1);
    }
  };
  path();
  // Extends the curve down to the baseline and back to make a closed area for the gradient.
  cr->line_to(X(f, pts.size() - 1), f.top + f.height);
  cr->line_to(X(f, 0), f.top + f.height);
  cr->close_path();
  auto fill = Cairo::LinearGradient::create(0, f.top, 0, f.top + f.height);
  fill->add_color_stop_rgba(0, colour.get_red(), colour.get_green(), colour.get_blue(), 0.2);
  fill->add_color_stop_rgba(1, colour.get_red(), colour.get_green(), colour.get_blue(), 0);
  cr->set_source(fill);
  cr->fill();
  // fill() clears the current path, so the curve has to be traced again for the stroke, this time
  // without the baseline.
  path();
  cr->set_source_rgba(colour.get_red(), colour.get_green(), colour.get_blue(), colour.get_alpha());
  cr->set_line_width(2);
  cr->set_line_cap(Cairo::LINE_CAP_ROUND);
  cr->stroke();

  if (!expanded_) return true;
  if (card_ == StatCard::connections) {
    // The top of the range, dashed in the series colour.
    cr->set_source_rgba(colour.get_red(), colour.get_green(), colour.get_blue(), 0.5);
    cr->set_line_width(2);
    cr->set_dash(std::vector<double>{5, 5}, 0);
    cr->move_to(f.left, f.top);
    cr->line_to(f.left + f.width, f.top);
    cr->stroke();
    // The dash setting stays on the context until it is removed.
    cr->unset_dash();
  }
  // Axis labels: 0, half and the top on the left; oldest, middle and newest times below.
  auto text = [&](const std::string& s, double x, double y, double align, int pt) {
    // The x given is the label's left edge, centre or right edge for an align of 0, 0.5 or 1, and
    // y is its vertical centre.
    auto layout = create_pango_layout(s);
    Pango::FontDescription font;
    font.set_size(pt * PANGO_SCALE);
    layout->set_font_description(font);
    int tw = 0, th = 0;
    layout->get_pixel_size(tw, th);
    cr->set_source_rgba(0.5, 0.5, 0.5, 1);
    // Labels at the ends (the newest time, the top value) stay whole inside the chart rather
    // than cut at its edge.
    const double left = std::clamp(x - tw * align, 0.0,
                                   std::max(0.0, static_cast<double>(get_allocated_width() - tw)));
    // std::clamp needs its upper bound to be no less than the lower one. The inner max ensures
    // that for a label larger than the chart, which then starts at 0.
    const double top = std::clamp(y - th / 2.0, 0.0,
                                  std::max(0.0, static_cast<double>(get_allocated_height() - th)));
    cr->move_to(left, top);
    layout->show_in_cairo_context(cr);
  };
  for (double frac : {0.0, 0.5, 1.0}) {
    text(LeftLabel(frac), f.left - 2, f.top + f.height * (1 - frac), 1.0, left_pt_);
  }
  // Read once, so that the three ages are measured from the same moment.
  const auto now = quarl::clock::WallNow();
  const size_t n = pts.size();
  for (double frac : {0.0, 0.5, 1.0}) {
    // Picks the index of the first, middle and last point: 40 points give 0, 20 and 39, as 19.5
    // rounds up. A single point gives 0 each time.
    const auto k = static_cast<size_t>(std::llround(frac * static_cast<double>(n - 1)));
    // The 11 centres the times in the 22 pixels that PlotArea keeps below the plot.
    text(home::formatTimeNoAgo(pts[std::min(k, n - 1)].time, now), X(f, k), f.top + f.height + 11,
         0.5, 9);
  }
  return true;
}

// Returns the oldest point within 10 pixels of the pointer, which need not be the nearest one,
// since the search stops at the first hit. Returning false tells GTK to show no tooltip.
bool StatChart::OnTooltip(int x, int y, const Glib::RefPtr<Gtk::Tooltip>& tip) {
  const Frame f = PlotArea();
  for (size_t k = 0; k < model_.points.size(); ++k) {
    if (std::hypot(X(f, k) - x, Y(f, model_.points[k].value) - y) > 10) continue;
    tip->set_text(home::PointText(card_, model_.points[k], quarl::clock::WallNow()));
    return true;
  }
  return false;
}

// Builds the three faces once and stacks them; later changes go through Refresh. stack_ and chart_
// are declared before tile_, so they exist when the tile is given the stack.
StatCardView::StatCardView(runtime::Loop& loop, home::RealtimeSpeedNotifier& stats, StatCard card,
                           const l10n::AppLocalizations& l10n, const common::MyLayout& layout)
    : Gtk::Box(Gtk::ORIENTATION_VERTICAL),
      stats_(stats),
      card_(card),
      l10n_(l10n),
      layout_(layout),
      chart_(card, false),
      tile_(loop, std::string("stats-card-") + CardName(card), stack_, [this] { OnTap(); }) {
  // Used here only for the icon and the title, which Refresh leaves alone.
  const home::StatCardModel m = home::ModelOf(card_, stats_, utils::demo);
  number_icon_.set_from_icon_name(m.icon, Gtk::ICON_SIZE_BUTTON);
  chart_icon_.set_from_icon_name(m.icon, Gtk::ICON_SIZE_BUTTON);
  label_.set_text(l10n.Text(m.label));
  label_.get_style_context()->add_class("kivo-label-medium");
  // Two of these share half of a 600-wide window: the texts give way rather than overflow it.
  label_.set_ellipsize(Pango::ELLIPSIZE_END);
  value_.set_ellipsize(Pango::ELLIPSIZE_END);
  chart_value_.set_ellipsize(Pango::ELLIPSIZE_END);
  max_.set_ellipsize(Pango::ELLIPSIZE_END);
  no_data_.set_ellipsize(Pango::ELLIPSIZE_END);
  // The face shown asks for its own width, not that of the widest face.
  stack_.set_hhomogeneous(false);
  number_header_.pack_start(number_icon_, Gtk::PACK_SHRINK);
  number_header_.pack_start(label_, Gtk::PACK_SHRINK);
  value_.get_style_context()->add_class("kivo-title-large");
  Pango::AttrList bold;
  auto weight = Pango::Attribute::create_attr_weight(Pango::WEIGHT_BOLD);
  bold.insert(weight);
  value_.set_attributes(bold);
  suffix_.get_style_context()->add_class("kivo-body-small");
  suffix_.set_valign(Gtk::ALIGN_END);
  value_row_.pack_start(value_, Gtk::PACK_SHRINK);
  value_row_.pack_start(suffix_, Gtk::PACK_SHRINK);
  number_.pack_start(number_header_, Gtk::PACK_SHRINK);
  number_.pack_start(value_row_, Gtk::PACK_SHRINK);
  number_.set_valign(Gtk::ALIGN_CENTER);
  max_.set_halign(Gtk::ALIGN_END);
  max_.set_hexpand(true);
  max_.get_style_context()->add_class("kivo-body-small");
  chart_header_.pack_start(chart_icon_, Gtk::PACK_SHRINK);
  chart_header_.pack_start(chart_value_, Gtk::PACK_SHRINK);
  chart_header_.pack_start(max_, Gtk::PACK_EXPAND_WIDGET);
  chart_box_.pack_start(chart_header_, Gtk::PACK_SHRINK);
  chart_box_.pack_start(chart_, Gtk::PACK_EXPAND_WIDGET);
  widgets::Name(chart_, std::string("stats-chart-") + CardName(card));
  no_data_.set_text(l10n.Text(l10n::TextId::kHomeNoData));
  // Refresh selects the faces by these names, so the strings must match there.
  stack_.add(number_, "number");
  stack_.add(chart_box_, "chart");
  stack_.add(no_data_, "empty");
  stack_.set_margin_start(16);
  stack_.set_margin_end(16);
  stack_.set_margin_top(8);
  stack_.set_margin_bottom(8);
  tile_.set_size_request(-1, kHeight);
  tile_.get_style_context()->add_class("kivo-node-card");
  pack_start(tile_, Gtk::PACK_EXPAND_WIDGET);
  // Has to come before Refresh: a Gtk::Stack switches only to a visible child, and showing
  // everything afterwards would bring back the suffix and maximum that Refresh hides.
  show_all_children();
  stats_conn_ = stats_.AddListener([this] { Refresh(); });
  // Fills the faces at once, without waiting for the notifier to change.
  Refresh();
}

// Members go in reverse order of declaration: the connections first, then the sheet's chart and
// the sheet, and the tile before the stack it holds.
StatCardView::~StatCardView() = default;

void StatCardView::Refresh() {
  const home::StatCardModel m = home::ModelOf(card_, stats_, utils::demo);
  const Gdk::RGBA colour = Colour(*this, m.colour, m.opacity);
  value_text_ = m.value + m.suffix;
  Label(value_, m.value);
  Label(suffix_, m.suffix);
  suffix_.set_visible(!m.suffix.empty());
  value_.override_color(colour);
  number_icon_.override_color(colour);
  chart_icon_.override_color(colour);
  Label(chart_value_, m.value);
  max_.set_visible(m.max.has_value());
  if (m.max) Label(max_, "Max: " + *m.max);
  chart_.SetModel(m);
  if (sheet_chart_) sheet_chart_->SetModel(m);
  // The number face is used with or without samples, as the model supplies a placeholder value;
  // the empty face only stands in for a chart without points.
  const char* page = !show_chart_ ? "number" : (m.points.empty() ? "empty" : "chart");
  if (stack_.get_visible_child_name() != page) stack_.set_visible_child(page);
}

// Flips the face unless the layout is full-screen and the card has an expanded chart. In that case
// the sheet opens and show_chart_ stays as it was.
void StatCardView::OnTap() {
  const home::StatCardModel m = home::ModelOf(card_, stats_, utils::demo);
  if (!layout_.fullScreen() || !m.hasExpanded) {
    show_chart_ = !show_chart_;
    Refresh();
    return;
  }
  // sheet_ stays set until the idle callback below has run, so a second tap raises the open sheet
  // instead of building another.
  if (sheet_) {
    sheet_->present();
    return;
  }
  sheet_ = std::make_unique<Gtk::Dialog>(l10n_.Text(m.label), true);
  widgets::Name(*sheet_, std::string("stats-sheet-") + CardName(card_));
  if (auto* top = dynamic_cast<Gtk::Window*>(get_toplevel())) sheet_->set_transient_for(*top);
  sheet_chart_ = std::make_unique<StatChart>(card_, true);
  widgets::Name(*sheet_chart_, std::string("stats-sheet-chart-") + CardName(card_));
  sheet_chart_->set_margin_start(16);
  sheet_chart_->set_margin_end(16);
  sheet_chart_->set_margin_top(16);
  sheet_chart_->set_margin_bottom(16);
  sheet_chart_->set_size_request(360, 240);
  // Without this the sheet would stay blank until the next change in the statistics.
  sheet_chart_->SetModel(m);
  sheet_->get_content_area()->pack_start(*sheet_chart_, Gtk::PACK_EXPAND_WIDGET);
  sheet_->signal_response().connect([this](int) {
    // The dialog is still emitting its response signal here, so destroying it must wait for the
    // idle loop. The chart is a member rather than a managed widget, so it is released separately.
    // Returning false makes the callback run once.
    close_sheet_ = Glib::signal_idle().connect([this] {
      sheet_.reset();
      sheet_chart_.reset();
      return false;
    });
  });
  sheet_->show_all();
}

StatsGridView::StatsGridView(runtime::Loop& loop, home::RealtimeSpeedNotifier& stats,
                             const l10n::AppLocalizations& l10n, const common::MyLayout& layout) {
  set_row_spacing(10);
  set_column_spacing(10);
  set_column_homogeneous(true);
  int k = 0;
  // card() uses the enum's integer value as an index into cards_, so this order must match the
  // enum's.
  for (StatCard c :
       {StatCard::upload, StatCard::download, StatCard::memory, StatCard::connections}) {
    cards_.push_back(std::make_unique<StatCardView>(loop, stats, c, l10n, layout));
    // Fills row by row, two to a row: memory has k = 2 and goes to column 0 of row 1.
    attach(*cards_.back(), k % 2, k / 2);
    ++k;
  }
}

}  // namespace corvane::cards
