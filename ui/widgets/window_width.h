#pragma once

// The width a page's layout goes by: that of the window's content with its margins, as the shell
// measures it. A window that draws its own title bar also allocates its shadow and frame, which
// would put a 599-wide content among the wide layouts.

#include <gtkmm.h>

#include <optional>

namespace corvane::widgets {

// None while `inside` is not in a window yet.
std::optional<int> WindowContentWidth(Gtk::Widget& inside);

}  // namespace corvane::widgets
