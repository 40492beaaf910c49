/*
 * Builds the GTK pages of the general settings and keeps them in step with their cubits. A user's
 * change goes from a widget's signal to the cubit, and the new state comes back through Listen to
 * OnState, which sets drop-downs, switches, spinners and visibility. Text fields are filled once
 * at construction and not from later states, so typing is not overwritten; the writing_ flag keeps
 * the program's own writes from counting as edits. The page class owns the cubits, shows the list
 * and opens one subpage at a time over it, and the cubits made for a subpage are dropped with it.
 */
#include "ui/app/settings/general_setting_view.h"
#include "ui/app/settings/setting_text_view.h"

#include "ui/app/settings/cloud_backup_panel_view.h"
#include "ui/app/settings/sync_panel_view.h"

#include "ui/widgets/name.h"
#include "ui/widgets/style.h"

#include <cctype>
#include <tuple>

namespace corvane::settings {

using l10n::TextId;
using pref_helper::PingMode;
using pref_helper::ThemeMode;

namespace {

Gtk::Label* Text(const std::string& text, const char* type_class, bool variant = false) {
  return SettingText(text, type_class, variant);
}

// The drop-downs identify entries by the enum's number as text, and their callbacks turn it back
// with stoi and a cast. Both directions must agree, and so must the ids OnState passes to
// SetSelected.
std::string ThemeId(ThemeMode m) { return std::to_string(static_cast<int>(m)); }
std::string PingId(PingMode m) { return std::to_string(static_cast<int>(m)); }

std::string SamplingLabel(const l10n::AppLocalizations& l10n, int seconds) {
  // One second has a text of its own because the counted text, filled with n = 2 or more, would
  // not fit the singular.
  if (seconds == 1) return l10n.Text(TextId::kGeneralSamplingOne);
  return l10n.Format(TextId::kGeneralSamplingSeconds, {{"n", seconds}});
}

}  // namespace

// The order matters here: the widgets are built and shown, then those whose visibility depends on
// the state are taken out of show_all, and only then does the view listen and apply the first
// state. OnState uses the member widgets without a null check, so all of them must exist before it
// can run.
GeneralSettingView::GeneralSettingView(GeneralSettingCubit& cubit,
                                       const l10n::AppLocalizations& l10n,
                                       std::function<void()> open_language,
                                       std::function<void()> open_sync)
    : cubit_(cubit) {
  // While this is set, the text fields ignore their changed signals; it is cleared once everything
  // is built.
  writing_ = true;
  set_policy(Gtk::POLICY_NEVER, Gtk::POLICY_AUTOMATIC);
  box_.set_margin_start(16);
  box_.set_margin_end(16);
  box_.set_margin_top(16);
  box_.set_margin_bottom(16);
  add(box_);
  const GeneralState& s = cubit_.State();
  auto divider = [this] {
    box_.pack_start(*Gtk::make_managed<Gtk::Separator>(Gtk::ORIENTATION_HORIZONTAL),
                    Gtk::PACK_SHRINK);
  };
  // Adds a flat button that opens a subpage: icon, title, optional subtitle and an arrow at the
  // far end. An empty subtitle adds no label, so no blank line is left under the title.
  auto entry = [this](const std::string& name, const std::string& icon, const std::string& title,
                      const std::string& subtitle, std::function<void()> on_tap) {
    auto* button = Gtk::make_managed<Gtk::Button>();
    widgets::Name(*button, name);
    button->set_relief(Gtk::RELIEF_NONE);
    auto* row = Gtk::make_managed<Gtk::Box>(Gtk::ORIENTATION_HORIZONTAL, 12);
    row->pack_start(*Gtk::make_managed<Gtk::Image>(icon, Gtk::ICON_SIZE_BUTTON), Gtk::PACK_SHRINK);
    auto* texts = Gtk::make_managed<Gtk::Box>(Gtk::ORIENTATION_VERTICAL, 2);
    texts->pack_start(*Text(title, widgets::type::kBodyLarge), Gtk::PACK_SHRINK);
    if (!subtitle.empty()) {
      texts->pack_start(*Text(subtitle, widgets::type::kBodySmall, true), Gtk::PACK_SHRINK);
    }
    row->pack_start(*texts, Gtk::PACK_EXPAND_WIDGET);
    row->pack_end(*Gtk::make_managed<Gtk::Image>("go-next-symbolic", Gtk::ICON_SIZE_BUTTON),
                  Gtk::PACK_SHRINK);
    button->add(*row);
    // The handler is moved into the lambda, so it lives as long as the button's connection. An
    // empty function makes the press do nothing instead of throwing.
    button->signal_clicked().connect([on_tap = std::move(on_tap)] {
      if (on_tap) on_tap();
    });
    box_.pack_start(*button, Gtk::PACK_SHRINK);
  };
  // With no language chosen yet, the row names the one the texts are in.
  const l10n::Language current = s.language.value_or(l10n.language());
  entry("general-language", "preferences-desktop-locale-symbolic",
        l10n.Text(TextId::kGeneralLanguage), std::string(LanguageDisplayName(current)),
        std::move(open_language));
  entry("general-sync-backup", "emblem-synchronizing-symbolic", l10n.Text(TextId::kBackupSyncTitle),
        {}, std::move(open_sync));
  divider();

  box_.pack_start(*Text(l10n.Text(TextId::kGeneralTheme), widgets::type::kTitleSmall),
                  Gtk::PACK_SHRINK);
  theme_ = Gtk::make_managed<widgets::DropDown>(
      "general-theme",
      std::vector<widgets::DropDown::Entry>{
          {ThemeId(ThemeMode::light), l10n.Text(TextId::kGeneralThemeLight)},
          {ThemeId(ThemeMode::dark), l10n.Text(TextId::kGeneralThemeDark)},
          {ThemeId(ThemeMode::system), l10n.Text(TextId::kGeneralThemeSystem)}},
      ThemeId(s.theme),
      [this](const std::string& id) { cubit_.ChooseTheme(static_cast<ThemeMode>(std::stoi(id))); });
  box_.pack_start(*theme_, Gtk::PACK_SHRINK);
  divider();

  box_.pack_start(*Text(l10n.Text(TextId::kGeneralPingMode), widgets::type::kTitleSmall),
                  Gtk::PACK_SHRINK);
  ping_ = Gtk::make_managed<widgets::DropDown>(
      "general-ping-mode",
      std::vector<widgets::DropDown::Entry>{
          {PingId(PingMode::Real), l10n.Text(TextId::kGeneralPingReal)},
          {PingId(PingMode::Rtt), l10n.Text(TextId::kGeneralPingRtt)}},
      PingId(s.ping), [this](const std::string& id) {
        cubit_.ChoosePingMode(static_cast<PingMode>(std::stoi(id)));
      });
  box_.pack_start(*ping_, Gtk::PACK_SHRINK);
  // Kept as a member because OnState shows it only while the latency method is Real.
  ping_note_ = Text(l10n.Text(TextId::kGeneralPingRealNote), widgets::type::kBodySmall, true);
  box_.pack_start(*ping_note_, Gtk::PACK_SHRINK);
  divider();

  // Adds a labelled number field with an optional unit and returns the field. Field and unit share
  // one row, so the field's parent is that row, and OnState hides both by hiding the parent.
  // Putting another container between them would leave the unit standing alone.
  auto field = [this](const std::string& name, const std::string& label, const std::string& suffix,
                      const std::string& text, std::function<void(const std::string&)> on_edit) {
    auto* f = Gtk::make_managed<widgets::TextField>(name, label);
    widgets::AcceptDigitsOnly(f->entry());
    // Set before the signal is connected, so the stored value is not reported as an edit.
    f->SetText(text);
    auto* row = Gtk::make_managed<Gtk::Box>(Gtk::ORIENTATION_HORIZONTAL, 8);
    row->pack_start(*f, Gtk::PACK_EXPAND_WIDGET);
    if (!suffix.empty()) {
      auto* unit = Gtk::make_managed<Gtk::Label>(suffix);
      unit->set_valign(Gtk::ALIGN_START);
      unit->set_margin_top(24);
      row->pack_start(*unit, Gtk::PACK_SHRINK);
    }
    // The lambda holds a plain pointer to the field, which is enough because the connection sits
    // on that field's own entry and ends with it.
    f->entry().signal_changed().connect([this, f, on_edit = std::move(on_edit)] {
      if (writing_) return;
      on_edit(f->Text());
    });
    box_.pack_start(*row, Gtk::PACK_SHRINK);
    return f;
  };

  auto_geo_ = Gtk::make_managed<widgets::SwitchRow>(
      "general-auto-geo", l10n.Text(TextId::kGeneralAutoGeo), s.auto_geo,
      [this](bool on) { cubit_.ToggleAutoUpdateGeo(on); });
  box_.pack_start(*auto_geo_, Gtk::PACK_SHRINK);
  box_.pack_start(*Text(l10n.Text(TextId::kGeneralAutoGeoHelp), widgets::type::kBodySmall, true),
                  Gtk::PACK_SHRINK);
  // The callback uses geo_interval_, which gets its value only when field() returns. That works
  // because the callback runs on later edits, never during this call.
  geo_interval_ =
      field("general-geo-interval", l10n.Text(TextId::kGeneralGeoInterval),
            l10n.Text(TextId::kGeneralDays), s.geo_interval, [this](const std::string& t) {
              // The cubit answers with the text the field should show. Typing "0" gives back "1",
              // which is written into the field; writing_ stops that write from coming back as a
              // second edit that stores and re-plans again. "14" comes back unchanged and the
              // field is left alone.
              const std::string shown = cubit_.EditGeoInterval(t);
              if (shown != t) {
                writing_ = true;
                geo_interval_->SetText(shown);
                writing_ = false;
              }
            });
  // "Update Now" and "Restore to Default" side by side; each stays pressable while it runs.
  // A row that wraps, so the page keeps the narrow width the pane gives it.
  auto* geo_buttons = Gtk::make_managed<Gtk::FlowBox>();
  // The children are buttons, so the box's own selection highlight would only get in the way.
  geo_buttons->set_selection_mode(Gtk::SELECTION_NONE);
  geo_buttons->set_column_spacing(8);
  geo_buttons->set_row_spacing(8);
  geo_buttons->set_homogeneous(false);
  geo_buttons->set_min_children_per_line(1);
  // Holds references to the view's member widgets, so copying an entry in the loop below copies no
  // widget and both buttons get the same setup.
  struct GeoButton {
    Gtk::Button& button;
    Gtk::Label& label;
    Gtk::Spinner& spin;
    const char* name;
    TextId text;
  };
  for (GeoButton b : {GeoButton{geo_update_, geo_update_label_, geo_update_spin_,
                                "general-geo-update", TextId::kGeneralUpdateNow},
                      GeoButton{geo_restore_, geo_restore_label_, geo_restore_spin_,
                                "general-geo-restore", TextId::kGeneralRestoreDefault}}) {
    widgets::Name(b.button, b.name);
    b.label.set_text(l10n.Text(b.text));
    auto* inner = Gtk::make_managed<Gtk::Box>(Gtk::ORIENTATION_HORIZONTAL, 0);
    inner->pack_start(b.label, Gtk::PACK_SHRINK);
    // Label and spinner share the button; OnState shows one of them at a time.
    inner->pack_start(b.spin, Gtk::PACK_SHRINK);
    b.button.add(*inner);
    geo_buttons->add(b.button);
  }
  geo_update_.signal_clicked().connect([this] { cubit_.StartUpdateGeoNow(); });
  geo_restore_.signal_clicked().connect([this] { cubit_.StartRestoreDefaultGeo(); });
  box_.pack_start(*geo_buttons, Gtk::PACK_SHRINK);
  divider();

  node_tests_ = Gtk::make_managed<widgets::SwitchRow>(
      "general-node-tests", l10n.Text(TextId::kGeneralNodeTests), s.auto_test,
      [this](bool on) { cubit_.ToggleNodeTests(on); });
  box_.pack_start(*node_tests_, Gtk::PACK_SHRINK);
  box_.pack_start(*Text(l10n.Text(TextId::kGeneralNodeTestsHelp), widgets::type::kBodySmall, true),
                  Gtk::PACK_SHRINK);
  node_interval_ = field("general-node-interval", l10n.Text(TextId::kGeneralNodeInterval),
                         l10n.Text(TextId::kGeneralMinutes), s.node_interval,
                         [this](const std::string& t) { cubit_.EditNodeTestInterval(t); });
  divider();

  box_.pack_start(*Text(l10n.Text(TextId::kGeneralSpeedTestSize), widgets::type::kTitleSmall),
                  Gtk::PACK_SHRINK);
  box_.pack_start(*Text(l10n.Text(TextId::kGeneralSpeedTestNote), widgets::type::kBodySmall, true),
                  Gtk::PACK_SHRINK);
  // The returned field is not kept, since nothing writes to it later: a size out of range stays as
  // typed and is simply not stored.
  field("general-speed-test-size", l10n.Text(TextId::kGeneralSpeedTestSize), {}, s.speed_test_bytes,
        [this](const std::string& t) { cubit_.EditSpeedTestBytes(t); });
  divider();

  box_.pack_start(*Text(l10n.Text(TextId::kGeneralSampling), widgets::type::kTitleSmall),
                  Gtk::PACK_SHRINK);
  std::vector<widgets::DropDown::Entry> periods;
  // The id is the number of seconds as text, which the callback reads back with stoi and OnState
  // uses to select the period.
  for (int p : kSamplingChoices) periods.push_back({std::to_string(p), SamplingLabel(l10n, p)});
  sampling_ = Gtk::make_managed<widgets::DropDown>(
      "general-sampling", std::move(periods), std::to_string(s.sampling_seconds),
      [this](const std::string& id) { cubit_.ChooseSampling(std::stoi(id)); });
  box_.pack_start(*sampling_, Gtk::PACK_SHRINK);

  // Must come before the loop below. Once no_show_all is set, a show_all on a parent skips these
  // widgets, so the page's own show_all cannot bring back a hidden note, an interval row or an
  // idle spinner.
  box_.show_all();
  for (Gtk::Widget* w : {static_cast<Gtk::Widget*>(ping_note_),
                         static_cast<Gtk::Widget*>(geo_interval_->get_parent()),
                         static_cast<Gtk::Widget*>(node_interval_->get_parent()),
                         static_cast<Gtk::Widget*>(&geo_update_spin_),
                         static_cast<Gtk::Widget*>(&geo_restore_spin_)}) {
    w->set_no_show_all(true);
  }
  writing_ = false;
  state_conn_ = cubit_.Listen([this](const GeneralState& st) { OnState(st); });
  // Applies the current state at once, so rows and spinners that do not fit it are hidden before
  // the first change.
  OnState(s);
}

// Runs on each state change, including those the user's own input caused. The text fields are left
// out on purpose, because setting them here would disturb typing.
void GeneralSettingView::OnState(const GeneralState& s) {
  theme_->SetSelected(ThemeId(s.theme));
  ping_->SetSelected(PingId(s.ping));
  ping_note_->set_visible(s.ShowsRealLatencyNote());
  // A switch the user has just turned already matches the state and is not set again; only a
  // difference is written.
  if (auto_geo_->Active() != s.auto_geo) auto_geo_->SetActive(s.auto_geo);
  // Hides the whole row, unit included, while the automatic refresh is off. The node-test interval
  // follows its own switch in the same way.
  geo_interval_->get_parent()->set_visible(s.auto_geo);
  // While a task runs, its spinner takes the label's place. The button's sensitivity is not
  // touched, so it can still be pressed.
  for (auto [label, spin, busy] :
       {std::tuple{&geo_update_label_, &geo_update_spin_, s.updating_geo},
        std::tuple{&geo_restore_label_, &geo_restore_spin_, s.restoring_geo}}) {
    label->set_visible(!busy);
    spin->set_visible(busy);
    spin->property_active() = busy;
  }
  if (node_tests_->Active() != s.auto_test) node_tests_->SetActive(s.auto_test);
  node_interval_->get_parent()->set_visible(s.auto_test);
  sampling_->SetSelected(std::to_string(s.sampling_seconds));
}

// Reads the language once, when the page is built, and does not listen to the cubit. The cubit is
// captured by reference in the handlers and must outlive this view.
LanguageView::LanguageView(GeneralSettingCubit& cubit, const l10n::AppLocalizations& l10n)
    : Gtk::Box(Gtk::ORIENTATION_VERTICAL, 8) {
  set_margin_start(16);
  set_margin_end(16);
  set_margin_top(16);
  const l10n::Language current = cubit.State().language.value_or(l10n.language());
  // Shared by all the radio buttons, so the note between them does not split the choice in two.
  Gtk::RadioButton::Group group;
  for (const LanguageRow& row : LanguageRows()) {
    if (!row.language) {
      pack_start(*Text(l10n.Text(TextId::kGeneralAiNote), widgets::type::kBodySmall, true),
                 Gtk::PACK_SHRINK);
      continue;
    }
    const l10n::Language lang = *row.language;
    auto* radio =
        Gtk::make_managed<Gtk::RadioButton>(group, std::string(LanguageDisplayName(lang)));
    widgets::Name(*radio, "language-" + std::string(l10n::LanguageCode(lang)));
    radio->set_active(lang == current);
    // Choosing a row fires toggled twice, once for the row left and once for the new one, and the
    // check lets only the new one through. It matters during building too: the first button of a
    // group starts active, so with English current the Chinese row is switched off after its
    // handler is connected, and must not report a choice.
    radio->signal_toggled().connect([radio, lang, &cubit] {
      if (radio->get_active()) cubit.ChooseLanguage(lang);
    });
    rows_.emplace_back(lang, radio);
    pack_start(*radio, Gtk::PACK_SHRINK);
  }
  show_all();
}

// Two buttons, export to a file and select from a file, each set up with a label and a spinner
// like the geo buttons. The cubit belongs to the page and must outlive this view.
BackupFileRowView::BackupFileRowView(BackupPanelCubit& cubit, const l10n::AppLocalizations& l10n)
    : Gtk::Box(Gtk::ORIENTATION_VERTICAL, 0), cubit_(cubit) {
  set_margin_start(16);
  set_margin_end(16);
  set_margin_top(16);
  struct Part {
    Gtk::Button& button;
    Gtk::Label& label;
    Gtk::Spinner& spin;
    const char* name;
    TextId text;
  };
  for (Part p :
       {Part{export_, export_label_, export_spin_, "backup-export", TextId::kBackupExportToFile},
        Part{select_, select_label_, select_spin_, "backup-select",
             TextId::kBackupSelectFromFile}}) {
    widgets::Name(p.button, p.name);
    p.label.set_text(l10n.Text(p.text));
    auto* inner = Gtk::make_managed<Gtk::Box>(Gtk::ORIENTATION_HORIZONTAL, 0);
    inner->pack_start(p.label, Gtk::PACK_SHRINK);
    inner->pack_start(p.spin, Gtk::PACK_SHRINK);
    p.button.add(*inner);
    p.button.get_style_context()->add_class("kivo-tonal");
    p.button.set_halign(Gtk::ALIGN_START);  // alone on a line, it keeps its width
    row_.Add(p.button);
  }
  // As one line the two were among the page's widest parts, and in the two-pane settings the
  // list's half is as wide as the page's: a narrow window with the page open widened.
  pack_start(row_, Gtk::PACK_SHRINK);
  export_.signal_clicked().connect([this] { cubit_.StartExport(); });
  select_.signal_clicked().connect([this] { cubit_.StartSelect(); });
  show_all();
  // Set after show_all, so that showing the page around this row later does not reveal idle
  // spinners. OnState then decides what is visible.
  export_spin_.set_no_show_all(true);
  select_spin_.set_no_show_all(true);
  state_conn_ = cubit_.Listen([this](const BackupPanelState& s) { OnState(s); });
  OnState(cubit_.State());
}

// Unlike the geo buttons, a busy button here is also made insensitive, so a second press cannot
// start the same task again. The two are independent: a running export leaves the select button
// usable.
void BackupFileRowView::OnState(const BackupPanelState& s) {
  export_.set_sensitive(!s.backing_up);
  export_label_.set_visible(!s.backing_up);
  export_spin_.set_visible(s.backing_up);
  export_spin_.property_active() = s.backing_up;
  select_.set_sensitive(!s.restoring);
  select_label_.set_visible(!s.restoring);
  select_spin_.set_visible(s.restoring);
  select_spin_.property_active() = s.restoring;
}

// The argument is moved into deps_ first, and everything after reads deps_, not the emptied
// argument. This relies on deps_ being declared before cubit_ and pushed_, as members are
// initialized in declaration order.
GeneralSettingPage::GeneralSettingPage(GeneralPageDeps deps)
    : deps_(std::move(deps)),
      cubit_(deps_.loop, deps_.ports),
      pushed_(*this, [this](Gtk::Widget* page) { DropPage(page); }) {
  // Made once and kept as long as this page, unlike the sync and cloud cubits, so closing and
  // reopening the subpage finds the same export or restore state. Without backup ports it stays
  // null and the file row is left out.
  if (deps_.backup) backup_ = std::make_unique<BackupPanelCubit>(deps_.loop, *deps_.backup);
  set_transition_type(Gtk::STACK_TRANSITION_TYPE_SLIDE_LEFT_RIGHT);
  list_ = Gtk::make_managed<GeneralSettingView>(
      cubit_, deps_.l10n, [this] { Open("language"); }, [this] { Open("sync"); });
  add(*list_, "list");
  show_all();
}

// Builds the subpage for the given name and slides it in. A call while one is open does nothing,
// so a quick double press cannot stack two. Any name other than "language" gives the sync and
// backup page, made up of the parts whose ports are present.
void GeneralSettingPage::Open(const std::string& name) {
  if (pushed_.IsOpen()) return;
  Gtk::Widget* content = nullptr;
  std::string title;
  std::unique_ptr<SyncPanelCubit> sync_cubit;
  std::unique_ptr<CloudBackupPanelCubit> cloud_cubit;
  if (name == "language") {
    content = Gtk::make_managed<LanguageView>(cubit_, deps_.l10n);
    title = deps_.l10n.Text(TextId::kGeneralLanguage);
  } else {
    auto* box = Gtk::make_managed<Gtk::Box>(Gtk::ORIENTATION_VERTICAL, 8);
    // Whether the panel shows is decided now: signing in or out later does not change the page.
    if (deps_.sync && deps_.sync->signed_in && deps_.sync->signed_in()) {
      sync_cubit = std::make_unique<SyncPanelCubit>(deps_.loop, *deps_.sync->service,
                                                    *deps_.sync->preferences);
      box->pack_start(*Gtk::make_managed<SyncPanelView>(*sync_cubit, deps_.l10n),
                      Gtk::PACK_SHRINK);
      // Added only together with the sync panel above it; without that panel there is nothing to
      // separate.
      auto* divider =
          Gtk::make_managed<widgets::TextDivider>(deps_.l10n.Text(TextId::kSyncDatabaseBackup));
      divider->set_margin_start(16);
      divider->set_margin_end(16);
      box->pack_start(*divider, Gtk::PACK_SHRINK);
    }
    if (deps_.cloud_backup) {
      // A copy, because signed_in is overwritten for this opening only; deps_ stays as given for
      // the next one. Without a sync callback the value already in the ports stands.
      CloudBackupPanelPorts cloud = *deps_.cloud_backup;
      // Signed in or not as the page opens, like the sync panel.
      if (deps_.sync && deps_.sync->signed_in) cloud.signed_in = deps_.sync->signed_in();
      cloud_cubit = std::make_unique<CloudBackupPanelCubit>(deps_.loop, std::move(cloud));
      // The cubit is new at each opening, so its data is loaded again each time.
      cloud_cubit->StartLoad();
      box->pack_start(*Gtk::make_managed<CloudBackupTopView>(*cloud_cubit, deps_.l10n),
                      Gtk::PACK_SHRINK);
    }
    if (backup_)
      box->pack_start(*Gtk::make_managed<BackupFileRowView>(*backup_, deps_.l10n),
                      Gtk::PACK_SHRINK);
    if (cloud_cubit) {
      // Top and password views share one cubit but stand apart, with the file row between them, so
      // the password part needs a block of its own after that row.
      box->pack_start(*Gtk::make_managed<CloudBackupPasswordView>(*cloud_cubit, deps_.l10n),
                      Gtk::PACK_SHRINK);
    }
    // One scrolling column: the panels together are taller than a short window.
    auto* scroll = Gtk::make_managed<Gtk::ScrolledWindow>();
    scroll->set_policy(Gtk::POLICY_NEVER, Gtk::POLICY_AUTOMATIC);
    scroll->add(*box);
    content = scroll;
    title = deps_.l10n.Text(TextId::kBackupSyncTitle);
  }
  // The back button's name comes from the page's, for example "language-back". The returned widget
  // is the key under which the page's cubits are kept.
  Gtk::Widget* page = pushed_.Open(deps_.editor_place, {title, name + "-back", name}, *content);
  // Until here the local pointers own the cubits while the views already refer to them. Moving a
  // unique_ptr leaves the object where it is, so those references stay valid; without these two
  // lines the cubits would be destroyed on return under a live page.
  if (sync_cubit) sync_panels_[page] = std::move(sync_cubit);
  if (cloud_cubit) cloud_panels_[page] = std::move(cloud_cubit);
}

void GeneralSettingPage::Back() { pushed_.Close(); }

// Called by pushed_ with the page being dropped, the same pointer Open used as the key. The
// language page has no entry in either map, and erasing a missing key does nothing.
void GeneralSettingPage::DropPage(Gtk::Widget* page) {
  // The panel goes with its page; an unsaved password text is lost.
  sync_panels_.erase(page);
  cloud_panels_.erase(page);
}

}  // namespace corvane::settings
