#pragma once

// The home page: the standard page (the statistics grid, then one list below 600 or two halves
// from 600) or the customizable page (the stored layout of the window's preset in equal columns),
// as the page choice says. The cards come from the application through `HomeCards`; the page only
// arranges them, and tells whether a statistics card is in view on every build.

#include "ui/app/home/home_layout_editor.h"
#include "ui/app/home/home_page_model.h"
#include "ui/widgets/scoped_connection.h"

#include <gtkmm.h>

#include <functional>
#include <optional>
#include <string>

namespace corvane::home_page {

struct HomeCards {
  // A new card for an id; none shows nothing in its place.
  std::function<Gtk::Widget*(const std::string& id, home::HomeLayoutPreset preset)> card;
  // A new banner for the end of a list or column; none: no banner.
  std::function<Gtk::Widget*()> banner;
};

// The card builders by kind of id. A builder left empty, or one that returns none, shows nothing:
// a pinned subscription's card plugs in through `subscription`.
struct HomeCardBuilders {
  std::function<Gtk::Widget*(home::HomeWidgetId id, home::HomeLayoutPreset preset)> builtIn;
  std::function<Gtk::Widget*(int64_t subscription_id)> subscription;
  std::function<Gtk::Widget*(const std::string& selector)> selector;
};
// The card of any id: built-in, "SUBSCRIPTION_<number>", "SELECTOR_<name>", else none.
Gtk::Widget* CardOf(const HomeCardBuilders& builders, const std::string& id,
                    home::HomeLayoutPreset preset);

struct HomePageDeps {
  home::HomePageCubit& page;
  home::StandardHomeWidgetVisibilityNotifier& standard;
  home::CustomizeHomeWidgetNotifier& layouts;
  HomeCards cards;
  // Whether the proxy selector mode is manual, and whether the core is connected.
  std::function<bool()> manualSelection;
  std::function<bool()> connected;
  // Told on every build whether any statistics card is in view.
  std::function<void(bool)> statsVisible;
};

class HomePageView : public Gtk::Box {
 public:
  explicit HomePageView(HomePageDeps deps);
  // The selection mode or the connection changed: builds again when that changes which cards
  // show. Otherwise the cards stay, and with them what each shows (a flipped statistics card).
  void Refresh();
  // The window width the page arranges for: the window's content with its margins (not the
  // page's, nor the frame a window with its own title bar draws around it).
  std::optional<int> WindowWidth() const { return width_; }
  bool Customizable() const { return customizable_; }

 protected:
  void on_size_allocate(Gtk::Allocation& allocation) override;

 private:
  void Build();
  Gtk::Widget* BuildStandard(bool compact);
  Gtk::Widget* BuildCustomizable(home::HomeLayoutPreset preset);
  Gtk::Widget* BuildStats();
  void ScheduleBuild();
  // What a build lays out.
  struct Arrangement {
    bool customizable = false;
    home::HomeLayoutPreset preset = home::HomeLayoutPreset::compact;
    home::StandardHomeArrangement standard;
    bool realmCard = false;  // the customizable page's realm server card, shown only connected
    friend bool operator==(const Arrangement&, const Arrangement&) = default;
  };
  Arrangement Current() const;

  HomePageDeps d_;
  std::optional<int> width_;
  int page_width_ = 0;  // the page's own width, for the statistics grid
  bool customizable_ = false;
  Gtk::Widget* content_ = nullptr;
  bool build_pending_ = false;
  std::optional<Arrangement> built_;
  widgets::ScopedConnection page_conn_, standard_conn_, layouts_conn_;
};

}  // namespace corvane::home_page
