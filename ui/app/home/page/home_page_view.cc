/*
 * Builds the home page either as the standard arrangement or from the user's stored layout, and
 * replaces the whole content whenever the form, the cards or the width class changes. Listeners,
 * Refresh and size changes all end in ScheduleBuild, which folds them into one idle Build. Build
 * notes the Arrangement it worked from, so that Refresh can skip a rebuild that would change
 * nothing. The window's width picks the preset, while the page's own width picks the number of
 * statistics columns. Cards come from the caller's builders, and a missing builder or a null card
 * simply leaves a gap-free page without it.
 */
#include "ui/app/home/page/home_page_view.h"

#include "ui/widgets/name.h"
#include "ui/widgets/window_width.h"

#include <algorithm>

namespace corvane::home_page {

namespace {

using home::HomeLayoutPreset;

// With no horizontal scrolling, the result asks for the child's full minimum width. The child must
// be managed, since nothing else here would free it.
Gtk::ScrolledWindow* Scroll(Gtk::Widget& child, Gtk::PolicyType vertical) {
  auto* s = Gtk::make_managed<Gtk::ScrolledWindow>();
  s->set_policy(Gtk::POLICY_NEVER, vertical);
  s->add(child);
  return s;
}

}  // namespace

// Null stands for an id that resolves to nothing, for a builder that isn't set and for a builder
// that made no card. The preset reaches built-in cards alone.
Gtk::Widget* CardOf(const HomeCardBuilders& builders, const std::string& id,
                    HomeLayoutPreset preset) {
  const home::HomeCardRef ref = home::ResolveHomeCard(id);
  switch (ref.kind) {
    case home::HomeCardRef::Kind::builtIn:
      return builders.builtIn ? builders.builtIn(ref.builtIn, preset) : nullptr;
    case home::HomeCardRef::Kind::subscription:
      return builders.subscription ? builders.subscription(ref.subscriptionId) : nullptr;
    case home::HomeCardRef::Kind::selector:
      return builders.selector ? builders.selector(ref.selectorName) : nullptr;
    case home::HomeCardRef::Kind::none:
      break;
  }
  return nullptr;
}

HomePageView::HomePageView(HomePageDeps deps)
    : Gtk::Box(Gtk::ORIENTATION_VERTICAL, 0), d_(std::move(deps)) {
  widgets::Name(*this, "home-page");
  customizable_ = d_.page.State();
  page_conn_ = d_.page.Listen([this](bool) { ScheduleBuild(); });
  // Changes to the form not on show are ignored without being lost, because Build reads the
  // current state when the form is switched.
  standard_conn_ = d_.standard.AddListener([this] {
    if (!customizable_) ScheduleBuild();
  });
  layouts_conn_ = d_.layouts.AddListener([this] {
    if (customizable_) ScheduleBuild();
  });
  // No width is known yet, so this first build uses the preset for width 0. The first allocation
  // with a measured window then schedules another.
  Build();
}

// Meant for inputs without a listener here, such as the connected and manualSelection callbacks,
// which Current asks again on each call.
void HomePageView::Refresh() {
  if (built_ && *built_ == Current()) return;
  ScheduleBuild();
}

HomePageView::Arrangement HomePageView::Current() const {
  Arrangement a;
  a.customizable = d_.page.State();
  a.preset = home::HomeLayoutPresetForWidth(width_.value_or(0));
  const bool connected = d_.connected && d_.connected();
  if (!a.customizable) {
    a.standard = home::StandardHomeCards(d_.standard.hiddenIds(),
                                         {a.preset == HomeLayoutPreset::compact,
                                          d_.manualSelection && d_.manualSelection(), connected});
    return a;
  }
  const home::HomeLayout& layout = d_.layouts.layoutFor(a.preset);
  const std::string realm(home::HomeWidgetIdText(home::HomeWidgetId::realmServer));
  // The stored rows themselves aren't compared, since layout changes arrive through their
  // listener. The connection matters just when the realm card is in the layout; otherwise
  // realmCard keeps its default and connecting causes no rebuild.
  for (const auto& [column, rows] : layout.columns) {
    for (const home::HomeRow& row : rows) {
      if (std::find(row.begin(), row.end(), realm) != row.end()) {
        a.realmCard = home::RealmCardShown(connected);
      }
    }
  }
  return a;
}

void HomePageView::ScheduleBuild() {
  // Until Build clears the flag, further requests join the pending one, so several changes in a
  // row cost one build.
  if (build_pending_) return;
  build_pending_ = true;
  // Not inside a signal of a card that the build replaces.
  Glib::signal_idle().connect_once(sigc::mem_fun(*this, &HomePageView::Build));
}

void HomePageView::on_size_allocate(Gtk::Allocation& allocation) {
  Gtk::Box::on_size_allocate(allocation);
  const auto content = widgets::WindowContentWidth(*this);
  // Without a measured window nothing is recorded, so the next allocation still counts as the
  // first.
  if (!content) return;
  const int width = *content;
  // The statistics grid has four columns when the page is wider than 800, two otherwise.
  const bool grid_changed = (allocation.get_width() > 800) != (page_width_ > 800);
  // A rebuild is due on the first measurement or when a limit is crossed, not at each pixel: a
  // page going from 790 to 810 changes its grid, one going from 810 to 900 does not. This must be
  // worked out before the old widths are overwritten below.
  const bool crossed =
      !width_ || grid_changed ||
      home::HomeLayoutPresetForWidth(*width_) != home::HomeLayoutPresetForWidth(width);
  width_ = width;
  page_width_ = allocation.get_width();
  if (crossed) ScheduleBuild();
}

void HomePageView::Build() {
  // Cleared first, so a change signalled while the cards are being made schedules a new build
  // instead of being swallowed.
  build_pending_ = false;
  customizable_ = d_.page.State();
  built_ = Current();
  if (content_ != nullptr) {
    remove(*content_);
    // The content is made with plain new and not managed, so removing it doesn't free it. Deleting
    // it also destroys the managed widgets inside.
    delete content_;
    content_ = nullptr;
  }
  const HomeLayoutPreset preset = home::HomeLayoutPresetForWidth(width_.value_or(0));
  if (customizable_) {
    content_ = BuildCustomizable(preset);
  } else {
    // The wide arrangement must not keep the window from narrowing until the page is built for
    // the new width.
    auto* frame = new Gtk::ScrolledWindow();
    frame->set_policy(Gtk::POLICY_EXTERNAL, Gtk::POLICY_NEVER);
    frame->add(*Gtk::manage(BuildStandard(preset == HomeLayoutPreset::compact)));
    content_ = frame;
  }
  pack_start(*content_, Gtk::PACK_EXPAND_WIDGET);
  // New widgets start hidden in GTK 3. This also shows a card that hid itself, unless the card
  // opts out of show_all.
  content_->show_all();
}

Gtk::Widget* HomePageView::BuildStats() {
  const std::vector<std::string> ids = home::StandardStatCards(d_.standard.hiddenIds());
  auto* grid = new Gtk::Grid();
  grid->set_row_spacing(10);
  grid->set_column_spacing(10);
  grid->set_column_homogeneous(true);
  // The cards' own wish to grow stays inside the grid: it is as tall as its rows.
  grid->set_vexpand(false);
  grid->set_margin_bottom(ids.empty() ? 0 : 10);
  const int columns = page_width_ > 800 ? 4 : 2;
  int k = 0;
  for (const std::string& id : ids) {
    Gtk::Widget* card = d_.cards.card ? d_.cards.card(id, HomeLayoutPreset::compact) : nullptr;
    if (card == nullptr) continue;
    card->set_hexpand(true);
    // The index counts cards placed, not ids, so a null card leaves no hole: with two columns and
    // the second of four missing, the rest sit at (0,0), (1,0) and (0,1).
    grid->attach(*card, k % columns, k / columns);
    ++k;
  }
  return grid;
}

Gtk::Widget* HomePageView::BuildStandard(bool compact) {
  if (d_.statsVisible) d_.statsVisible(d_.standard.anyStatisticShown());
  const home::StandardHomeArrangement cards = home::StandardHomeCards(
      d_.standard.hiddenIds(),
      {compact, d_.manualSelection && d_.manualSelection(), d_.connected && d_.connected()});
  const HomeLayoutPreset preset = compact ? HomeLayoutPreset::compact : HomeLayoutPreset::medium;
  auto add = [this, preset](Gtk::Box& box, const std::string& id) {
    if (Gtk::Widget* card = d_.cards.card ? d_.cards.card(id, preset) : nullptr) {
      box.pack_start(*card, Gtk::PACK_SHRINK);
    }
  };
  auto* page = new Gtk::Box(Gtk::ORIENTATION_VERTICAL, 0);
  page->set_margin_start(10);
  page->set_margin_end(10);
  page->set_margin_top(10);
  Gtk::Widget* stats = BuildStats();
  page->pack_start(*Gtk::manage(stats), Gtk::PACK_SHRINK);
  // In the compact form everything below the statistics scrolls as one list, while the statistics
  // stay in place above it.
  if (compact) {
    auto* list = Gtk::make_managed<Gtk::Box>(Gtk::ORIENTATION_VERTICAL, 10);
    list->set_valign(Gtk::ALIGN_START);
    for (const std::string& id : cards.list) add(*list, id);
    if (Gtk::Widget* banner = d_.cards.banner ? d_.cards.banner() : nullptr) {
      list->pack_start(*banner, Gtk::PACK_SHRINK);
    }
    auto* end = Gtk::make_managed<Gtk::Box>();
    // An empty strip lets the last card scroll clear of the bottom edge.
    end->set_size_request(-1, 60);
    list->pack_start(*end, Gtk::PACK_SHRINK);
    page->pack_start(*Scroll(*list, Gtk::POLICY_AUTOMATIC), Gtk::PACK_EXPAND_WIDGET);
    return page;
  }
  auto* halves = Gtk::make_managed<Gtk::Box>(Gtk::ORIENTATION_HORIZONTAL, 10);
  halves->set_homogeneous(true);
  auto* left = Gtk::make_managed<Gtk::Box>(Gtk::ORIENTATION_VERTICAL, 10);
  left->set_valign(Gtk::ALIGN_START);
  for (const std::string& id : cards.left) add(*left, id);
  if (Gtk::Widget* banner = d_.cards.banner ? d_.cards.banner() : nullptr) {
    left->pack_start(*banner, Gtk::PACK_SHRINK);
  }
  halves->pack_start(*Scroll(*left, Gtk::POLICY_EXTERNAL), Gtk::PACK_EXPAND_WIDGET);
  auto* right = Gtk::make_managed<Gtk::Box>(Gtk::ORIENTATION_VERTICAL, 10);
  right->set_valign(Gtk::ALIGN_START);
  for (const std::string& id : cards.right) add(*right, id);
  halves->pack_start(*right, Gtk::PACK_EXPAND_WIDGET);
  page->pack_start(*halves, Gtk::PACK_EXPAND_WIDGET);
  return page;
}

Gtk::Widget* HomePageView::BuildCustomizable(HomeLayoutPreset preset) {
  const home::HomeLayout& layout = d_.layouts.layoutFor(preset);
  if (d_.statsVisible) d_.statsVisible(home::StatsInLayout(layout));
  auto* columns = Gtk::make_managed<Gtk::Box>(Gtk::ORIENTATION_HORIZONTAL, 10);
  columns->set_homogeneous(true);
  columns->set_margin_start(10);
  columns->set_margin_end(10);
  columns->set_margin_top(10);
  const int count = home::HomeLayoutPresetColumns(preset);
  for (int c = 0; c < count; ++c) {
    // The column is made even when the layout has no entry for it, so the homogeneous box keeps
    // the widths of the others.
    auto* column = Gtk::make_managed<Gtk::Box>(Gtk::ORIENTATION_VERTICAL, 10);
    // Rows stack from the top; a card's wish to grow does not spread them.
    column->set_valign(Gtk::ALIGN_START);
    auto it = layout.columns.find(c);
    if (it != layout.columns.end()) {
      for (const home::HomeRow& row : it->second) {
        std::vector<Gtk::Widget*> made;
        for (const std::string& id : row) {
          Gtk::Widget* card = d_.cards.card ? d_.cards.card(id, preset) : nullptr;
          if (card != nullptr) made.push_back(card);
        }
        // Rows are judged by the cards actually made. If one card of a pair is null, the other
        // takes the full width; if both are, the row adds no spacing.
        if (made.empty()) continue;
        if (made.size() == 1) {
          column->pack_start(*made[0], Gtk::PACK_SHRINK);
          continue;
        }
        auto* pair = Gtk::make_managed<Gtk::Box>(Gtk::ORIENTATION_HORIZONTAL, 10);
        pair->set_homogeneous(true);
        for (Gtk::Widget* card : made) pair->pack_start(*card, Gtk::PACK_EXPAND_WIDGET);
        column->pack_start(*pair, Gtk::PACK_SHRINK);
      }
    }
    // Called once per column, so the builder has to return a new widget each time: a widget can
    // have just one parent.
    if (Gtk::Widget* banner = d_.cards.banner ? d_.cards.banner() : nullptr) {
      column->pack_start(*banner, Gtk::PACK_SHRINK);
    }
    columns->pack_start(*column, Gtk::PACK_EXPAND_WIDGET);
  }
  auto* scroll = new Gtk::ScrolledWindow();
  // Across too: the columns of a wider preset must not keep the window from narrowing until the
  // page is built for the new width.
  scroll->set_policy(Gtk::POLICY_EXTERNAL, Gtk::POLICY_EXTERNAL);
  scroll->add(*columns);
  return scroll;
}

}  // namespace corvane::home_page
