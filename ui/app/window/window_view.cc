#include "ui/app/window/window_view.h"

#include <gdkmm/display.h>
#include <gdkmm/monitor.h>

#ifdef GDK_WINDOWING_X11
#include <gdk/gdkx.h>
#endif

namespace corvane::window {

ports::Rect GtkWindowPort::Bounds() const {
  ports::Rect r;
  auto& w = const_cast<Gtk::Window&>(window_);
  // The place `move` sets is that of the whole window (with the resize border that client-side
  // decorations keep around the content), which `get_position` does not report the same way.
  if (Glib::RefPtr<Gdk::Window> gdk = w.get_window()) {
    gdk->get_root_origin(r.x, r.y);
  } else {
    w.get_position(r.x, r.y);
  }
  w.get_size(r.width, r.height);
  return r;
}

void GtkWindowPort::Resize(int width, int height) {
  if (window_.get_realized()) {
    window_.resize(width, height);
  } else {
    window_.set_default_size(width, height);
  }
}

std::vector<ports::Rect> GtkWindowPort::Monitors() const {
  std::vector<ports::Rect> out;
#ifdef GDK_WINDOWING_X11
  Glib::RefPtr<Gdk::Display> display = Gdk::Display::get_default();
  if (!display || !GDK_IS_X11_DISPLAY(display->gobj())) return out;
  for (int i = 0; i < display->get_n_monitors(); ++i) {
    Glib::RefPtr<Gdk::Monitor> m = display->get_monitor(i);
    if (!m) continue;
    Gdk::Rectangle area;
    m->get_workarea(area);
    out.push_back({area.get_x(), area.get_y(), area.get_width(), area.get_height()});
  }
#endif
  return out;
}

}  // namespace corvane::window
