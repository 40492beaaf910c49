#include "ui/widgets/home_card.h"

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
  show_all_children();
}

}  // namespace corvane::widgets
