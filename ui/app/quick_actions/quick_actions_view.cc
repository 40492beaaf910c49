#include "ui/app/quick_actions/quick_actions_view.h"

#include "ui/widgets/name.h"

namespace corvane::quick_actions {

namespace {

void Dot(Gtk::Box& dot) {
  dot.get_style_context()->add_class("kivo-dot");
  dot.set_size_request(8, 8);
  dot.set_halign(Gtk::ALIGN_END);
  dot.set_valign(Gtk::ALIGN_START);
  dot.set_no_show_all(true);
}

}  // namespace

GlobalQuicActionMenuAnchor::GlobalQuicActionMenuAnchor(QuickActionsCubit& cubit,
                                                       const l10n::AppLocalizations& texts,
                                                       Gtk::Widget* child)
    : cubit_(cubit), texts_(&texts) {
  widgets::Name(*this, "quick-actions");
  get_style_context()->add_class("kivo-quick-actions");
  set_size_request(80, -1);
  set_visible_window(true);
  add_events(Gdk::BUTTON_PRESS_MASK | Gdk::ENTER_NOTIFY_MASK | Gdk::LEAVE_NOTIFY_MASK);
  if (child != nullptr) {
    child->set_halign(Gtk::ALIGN_CENTER);
    child->set_valign(Gtk::ALIGN_CENTER);
    overlay_.add(*child);
  } else {
    more_.set_from_icon_name("view-more-symbolic", Gtk::ICON_SIZE_BUTTON);
    overlay_.add(more_);
  }
  Dot(dot_);
  overlay_.add_overlay(dot_);
  // The overlay hugs the logo, so the dot sits at its upper right; the area around it is the
  // anchor's padding of 8.
  overlay_.set_halign(Gtk::ALIGN_START);
  overlay_.set_valign(Gtk::ALIGN_CENTER);
  overlay_.set_margin_start(8);
  overlay_.set_margin_end(8);
  overlay_.set_margin_top(8);
  overlay_.set_margin_bottom(8);
  add(overlay_);
  overlay_.show_all();

  transfer_image_.set_from_icon_name("object-flip-vertical-symbolic", Gtk::ICON_SIZE_MENU);
  transfer_icon_.add(transfer_image_);
  Dot(transfer_dot_);
  transfer_icon_.add_overlay(transfer_dot_);
  transfer_label_.set_halign(Gtk::ALIGN_START);
  transfer_status_.set_halign(Gtk::ALIGN_START);
  transfer_status_.get_style_context()->add_class("kivo-body-small");
  transfer_status_.set_no_show_all(true);
  transfer_text_.pack_start(transfer_label_, Gtk::PACK_SHRINK);
  transfer_text_.pack_start(transfer_status_, Gtk::PACK_SHRINK);
  transfer_row_.pack_start(transfer_icon_, Gtk::PACK_SHRINK);
  transfer_row_.pack_start(transfer_text_, Gtk::PACK_SHRINK);
  transfer_item_.add(transfer_row_);
  widgets::Name(transfer_item_, "quick-file-transfer");
  sync_image_.set_from_icon_name("view-refresh-symbolic", Gtk::ICON_SIZE_MENU);
  sync_label_.set_halign(Gtk::ALIGN_START);
  sync_row_.pack_start(sync_image_, Gtk::PACK_SHRINK);
  sync_row_.pack_start(sync_label_, Gtk::PACK_SHRINK);
  sync_item_.add(sync_row_);
  widgets::Name(sync_item_, "quick-sync");
  menu_.append(transfer_item_);
  menu_.append(sync_item_);
  menu_.show_all();
  menu_.attach_to_widget(*this);
  transfer_item_.signal_activate().connect([this] { cubit_.ChooseFileTransfer(); });
  sync_item_.signal_activate().connect([this] { cubit_.ChooseSync(); });
  menu_.signal_deactivate().connect([this] { cubit_.MenuClosed(); });
  signal_button_press_event().connect(sigc::mem_fun(*this, &GlobalQuicActionMenuAnchor::OnPress),
                                      false);
  conn_ = cubit_.Listen([this](const QuickActionsState& s) { Apply(s); });
  SetTexts(texts);
}

GlobalQuicActionMenuAnchor::~GlobalQuicActionMenuAnchor() {
  open_.disconnect();
  conn_.Disconnect();
  if (menu_.get_attach_widget() != nullptr) menu_.detach();
}

void GlobalQuicActionMenuAnchor::SetTexts(const l10n::AppLocalizations& texts) {
  texts_ = &texts;
  transfer_label_.set_text(texts.Text(l10n::TextId::kQuickFileTransfer));
  sync_label_.set_text(texts.Text(l10n::TextId::kQuickSync));
  Apply(cubit_.State());
}

void GlobalQuicActionMenuAnchor::Apply(const QuickActionsState& s) {
  dot_.set_visible(s.receiving);
  transfer_dot_.set_visible(s.receiving);
  const std::string tooltip = texts_->Text(s.tooltip);
  if (get_tooltip_text() != tooltip) set_tooltip_text(tooltip);
  transfer_status_.set_visible(s.status.has_value());
  if (s.status) transfer_status_.set_text(texts_->Text(*s.status));
}

bool GlobalQuicActionMenuAnchor::OnPress(GdkEventButton* e) {
  if (e->type != GDK_BUTTON_PRESS || e->button != 1) return false;
  // Opened after the current frame, as the press that asked has been handled; the press is the
  // menu's trigger, which its grab and placement read.
  if (!cubit_.Press()) return true;
  trigger_.reset(gdk_event_copy(reinterpret_cast<GdkEvent*>(e)), gdk_event_free);
  // The menu opens a turn later: its grab takes the time of the opening, not of the press, which
  // an earlier grab may have come after.
  trigger_->button.time = GDK_CURRENT_TIME;
  open_ = Glib::signal_idle().connect([this] {
    Open();
    return false;
  });
  return true;
}

void GlobalQuicActionMenuAnchor::Open() {
  menu_.popup_at_widget(this, Gdk::GRAVITY_SOUTH_WEST, Gdk::GRAVITY_NORTH_WEST, trigger_.get());
}

}  // namespace corvane::quick_actions
