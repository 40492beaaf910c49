#pragma once

// The ads on screen: one ad drawn at its fitted size, the rotating banner, the grid at the end of
// a list, and the card that invites advertisers where no ad is to be had.

#include "ui/ads/ads_provider.h"
#include "ui/l10n/l10n.h"
#include "ui/widgets/scoped_connection.h"

#include <gtkmm.h>

#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace corvane::ads_views {

// Opens an address in the external browser.
using OpenUrl = std::function<void(const std::string&)>;

struct AdsViewDeps {
  runtime::Loop& loop;
  ads::AdsProvider& provider;
  const l10n::AppLocalizations& texts;
  OpenUrl open;
  // The advertising page (a setting).
  std::string advertiseUrl;
};

// "Advertise", "发布广告" in Chinese, "Ad Wanted" in a language the ads have no texts for.
std::string AdWantedText(const l10n::AppLocalizations& texts);

// An outlined card 80 high with the campaign icon and the invitation; a click opens the page.
class AdWantedCard : public Gtk::EventBox {
 public:
  static constexpr int kHeight = 80;
  AdWantedCard(const l10n::AppLocalizations& texts, OpenUrl open, std::string url);

 private:
  bool OnPress(GdkEventButton* event);
  OpenUrl open_;
  std::string url_;
  Gtk::Box box_{Gtk::ORIENTATION_HORIZONTAL, 8};
  Gtk::Image icon_;
  Gtk::Label label_;
};

// An image drawn over the width it is given at the picture's aspect ratio; it asks for its fitted
// size but can be narrowed, so a grid can follow its window down.
class AdImage : public Gtk::DrawingArea {
 public:
  AdImage(Glib::RefPtr<Gdk::Pixbuf> pixbuf, ads::Size fitted) : pixbuf_(pixbuf), fitted_(fitted) {}

 protected:
  Gtk::SizeRequestMode get_request_mode_vfunc() const override;
  void get_preferred_width_vfunc(int& minimum, int& natural) const override;
  void get_preferred_height_for_width_vfunc(int width, int& minimum, int& natural) const override;
  void get_preferred_height_vfunc(int& minimum, int& natural) const override;
  bool on_draw(const Cairo::RefPtr<Cairo::Context>& cr) override;

 private:
  Glib::RefPtr<Gdk::Pixbuf> pixbuf_;
  ads::Size fitted_;
};

// One ad's image at its fitted size with a small "Ad" mark; a click opens the ad's site.
class AdWidget : public Gtk::EventBox {
 public:
  AdWidget(const ads::Ad& ad, std::optional<double> max_height, std::optional<double> max_width,
           OpenUrl open);
  const ads::Ad& ad() const { return ad_; }

 private:
  ads::Ad ad_;
  OpenUrl open_;
  Gtk::Overlay overlay_;
  std::unique_ptr<AdImage> image_;
  Gtk::Label mark_;
};

// A banner that takes the space its parent gives: it asks for an ad that fits, shows the next
// one every 30 seconds, and invites advertisers while there is none.
class BannerAdWidget : public Gtk::Box {
 public:
  static constexpr std::chrono::seconds kRotation{30};
  explicit BannerAdWidget(AdsViewDeps deps);
  // The ad shown; none while the invitation shows.
  const ads::Ad* Current() const { return current_ ? &*current_ : nullptr; }

 protected:
  void on_size_allocate(Gtk::Allocation& allocation) override;

 private:
  void Ask();
  void Show();

  AdsViewDeps d_;
  std::optional<double> max_height_, max_width_;
  std::optional<ads::Ad> current_;
  bool shown_once_ = false;
  Gtk::Widget* child_ = nullptr;
  runtime::Timer rotation_;
};

// The grid at the end of a list: 1 column below 600, 2 below 840, 3 from 840, 10 apart, with one
// cell per ad and the invitation last. A cell keeps its ad for 300 seconds or until the ads are
// loaded again.
class AdsGrid : public Gtk::Box {
 public:
  static constexpr std::chrono::seconds kKeep{300};
  explicit AdsGrid(AdsViewDeps deps);
  size_t Cells() const { return cells_; }
  int Columns() const { return columns_; }
  static int ColumnsFor(int width);

 protected:
  void on_size_allocate(Gtk::Allocation& allocation) override;

 private:
  void Build();
  void Forget();

  AdsViewDeps d_;
  int columns_ = 0;
  int width_ = 0;
  size_t cells_ = 0;
  std::map<size_t, ads::Ad> noted_;
  Gtk::Box* rows_ = nullptr;
  bool build_pending_ = false;
  runtime::Timer keep_;
  widgets::ScopedConnection provider_conn_;
};

}  // namespace corvane::ads_views
