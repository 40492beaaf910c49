/*
 * Builds the widgets of the settings screens: one list of entry tiles and bottom buttons, shared
 * by the wide and the narrow screen, and the title-bar frame around an entry's page. A tap on a
 * tile leaves through the callback given to the list. On the wide screen that callback goes to the
 * cubit, whose new state comes back through OnState to mark the tile and swap the page in the
 * pane. The bottom buttons call the SettingFrame directly. Frame and cubit are held by reference,
 * so both must outlive the views.
 */
#include "ui/app/settings/settings_view.h"

#include "ui/widgets/adaptive_dialog.h"
#include "ui/widgets/name.h"
#include "ui/widgets/style.h"

namespace corvane::settings {

using l10n::TextId;

namespace {

// In pixels, and only a lower bound: a tile whose icon and texts need more height still grows.
constexpr int kTileMinHeight = 64;

// The tile is managed, so the box it is packed into owns it and callers keep a plain pointer.
// `compact` changes nothing but the arrow at the end.
Gtk::Button* MakeTile(const l10n::AppLocalizations& l10n, SettingItem item, bool compact) {
  auto* button = Gtk::make_managed<Gtk::Button>();
  button->set_relief(Gtk::RELIEF_NONE);
  button->get_style_context()->add_class("kivo-list-tile");
  button->set_margin_start(8);
  button->set_margin_end(8);
  button->set_size_request(-1, kTileMinHeight);
  widgets::Name(*button, TileName(item));
  auto* row = Gtk::make_managed<Gtk::Box>(Gtk::ORIENTATION_HORIZONTAL, 16);
  row->set_margin_start(8);
  row->set_margin_end(8);
  auto* icon = Gtk::make_managed<Gtk::Image>();
  icon->set_from_icon_name(std::string(IconName(item)), Gtk::ICON_SIZE_LARGE_TOOLBAR);
  row->pack_start(*icon, Gtk::PACK_SHRINK);
  auto* texts = Gtk::make_managed<Gtk::Box>(Gtk::ORIENTATION_VERTICAL, 2);
  texts->set_valign(Gtk::ALIGN_CENTER);
  auto* title = Gtk::make_managed<Gtk::Label>(l10n.Text(TitleText(item)));
  title->set_xalign(0);
  // An ellipsizing label has a small minimum width, so a long translation is cut instead of
  // widening the tile.
  title->set_ellipsize(Pango::ELLIPSIZE_END);
  title->get_style_context()->add_class(widgets::type::kBodyLarge);
  texts->pack_start(*title, Gtk::PACK_SHRINK);
  if (std::optional<TextId> sub = SubtitleText(item)) {
    auto* subtitle = Gtk::make_managed<Gtk::Label>(l10n.Text(*sub));
    subtitle->set_xalign(0);
    subtitle->set_ellipsize(Pango::ELLIPSIZE_END);
    subtitle->get_style_context()->add_class(widgets::type::kBodyMedium);
    subtitle->get_style_context()->add_class("dim-label");
    texts->pack_start(*subtitle, Gtk::PACK_SHRINK);
  }
  // The texts take the spare width, which pushes the arrow of a compact tile to the far edge.
  row->pack_start(*texts, Gtk::PACK_EXPAND_WIDGET);
  if (compact) {
    auto* arrow = Gtk::make_managed<Gtk::Image>();
    arrow->set_from_icon_name("go-next-symbolic", Gtk::ICON_SIZE_BUTTON);
    row->pack_end(*arrow, Gtk::PACK_SHRINK);
  }
  button->add(*row);
  return button;
}

// The strings are literals, so plain pointers to them stay valid for the whole run.
struct BottomSpec {
  BottomButton button;
  const char* name;
  TextId text;
  const char* icon;
};

// The order here is the order on screen. A new row also needs its case in OnBottom, whose default
// does nothing.
constexpr BottomSpec kBottom[] = {
    {BottomButton::website, "setting-website", TextId::kSettingWebsite, "insert-link-symbolic"},
    {BottomButton::rateKivo, "setting-rate", TextId::kSettingRateKivo, "starred-symbolic"},
    {BottomButton::tutorial, "setting-tutorial", TextId::kSettingTutorial,
     "video-x-generic-symbolic"},
    {BottomButton::publishAds, "setting-publish-ads", TextId::kSettingPublishAds,
     "audio-volume-high-symbolic"},
    {BottomButton::repairDbSchema, "setting-repair-db", TextId::kSettingRepairDbSchema,
     "applications-engineering-symbolic"},
    {BottomButton::reset, "setting-reset", TextId::kSettingReset, "view-refresh-symbolic"},
};

}  // namespace

SettingListView::SettingListView(const l10n::AppLocalizations& l10n, bool compact,
                                 SettingFrame& frame, std::function<void(SettingItem)> on_tap)
    : frame_(frame), on_tap_(std::move(on_tap)), taps_(frame.DemoSwitch()) {
  // Never wider than the window gives: a narrow pane clips the list rather than hold the width.
  set_policy(Gtk::POLICY_EXTERNAL, Gtk::POLICY_AUTOMATIC);
  box_.set_margin_top(8);
  box_.set_margin_bottom(16);
  for (SettingItem item : kSettingItems) {
    Gtk::Button* tile = MakeTile(l10n, item, compact);
    // `item` is captured by value because the loop variable is gone by the time of a click.
    tile->signal_clicked().connect([this, item] { on_tap_(item); });
    box_.pack_start(*tile, Gtk::PACK_SHRINK);
    // Kept for ShowSelected. The pointers stay good because no tile is removed while the list
    // lives.
    tiles_.emplace_back(item, tile);
  }
  AddBottomButtons(l10n);
  add(box_);
  show_all();
}

// To be called once per list: the version line and the update button are members, and a widget can
// have only one parent.
void SettingListView::AddBottomButtons(const l10n::AppLocalizations& l10n) {
  auto* buttons = Gtk::make_managed<Gtk::Box>(Gtk::ORIENTATION_VERTICAL, 5);
  buttons->set_margin_top(5);
  buttons->set_margin_start(16);
  buttons->set_margin_end(16);
  for (const BottomSpec& spec : kBottom) {
    auto* b = Gtk::make_managed<Gtk::Button>();
    auto* row = Gtk::make_managed<Gtk::Box>(Gtk::ORIENTATION_HORIZONTAL, 8);
    row->set_halign(Gtk::ALIGN_CENTER);
    auto* icon = Gtk::make_managed<Gtk::Image>();
    icon->set_from_icon_name(spec.icon, Gtk::ICON_SIZE_BUTTON);
    row->pack_start(*icon, Gtk::PACK_SHRINK);
    row->pack_start(*Gtk::make_managed<Gtk::Label>(l10n.Text(spec.text)), Gtk::PACK_SHRINK);
    b->add(*row);
    b->set_margin_start(5);
    b->set_margin_end(5);
    widgets::Name(*b, spec.name);
    const BottomButton which = spec.button;
    b->signal_clicked().connect([this, which] { OnBottom(which); });
    buttons->pack_start(*b, Gtk::PACK_SHRINK);
  }
  version_.set_text(frame_.VersionLine());
  version_.get_style_context()->add_class(widgets::type::kBodySmall);
  version_.get_style_context()->add_class("dim-label");
  version_.set_margin_top(5);
  version_.set_margin_bottom(5);
  // A label has no window of its own and gets no button events, so the event box catches the
  // presses for it.
  version_box_.add(version_);
  version_box_.set_name("setting-version");
  version_box_.signal_button_press_event().connect(
      sigc::mem_fun(*this, &SettingListView::OnVersionPress), false);
  buttons->pack_start(version_box_, Gtk::PACK_SHRINK);
  // Without a cubit the update button is never packed, and the version line ends the list.
  check_update_ = frame_.MakeCheckUpdate();
  if (check_update_) {
    check_ring_.set_size_request(12, 12);
    check_face_.add(check_label_, "label");
    check_face_.add(check_ring_, "ring");
    check_button_.add(check_face_);
    check_button_.set_relief(Gtk::RELIEF_NONE);
    check_button_.set_halign(Gtk::ALIGN_CENTER);
    widgets::Name(check_button_, "setting-check-update");
    check_button_.signal_clicked().connect([this] { check_update_->Press(); });
    // The label is read again on each state, so its text may change with it. A stack gives its
    // children one common size by default, so the button does not jump when the ring replaces the
    // text.
    auto show = [this](const CheckUpdateState& st) {
      check_label_.set_text(check_update_->Label());
      check_face_.set_visible_child(st.checking ? "ring" : "label");
      if (st.checking) {
        check_ring_.start();
      } else {
        check_ring_.stop();
      }
      check_button_.set_sensitive(st.Pressable());
    };
    // Listen reports only the changes that follow, so the present state is put on the button by
    // hand.
    show(check_update_->State());
    check_conn_ = check_update_->Listen(show);
    buttons->pack_start(check_button_, Gtk::PACK_SHRINK);
  }
  box_.pack_start(*buttons, Gtk::PACK_SHRINK);
}

// GTK reports a double click as two plain presses plus one GDK_2BUTTON_PRESS. The type check drops
// the extra event, so a double click counts as two taps and not three.
bool SettingListView::OnVersionPress(GdkEventButton* e) {
  if (e->type == GDK_BUTTON_PRESS && e->button == 1) taps_.Tap();
  return true;
}

void SettingListView::OnBottom(BottomButton b) {
  switch (b) {
    case BottomButton::website:
      frame_.OpenWebsite();
      break;
    case BottomButton::rateKivo:
      frame_.RateKivo();
      break;
    case BottomButton::tutorial:
      frame_.OpenTutorial();
      break;
    case BottomButton::publishAds:
      frame_.OpenPublishAds();
      break;
    case BottomButton::repairDbSchema:
      frame_.StartRepairSchema();
      break;
    case BottomButton::reset:
      frame_.StartReset();
      break;
    default:
      break;
  }
}

// With no selection the comparison fails for each tile, which clears all the marks.
void SettingListView::ShowSelected(std::optional<SettingItem> selected) {
  for (auto& [item, tile] : tiles_) {
    auto ctx = tile->get_style_context();
    if (item == selected) {
      ctx->add_class("kivo-selected");
      // `false` adds the flag to those already set, so hover or focus on the tile is not lost.
      tile->set_state_flags(Gtk::STATE_FLAG_SELECTED, false);
    } else {
      ctx->remove_class("kivo-selected");
      tile->unset_state_flags(Gtk::STATE_FLAG_SELECTED);
    }
  }
}

LargeSettingView::LargeSettingView(LargeSettingCubit& cubit, const l10n::AppLocalizations& l10n,
                                   SettingFrame& frame, EntryPageFactory pages)
    : widgets::NarrowestWidth<Gtk::Box>(Gtk::ORIENTATION_HORIZONTAL, 0),
      cubit_(cubit),
      pages_(std::move(pages)),
      list_(l10n, /*compact=*/false, frame, [this](SettingItem item) { cubit_.Tap(item); }) {
  set_name("setting-large");
  // List and pane take equal widths: the divider sits at the pane's edge.
  set_homogeneous(true);
  right_.pack_start(divider_, Gtk::PACK_SHRINK);
  right_.pack_start(pane_, Gtk::PACK_EXPAND_WIDGET);
  pack_start(list_, Gtk::PACK_EXPAND_WIDGET);
  pack_start(right_, Gtk::PACK_EXPAND_WIDGET);
  state_conn_ = cubit_.Listen(sigc::mem_fun(*this, &LargeSettingView::OnState));
  // Shows the entry the cubit already holds; otherwise the pane would stay empty until the next
  // change.
  OnState(cubit_.State());
  show_all();
}

int LargeSettingView::NarrowestMinimumWidth() const { return widgets::MinimumWidth(list_); }

void LargeSettingView::OnState(const LargeSettingState& s) {
  list_.ShowSelected(s.selected);
  // A state with the same entry keeps the page, and with it whatever the user has typed or
  // scrolled there. If the factory gave no page last time, `page_` is null and the next state asks
  // it again.
  if (s.selected == shown_ && page_ != nullptr) return;
  shown_ = s.selected;
  if (page_ != nullptr) {
    pane_.remove(*page_);  // floating when made: the pane held its only reference
    // Cleared at once, because the removal destroyed the page and both returns below would leave a
    // dangling pointer.
    page_ = nullptr;
  }
  if (!s.selected) return;
  page_ = pages_(*s.selected, /*full_screen=*/false);
  if (page_ == nullptr) return;
  pane_.pack_start(*page_, Gtk::PACK_EXPAND_WIDGET);
  // The view was shown before this page existed, and GTK 3 widgets start hidden.
  page_->show_all();
}

// No cubit and no selected tile here: a tap goes straight to `on_tap`. The bar is packed beside
// the scrolling list, not in it, so it stays in place while the list scrolls.
CompactSettingView::CompactSettingView(const l10n::AppLocalizations& l10n, SettingFrame& frame,
                                       std::function<void(SettingItem)> on_tap,
                                       std::function<void()> on_back)
    : Gtk::Box(Gtk::ORIENTATION_VERTICAL, 0),
      bar_(std::make_unique<widgets::ClosableAppBar>(l10n.Text(TextId::kNavSettings),
                                                     std::move(on_back))),
      list_(l10n, /*compact=*/true, frame, std::move(on_tap)) {
  set_name("setting-compact");
  pack_start(*bar_, Gtk::PACK_SHRINK);
  pack_start(list_, Gtk::PACK_EXPAND_WIDGET);
  show_all();
}

// The result is floating and needs a container to take it. `content` passes to the page; when it
// is null, the title bar stands alone.
Gtk::Widget* MakeFullScreenEntryPage(const l10n::AppLocalizations& l10n, SettingItem item,
                                     Gtk::Widget* content, std::function<void()> on_back) {
  auto* page = Gtk::make_managed<Gtk::Box>(Gtk::ORIENTATION_VERTICAL, 0);
  page->set_name("setting-page-" + std::string(PathSegment(item)));
  page->pack_start(
      *Gtk::make_managed<widgets::ClosableAppBar>(l10n.Text(TitleText(item)), std::move(on_back)),
      Gtk::PACK_SHRINK);
  if (content != nullptr) page->pack_start(*content, Gtk::PACK_EXPAND_WIDGET);
  page->show_all();
  return page;
}

}  // namespace corvane::settings
