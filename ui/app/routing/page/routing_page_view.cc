#include "ui/app/routing/page/routing_page_view.h"

#include "ui/data/default_route_mode/default_route_mode.h"
#include "ui/widgets/name.h"

namespace corvane::routing_page {

using l10n::TextId;

std::string DomainAndIpSetName(SimpleRoutePageSegment s, const l10n::AppLocalizations& l10n) {
  return s == SimpleRoutePageSegment::proxy ? default_route_mode::getCustomProxy(l10n.language())
                                            : default_route_mode::getCustomDirect(l10n.language());
}

std::string AppSetName(SimpleRoutePageSegment s, const l10n::AppLocalizations& l10n) {
  return s == SimpleRoutePageSegment::proxy ? default_route_mode::getProxySetName(l10n.language())
                                            : default_route_mode::getDirectSetName(l10n.language());
}

namespace {
constexpr std::array<const char*, 3> kCategoryKeys = {"domain", "app", "ip"};
constexpr std::array<const char*, 4> kPageKeys = {"mode", "set", "selector", "dns"};
}  // namespace

RoutePageView::RoutePageView(RoutePageCubit& cubit, const l10n::AppLocalizations& l10n,
                             RoutePageParts parts)
    : Gtk::Box(Gtk::ORIENTATION_VERTICAL, 16),
      cubit_(cubit),
      l10n_(l10n),
      parts_(std::move(parts)),
      simple_segments_(
          "route-direction",
          {{"route-proxy", l10n.Text(TextId::kRouteProxy), ""},
           {"route-direct", l10n.Text(TextId::kRouteDirect), ""}},
          static_cast<int>(cubit.State().simple),
          [this](int i) { cubit_.chooseSimple(static_cast<SimpleRoutePageSegment>(i)); }),
      advanced_segments_("route-page",
                         {{"route-mode", l10n.Text(TextId::kRouteMode), ""},
                          {"route-set", l10n.Text(TextId::kRouteSet), ""},
                          {"route-selector", l10n.Text(TextId::kRouteSelector), ""},
                          {"route-dns", l10n.Text(TextId::kRouteDns), ""}},
                         static_cast<int>(cubit.State().page), [this](int i) {
                           cubit_.chooseAdvanced(static_cast<AdvancedRoutePageSegment>(i));
                         }) {
  widgets::Name(*this, "route-page");
  set_border_width(16);
  widgets::Name(switch_, "route-switch");
  switch_.set_relief(Gtk::RELIEF_NONE);
  switch_.signal_clicked().connect([this] { cubit_.toggleAdvanced(); });
  Gtk::Box* middle = Gtk::make_managed<Gtk::Box>(Gtk::ORIENTATION_HORIZONTAL);
  middle->set_halign(Gtk::ALIGN_CENTER);
  middle->pack_start(simple_segments_, false, false);
  middle->pack_start(advanced_segments_, false, false);
  top_.set_center_widget(*middle);
  top_.pack_end(switch_, false, false);
  pack_start(top_, false, false);

  // Advanced: all four pages built now, one shown.
  for (size_t i = 0; i < parts_.advanced.size(); ++i) {
    Gtk::Widget* page = parts_.advanced[i] ? parts_.advanced[i]() : nullptr;
    if (page == nullptr) page = Gtk::make_managed<Gtk::Box>();
    pages_.add(*page, kPageKeys[i]);
  }
  pages_.set_transition_type(Gtk::STACK_TRANSITION_TYPE_NONE);
  forms_.add(pages_, "advanced");

  // Simple: the three editors of a direction, all at once or one at a time.
  const std::array<TextId, 3> labels = {TextId::kCategoryDomain, TextId::kCategoryApp,
                                        TextId::kCategoryIp};
  for (size_t i = 0; i < 3; ++i) {
    category_chips_[i] = std::make_unique<widgets::ChoiceChip>(
        std::string("route-category-") + kCategoryKeys[i], l10n.Text(labels[i]),
        i == static_cast<size_t>(cubit.State().category), [this, i](bool on) {
          if (on) cubit_.chooseCategory(static_cast<RouteCategory>(i));
        });
    categories_.Add(*category_chips_[i]);
  }
  simple_.pack_start(categories_, false, false);
  simple_.pack_start(compact_, true, true);
  simple_.pack_start(wide_, true, true);
  forms_.add(simple_, "simple");
  forms_.set_transition_type(Gtk::STACK_TRANSITION_TYPE_NONE);
  pack_start(forms_, true, true);
  signal_size_allocate().connect([this](Gtk::Allocation& a) { OnWidth(a.get_width()); });
  show_all();
  // Shown and hidden by the state alone: a parent's show_all must not bring them back.
  for (Gtk::Widget* w : std::initializer_list<Gtk::Widget*>{&simple_segments_, &advanced_segments_,
                                                            &categories_, &compact_, &wide_}) {
    w->set_no_show_all(true);
  }
  conn_ = cubit_.Listen([this](const RoutePageState& s) { OnState(s); });
  OnState(cubit_.State());
}

void RoutePageView::BuildSimple(SimpleRoutePageSegment direction) {
  for (auto* e : editors_) {
    if (e != nullptr) wide_.remove(*e);
  }
  for (auto* e : compact_editors_) {
    if (e != nullptr) compact_.remove(*e);
  }
  editors_ = {};
  compact_editors_ = {};
  if (!parts_.editor) return;
  for (size_t i = 0; i < 3; ++i) {
    const auto category = static_cast<RouteCategory>(i);
    const std::string set = category == RouteCategory::app ? AppSetName(direction, l10n_)
                                                           : DomainAndIpSetName(direction, l10n_);
    editors_[i] = parts_.editor(category, set);
    if (editors_[i] != nullptr) wide_.pack_start(*editors_[i], true, true);
    compact_editors_[i] = parts_.editor(category, set);
    if (compact_editors_[i] != nullptr) compact_.add(*compact_editors_[i], kCategoryKeys[i]);
  }
  for (Gtk::Widget* e : editors_) {
    if (e != nullptr) e->show_all();
  }
  for (Gtk::Widget* e : compact_editors_) {
    if (e != nullptr) e->show_all();
  }
  built_for_ = direction;
}

void RoutePageView::OnWidth(int width) {
  const bool compact = width < 600;
  if (compact == compact_mode_) return;
  compact_mode_ = compact;
  Glib::signal_idle().connect_once([this] { OnState(cubit_.State()); });
}

void RoutePageView::OnState(const RoutePageState& s) {
  const std::string text = l10n_.Text(s.advanced ? TextId::kRouteSimple : TextId::kRouteAdvanced);
  if (switch_.get_label() != text) switch_.set_label(text);
  simple_segments_.set_visible(!s.advanced);
  advanced_segments_.set_visible(s.advanced);
  simple_segments_.SetSelected(static_cast<int>(s.simple));
  advanced_segments_.SetSelected(static_cast<int>(s.page));
  forms_.set_visible_child(s.advanced ? "advanced" : "simple");
  pages_.set_visible_child(kPageKeys[static_cast<size_t>(s.page)]);
  if (built_for_ != s.simple) BuildSimple(s.simple);
  categories_.set_visible(compact_mode_);
  compact_.set_visible(compact_mode_);
  wide_.set_visible(!compact_mode_);
  for (size_t i = 0; i < 3; ++i) {
    category_chips_[i]->SetSelected(i == static_cast<size_t>(s.category));
  }
  if (compact_editors_[static_cast<size_t>(s.category)] != nullptr) {
    compact_.set_visible_child(kCategoryKeys[static_cast<size_t>(s.category)]);
  }
}

}  // namespace corvane::routing_page
