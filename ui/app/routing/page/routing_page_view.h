#pragma once

// The routing page on GTK: the top row (the segments of the form in force, the switch button at
// the end) and the body. The advanced form keeps its four pages built side by side and shows one;
// the simple form shows the three editors of the chosen direction (in a narrow window one at a
// time, under the "Domain", "App" and "IP" chips). The pages and editors are the caller's: each
// slot takes whatever widget the caller builds for it.

#include "ui/app/routing/page/routing_page.h"
#include "ui/common/layout.h"
#include "ui/l10n/l10n.h"
#include "ui/widgets/chips.h"
#include "ui/widgets/scoped_connection.h"

#include <gtkmm.h>

#include <array>
#include <functional>
#include <memory>
#include <string>

namespace corvane::routing_page {

struct RoutePageParts {
  // The four pages of the advanced form, in the order of the segments.
  std::array<std::function<Gtk::Widget*()>, 4> advanced;
  // The editor of one kind of item of one direction's set; given the set's name.
  std::function<Gtk::Widget*(RouteCategory, const std::string& set_name)> editor;
};

// The names of the sets the simple form edits, in the language in force.
std::string DomainAndIpSetName(SimpleRoutePageSegment s, const l10n::AppLocalizations& l10n);
std::string AppSetName(SimpleRoutePageSegment s, const l10n::AppLocalizations& l10n);

class RoutePageView final : public Gtk::Box {
 public:
  RoutePageView(RoutePageCubit& cubit, const l10n::AppLocalizations& l10n, RoutePageParts parts);

 private:
  void OnState(const RoutePageState& s);
  void BuildSimple(SimpleRoutePageSegment direction);
  void OnWidth(int width);

  RoutePageCubit& cubit_;
  const l10n::AppLocalizations& l10n_;
  RoutePageParts parts_;
  Gtk::Box top_{Gtk::ORIENTATION_HORIZONTAL, 8};
  widgets::SegmentedControl simple_segments_;
  widgets::SegmentedControl advanced_segments_;
  Gtk::Button switch_;
  Gtk::Stack forms_;
  Gtk::Stack pages_;
  Gtk::Box simple_{Gtk::ORIENTATION_VERTICAL, 10};
  widgets::ChipWrap categories_;
  std::array<std::unique_ptr<widgets::ChoiceChip>, 3> category_chips_;
  Gtk::Stack compact_;
  Gtk::Box wide_{Gtk::ORIENTATION_VERTICAL, 10};
  std::array<Gtk::Widget*, 3> editors_{};
  std::array<Gtk::Widget*, 3> compact_editors_{};
  bool compact_mode_ = false;
  std::optional<SimpleRoutePageSegment> built_for_;
  widgets::ScopedConnection conn_;
};

}  // namespace corvane::routing_page
