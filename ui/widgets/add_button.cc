/*
 * Builds a compact icon button that is centred vertically and sits at the start of its space;
 * without a callback it gets no click handler.
 */
#include "ui/widgets/add_button.h"

#include "ui/widgets/name.h"

namespace corvane::widgets {

SmallAddButton::SmallAddButton(const std::string& name, std::function<void()> on_press) {
  Name(*this, name);
  get_style_context()->add_class("kivo-small-add");
  icon_.set_from_icon_name("list-add-symbolic", Gtk::ICON_SIZE_BUTTON);
  icon_.set_pixel_size(18);
  set_image(icon_);
  set_valign(Gtk::ALIGN_CENTER);
  set_halign(Gtk::ALIGN_START);
  if (on_press) signal_clicked().connect(std::move(on_press));
}

}  // namespace corvane::widgets
