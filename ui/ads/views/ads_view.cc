/*
 * Draws the ads and the "Ad Wanted" card, alone in a rotating banner or together in a grid. Both
 * containers take ads from the shared provider, so an ad drawn by one has also had its turn for
 * the other. The banner keeps one ad until its timer fires; the grid remembers an ad for each cell
 * until its timer or the provider tells it to forget. Width is learnt only from GTK's allocation,
 * so work that follows from it is put off to an idle call, outside the layout pass.
 */
#include "ui/ads/views/ads_view.h"

#include "ui/widgets/name.h"
#include "ui/widgets/style.h"

#include <cmath>

namespace corvane::ads_views {

std::string AdWantedText(const l10n::AppLocalizations& texts) {
  return std::string(texts.Pick("Advertise", "Ad Wanted", "发布广告"));
}

AdWantedCard::AdWantedCard(const l10n::AppLocalizations& texts, OpenUrl open, std::string url)
    : open_(std::move(open)), url_(std::move(url)) {
  widgets::Name(*this, "ad-wanted");
  // The width is left free and only the height is asked for.
  set_size_request(-1, kHeight);
  box_.get_style_context()->add_class("kivo-home-drop-strip");
  box_.set_halign(Gtk::ALIGN_FILL);
  icon_.set_from_icon_name("mail-send-symbolic", Gtk::ICON_SIZE_BUTTON);
  label_.set_text(AdWantedText(texts));
  label_.get_style_context()->add_class(widgets::type::kLabelLarge);
  auto* centre = Gtk::make_managed<Gtk::Box>(Gtk::ORIENTATION_HORIZONTAL, 8);
  centre->set_halign(Gtk::ALIGN_CENTER);
  centre->set_valign(Gtk::ALIGN_CENTER);
  centre->pack_start(icon_, Gtk::PACK_SHRINK);
  centre->pack_start(label_, Gtk::PACK_SHRINK);
  box_.pack_start(*centre, Gtk::PACK_EXPAND_WIDGET);
  add(box_);
  set_tooltip_text(AdWantedText(texts));
  // The false connects ahead of the default handler, so returning true from OnPress stops the
  // event there.
  signal_button_press_event().connect(sigc::mem_fun(*this, &AdWantedCard::OnPress), false);
}

bool AdWantedCard::OnPress(GdkEventButton* event) {
  // Other buttons are passed on. A left press is consumed even when there is nothing to open.
  if (event->button != 1) return false;
  if (open_ && !url_.empty()) open_(url_);
  return true;
}

AdWidget::AdWidget(const ads::Ad& ad, std::optional<double> max_height,
                   std::optional<double> max_width, OpenUrl open)
    : ad_(ad), open_(std::move(open)) {
  widgets::Name(*this, "ad-" + ad.name);
  set_tooltip_text(ad.website);
  Glib::RefPtr<Gdk::Pixbuf> pixbuf;
  // create_from_file throws for a missing file as well as for a damaged one, and a constructor
  // that let it through would leave no widget at all.
  try {
    if (!ad.image.empty()) pixbuf = Gdk::Pixbuf::create_from_file(ad.image);
  } catch (const Glib::Error&) {
    // A damaged image leaves the space empty; the ad still links.
  }
  // The fitted size comes from the ad's own numbers, not from the pixbuf, so the space is kept
  // even when the pixbuf is null.
  image_ = std::make_unique<AdImage>(pixbuf, ads::FittedSize(ad, max_height, max_width));
  overlay_.add(*image_);
  mark_.set_text("Ad");
  mark_.set_halign(Gtk::ALIGN_END);
  mark_.set_valign(Gtk::ALIGN_END);
  mark_.get_style_context()->add_class("kivo-ad-mark");
  overlay_.add_overlay(mark_);
  add(overlay_);
  signal_button_press_event().connect(
      [this](GdkEventButton* e) {
        if (e->button != 1) return false;
        if (open_) open_(ad_.website);
        return true;
      },
      false);
}

Gtk::SizeRequestMode AdImage::get_request_mode_vfunc() const {
  return Gtk::SIZE_REQUEST_HEIGHT_FOR_WIDTH;
}

// A minimum of 1 lets a narrow parent squeeze the image below its fitted width; the height then
// follows from the next method.
void AdImage::get_preferred_width_vfunc(int& minimum, int& natural) const {
  minimum = 1;
  natural = std::max(1, static_cast<int>(std::lround(fitted_.width)));
}

// Scales the height with the width but never above the fitted size: for 300x100, a width of 150
// gives 50 and a width of 400 still gives 100. A fitted width of 0 skips the division.
void AdImage::get_preferred_height_for_width_vfunc(int width, int& minimum, int& natural) const {
  const double scale = fitted_.width > 0 ? std::min(1.0, width / fitted_.width) : 1.0;
  minimum = natural = std::max(1, static_cast<int>(std::lround(fitted_.height * scale)));
}

void AdImage::get_preferred_height_vfunc(int& minimum, int& natural) const {
  minimum = natural = std::max(1, static_cast<int>(std::lround(fitted_.height)));
}

bool AdImage::on_draw(const Cairo::RefPtr<Cairo::Context>& cr) {
  if (!pixbuf_) return true;
  const double w = get_allocated_width(), h = get_allocated_height();
  // Maps the pixbuf's pixels onto the allocation, so the source is placed at 0, 0 in its own
  // units. A 600x200 image in 300x100 is drawn at 0.5.
  cr->scale(w / pixbuf_->get_width(), h / pixbuf_->get_height());
  Gdk::Cairo::set_source_pixbuf(cr, pixbuf_, 0, 0);
  cr->paint();
  return true;
}

BannerAdWidget::BannerAdWidget(AdsViewDeps deps)
    : Gtk::Box(Gtk::ORIENTATION_VERTICAL, 0), d_(std::move(deps)) {
  set_name("ad-banner");
  // Asks with the width known at that moment. When no ad fits, current_ becomes empty and Show
  // puts the card in its place.
  rotation_ = d_.loop.Every(kRotation, [this] {
    current_ = d_.provider.getNextAd(max_height_, max_width_);
    Show();
  });
  // Nothing has been asked for yet, so this shows the card until the first allocation leads to an
  // ad.
  Show();
}

void BannerAdWidget::on_size_allocate(Gtk::Allocation& allocation) {
  Gtk::Box::on_size_allocate(allocation);
  const double w = allocation.get_width();
  // Ends the repeat: showing a child causes another allocation, and at the same width it must not
  // ask again. A changed width asks again only while there is no ad.
  if (max_width_ == w && shown_once_) return;
  max_width_ = w;
  if (!current_) {
    // Not while GTK lays this widget out.
    Glib::signal_idle().connect_once(sigc::mem_fun(*this, &BannerAdWidget::Ask));
  }
}

void BannerAdWidget::Ask() {
  // Several allocations can queue several calls; once one of them has found an ad, the others must
  // not use up more.
  if (current_) return;
  current_ = d_.provider.getNextAd(max_height_, max_width_);
  // Set even when no ad was found, so an unchanged width doesn't ask over and over; the next try
  // comes with a new width or the timer.
  shown_once_ = true;
  if (current_) Show();
}

void BannerAdWidget::Show() {
  if (child_ != nullptr) {
    // The child is made with plain new and belongs to this class, so it is taken out of the box
    // before it is deleted.
    remove(*child_);
    delete child_;
    child_ = nullptr;
  }
  if (current_) {
    child_ = new AdWidget(*current_, max_height_, max_width_, d_.open);
  } else {
    child_ = new AdWantedCard(d_.texts, d_.open, d_.advertiseUrl);
  }
  pack_start(*child_, Gtk::PACK_SHRINK);
  child_->show_all();
}

// 599 gives one column, 600 and 839 two, 840 three.
int AdsGrid::ColumnsFor(int width) {
  if (width < 600) return 1;
  if (width < 840) return 2;
  return 3;
}

AdsGrid::AdsGrid(AdsViewDeps deps) : Gtk::Box(Gtk::ORIENTATION_VERTICAL, 0), d_(std::move(deps)) {
  set_name("ads-grid");
  keep_ = d_.loop.Every(kKeep, [this] { Forget(); });
  // A reload may change the number of ads as well as the ads, so the remembered ones are dropped
  // and the cells counted anew.
  provider_conn_ = d_.provider.AddListener([this] { Forget(); });
  Build();
}

void AdsGrid::Forget() {
  noted_.clear();
  Build();
}

void AdsGrid::on_size_allocate(Gtk::Allocation& allocation) {
  Gtk::Box::on_size_allocate(allocation);
  width_ = allocation.get_width();
  // Rebuilds only when the column count changes: going from 700 to 800 keeps two columns. The flag
  // keeps a series of allocations from queueing more than one rebuild.
  if (ColumnsFor(width_) == columns_ || build_pending_) return;
  build_pending_ = true;
  Glib::signal_idle().connect_once([this] {
    build_pending_ = false;
    Build();
  });
}

void AdsGrid::Build() {
  // rows_ is made with plain new and deleted here; the columns and cells inside are managed and go
  // with their containers.
  if (rows_ != nullptr) {
    remove(*rows_);
    delete rows_;
  }
  columns_ = ColumnsFor(width_);
  // One cell for each ad and a last one for the "Ad Wanted" card. Drawing ads below doesn't change
  // adsLen, so the count stays right.
  cells_ = d_.provider.adsLen() + 1;
  rows_ = new Gtk::Box(Gtk::ORIENTATION_HORIZONTAL, 10);
  rows_->set_homogeneous(true);
  std::vector<Gtk::Box*> columns;
  for (int c = 0; c < columns_; ++c) {
    auto* column = Gtk::make_managed<Gtk::Box>(Gtk::ORIENTATION_VERTICAL, 10);
    column->set_valign(Gtk::ALIGN_START);
    rows_->pack_start(*column, Gtk::PACK_EXPAND_WIDGET);
    columns.push_back(column);
  }
  // The space left after the 10 pixel gaps, shared evenly: 1000 wide in three columns gives (1000
  // - 20) / 3, about 326.7. It stays 0 until a width is known, and the ads then get no limit.
  const double cell_width =
      columns_ > 0 && width_ > 0 ? (width_ - 10.0 * (columns_ - 1)) / columns_ : 0;
  for (size_t k = 0; k < cells_; ++k) {
    Gtk::Widget* cell = nullptr;
    if (k + 1 < cells_) {
      // Ads are remembered by cell number, so a rebuild for another column count shows the same
      // ads and doesn't take new ones from the provider.
      auto it = noted_.find(k);
      if (it == noted_.end()) {
        if (auto ad = d_.provider.getNextAd()) it = noted_.emplace(k, std::move(*ad)).first;
      }
      if (it != noted_.end()) {
        cell = Gtk::make_managed<AdWidget>(
            it->second, std::nullopt,
            cell_width > 0 ? std::optional<double>(cell_width) : std::nullopt, d_.open);
      }
    }
    // Fills the last cell, and also one for which the provider had no ad.
    if (cell == nullptr) cell = Gtk::make_managed<AdWantedCard>(d_.texts, d_.open, d_.advertiseUrl);
    widgets::Name(*cell, "ads-cell-" + std::to_string(k));
    // Deals the cells out in turn, so they read row by row: with three columns, cell 4 goes to the
    // second.
    columns[k % columns.size()]->pack_start(*cell, Gtk::PACK_SHRINK);
  }
  pack_start(*rows_, Gtk::PACK_SHRINK);
  rows_->show_all();
}

}  // namespace corvane::ads_views
