/*
 * Builds a framed card from a header and a body, and keeps wheel steps inside a list that cannot
 * scroll further. For the latter, a handler placed ahead of the list's own reduces a scroll event
 * to a signed step on one axis and asks a pure range check whether it would move anything; a
 * result of true ends the event there.
 */
#include "ui/widgets/home_card.h"

#include <algorithm>

namespace corvane::widgets {

HomeCard::HomeCard(const std::string& name, const std::string& title, const std::string& icon,
                   Gtk::Widget& body, Gtk::Widget* title_row, Gtk::Widget* trailing)
    : Gtk::Box(Gtk::ORIENTATION_VERTICAL, 10) {
  set_name(name);
  get_accessible()->set_name(title);
  get_style_context()->add_class("kivo-home-card");
  icon_.set_from_icon_name(icon, Gtk::ICON_SIZE_MENU);
  icon_.set_pixel_size(14);
  badge_.get_style_context()->add_class("kivo-home-card-badge");
  badge_.set_valign(Gtk::ALIGN_CENTER);
  badge_.pack_start(icon_, Gtk::PACK_SHRINK);
  header_.pack_start(badge_, Gtk::PACK_SHRINK);
  if (title_row != nullptr) {
    header_.pack_start(*title_row, Gtk::PACK_EXPAND_WIDGET);
  } else {
    title_.set_text(title);
    title_.set_xalign(0);
    title_.set_ellipsize(Pango::ELLIPSIZE_END);
    title_.get_style_context()->add_class("kivo-home-card-title");
    header_.pack_start(title_, Gtk::PACK_EXPAND_WIDGET);
  }
  if (trailing != nullptr) header_.pack_end(*trailing, Gtk::PACK_SHRINK);
  pack_start(header_, Gtk::PACK_SHRINK);
  pack_start(body, Gtk::PACK_EXPAND_WIDGET);
  // Shows what is inside, the body and trailing control included, but not the card itself, which
  // its owner still has to show.
  show_all_children();
}

AbsorbScrollAtEdge::AbsorbScrollAtEdge(Gtk::ScrolledWindow& content) : content_(content) {
  content_.add_events(Gdk::SCROLL_MASK | Gdk::SMOOTH_SCROLL_MASK);
  // Before the list's own handler, so a step at the edge never reaches the page.
  conn_ = content_.signal_scroll_event().connect([this](GdkEventScroll* e) { return OnScroll(e); },
                                                 false);
}

bool AbsorbScrollAtEdge::UsedUp(double value, double lower, double upper, double page,
                                double delta) {
  // The value can go no higher than upper - page: for 0 to 1000 with a page of 200 that is 800, so
  // +1 at 800 clamps back to 800 and is used up, while at 799.5 it still moves. Without the check
  // below, a zero step inside the range would count as used up.
  const double max = upper - page;
  if (!(lower < max) || delta == 0) return false;
  return std::clamp(value + delta, lower, max) == value;
}

bool AbsorbScrollAtEdge::OnScroll(GdkEventScroll* event) {
  double dx = 0, dy = 0;
  switch (event->direction) {
    case GDK_SCROLL_UP:
      dy = -1;
      break;
    case GDK_SCROLL_DOWN:
      dy = 1;
      break;
    case GDK_SCROLL_LEFT:
      dx = -1;
      break;
    case GDK_SCROLL_RIGHT:
      dx = 1;
      break;
    case GDK_SCROLL_SMOOTH:
      dx = event->delta_x;
      dy = event->delta_y;
      break;
  }
  GdkDevice* device = gdk_event_get_source_device(reinterpret_cast<GdkEvent*>(event));
  const bool mouse = device != nullptr && gdk_device_get_source(device) == GDK_SOURCE_MOUSE;
  bool across = false;
  if ((event->state & GDK_SHIFT_MASK) != 0 && mouse) {
    across = true;
    // Shift with a mouse wheel step down arrives as dx 0, dy 1 and becomes dx 1, dy 0; a step that
    // is already sideways is kept as it is.
    if (dx == 0) std::swap(dx, dy);
  }
  Glib::RefPtr<Gtk::Adjustment> adj =
      across ? content_.get_hadjustment() : content_.get_vadjustment();
  if (!adj) return false;
  const double delta = across ? dx : dy;
  return UsedUp(adj->get_value(), adj->get_lower(), adj->get_upper(), adj->get_page_size(), delta);
}

}  // namespace corvane::widgets
