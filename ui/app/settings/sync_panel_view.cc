/*
 * Builds the sync panel's widgets around a cubit and keeps the two in step. Input goes one way:
 * the callbacks of the group switches, the password field and the two buttons call into the cubit.
 * Changes come back through the listener, which runs OnState with the new state. OnState compares
 * it with shown_, the last state applied, and touches just the widgets whose field differs. The
 * constructor connects the listener last, after the widgets have taken their starting values from
 * the same cubit.
 */
#include "ui/app/settings/sync_panel_view.h"

#include "ui/widgets/name.h"
#include "ui/widgets/style.h"

#include <optional>
#include <string>

namespace corvane::settings {

using l10n::TextId;

SyncPanelView::SyncPanelView(SyncPanelCubit& cubit, const l10n::AppLocalizations& l10n)
    : Gtk::Box(Gtk::ORIENTATION_VERTICAL, 8),
      cubit_(cubit),
      l10n_(l10n),
      cloud_("sync-cloud", l10n.Text(TextId::kSyncCloud), cubit.State().cloud_sync,
             // Cloud sync is the only kind: choosing it again changes nothing.
             [this](bool) { cloud_.SetSelected(cubit_.State().cloud_sync); }),
      lan_("sync-lan", l10n.Text(TextId::kSyncLan), !cubit.State().cloud_sync, [](bool) {}),
      node_sub_("sync-node-sub", l10n.Text(TextId::kSyncNodeSub), cubit.State().node_sub,
                [this](bool on) { cubit_.SetGroup(SyncGroup::kNodeSub, on); }),
      route_("sync-route", l10n.Text(TextId::kSyncRoute), cubit.State().route,
             [this](bool on) { cubit_.SetGroup(SyncGroup::kRoute, on); }),
      selector_setting_("sync-selector-setting", l10n.Text(TextId::kSyncSelectorSetting),
                        cubit.State().selector_setting,
                        [this](bool on) { cubit_.SetGroup(SyncGroup::kSelectorSetting, on); }),
      server_("sync-server", l10n.Text(TextId::kSyncServer), cubit.State().server,
              [this](bool on) { cubit_.SetGroup(SyncGroup::kServer, on); }),
      password_("sync-password", l10n.Text(TextId::kSyncPassword),
                [this](const std::string&) -> std::optional<std::string> {
                  // The validator ignores the text it is given and reports the cubit's unsaved
                  // flag. The note can therefore change while the text stays the same, which is
                  // why OnState calls Validate() when the flag flips.
                  if (!cubit_.State().unsaved) return std::nullopt;
                  return l10n_.Text(TextId::kSyncUnsaved);
                },
                l10n.Text(TextId::kSyncPasswordHelp)),
      shown_(cubit.State()) {
  set_margin_start(16);
  set_margin_end(16);
  set_margin_top(16);
  // Add registers an action under a short name and Bind, further down, ties a button to it. The
  // strings "now" and "save" must match in both places.
  actions_ = std::make_unique<widgets::PageActions>(*this, "sync");
  actions_->Add("now", [this] { cubit_.Sync(); });
  actions_->Add("save", [this] { cubit_.Save(); });

  // GTK delivers no clicks to an insensitive widget, so the chip's empty callback is enough.
  lan_.set_sensitive(false);
  // As one line the chips with the button were among the page's widest parts, and in the two-pane
  // settings the list's half is as wide as the page's: a narrow window with the page open widened.
  // A chip on a line of its own keeps its width rather than taking the line's.
  for (widgets::ChoiceChip* chip : {&cloud_, &lan_}) {
    chip->set_halign(Gtk::ALIGN_START);
    kinds_.Add(*chip);
  }
  chips_row_.pack_start(kinds_, Gtk::PACK_EXPAND_WIDGET);
  widgets::Name(sync_, "sync-now");
  sync_.set_image_from_icon_name("emblem-synchronizing-symbolic", Gtk::ICON_SIZE_BUTTON);
  sync_.set_relief(Gtk::RELIEF_NONE);
  sync_.set_tooltip_text(l10n.Text(TextId::kSyncNow));
  actions_->Bind(sync_, "now");
  // The button and the spinner share one stack, so one takes the other's place. A Gtk::Stack is
  // homogeneous by default and keeps the size of its largest child, so the row does not shift when
  // they swap.
  sync_place_.add(sync_, "button");
  sync_place_.add(spinner_, "progress");
  chips_row_.pack_end(sync_place_, Gtk::PACK_SHRINK);
  pack_start(chips_row_, Gtk::PACK_SHRINK);

  for (TextId id : {TextId::kSyncHelpDevices, TextId::kSyncHelpSchedule, TextId::kSyncHelpCleared}) {
    auto* line = Gtk::make_managed<Gtk::Label>("• " + l10n.Text(id));
    line->set_xalign(0);
    line->set_line_wrap(true);
    // Without a limit a wrapping label asks for its whole text on one line as its natural width.
    line->set_max_width_chars(60);
    line->get_style_context()->add_class(widgets::type::kBodySmall);
    line->get_style_context()->add_class("kivo-variant");
    help_.pack_start(*line, Gtk::PACK_SHRINK);
  }
  pack_start(help_, Gtk::PACK_SHRINK);
  for (widgets::SwitchRow* row : {&node_sub_, &route_, &selector_setting_, &server_}) {
    pack_start(*row, Gtk::PACK_SHRINK);
  }

  password_.SetObscured(true);
  password_.entry().set_invisible_char('*');
  // The text goes in before signal_changed is connected, so filling the field is not reported to
  // the cubit as an edit. Later edits are passed on as they happen, and the "save" action relies
  // on that: it hands over no text.
  password_.SetText(cubit.State().password_text);
  password_.entry().signal_changed().connect(
      [this] { cubit_.EditPassword(password_.entry().get_text()); });
  pack_start(password_, Gtk::PACK_SHRINK);
  widgets::Name(save_, "sync-save");
  save_.set_label(l10n.Text(TextId::kSyncSave));
  save_.get_style_context()->add_class("kivo-filled");
  actions_->Bind(save_, "save");
  save_row_.pack_end(save_, Gtk::PACK_SHRINK);
  pack_start(save_row_, Gtk::PACK_SHRINK);

  show_all();
  // A Gtk::Stack does not switch to a child that is hidden, so this has to follow show_all().
  sync_place_.set_visible_child(cubit.State().syncing ? "progress" : "button");
  state_ = cubit_.Listen([this](const SyncPanelState& s) { OnState(s); });
}

void SyncPanelView::OnState(const SyncPanelState& s) {
  if (s.syncing != shown_.syncing) {
    sync_place_.set_visible_child(s.syncing ? "progress" : "button");
    if (s.syncing) {
      spinner_.start();
    } else {
      spinner_.stop();
    }
  }
  if (s.node_sub != shown_.node_sub) node_sub_.SetActive(s.node_sub);
  if (s.route != shown_.route) route_.SetActive(s.route);
  if (s.selector_setting != shown_.selector_setting) {
    selector_setting_.SetActive(s.selector_setting);
  }
  if (s.server != shown_.server) server_.SetActive(s.server);
  // Validate() runs the validator from the constructor, which reads cubit_.State() and not s. It
  // relies on the cubit already holding the new state when it notifies.
  if (s.unsaved != shown_.unsaved) password_.Validate();
  // Recorded last, because the comparisons above need the previous state. With syncing false in
  // shown_ and true in s, the stack turns to "progress" and the spinner starts; a following state
  // that is still syncing leaves both alone.
  shown_ = s;
}

}  // namespace corvane::settings
