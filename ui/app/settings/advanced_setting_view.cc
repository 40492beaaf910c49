/*
 * Builds the advanced settings page as a stack whose first page is a scrolled list, with proxy
 * sharing, the realm page and the TUN editor opened on demand. The list is built once from the
 * cubit's current state. User input goes from each widget's callback into the cubit, and the
 * cubit's state comes back through a listener that updates switches, port chips and the visibility
 * of the port row. Text fields are not part of that return path: they are filled at construction,
 * and the writing_ flag keeps text set by code from being taken for typing.
 */
#include "ui/app/settings/advanced_setting_view.h"
#include "ui/app/settings/setting_text_view.h"

#include "ui/app/settings/proxy_share_setting_view.h"
#include "ui/app/settings/tun_setting_view.h"
#include "ui/utils/log.h"
#include "ui/widgets/name.h"
#include "ui/widgets/style.h"

#include <cctype>

namespace corvane::settings {

using l10n::TextId;

namespace {

// The label is managed, so the caller must pack it into a container, which then owns it.
Gtk::Label* Heading(const std::string& text) {
  auto* l = Gtk::make_managed<Gtk::Label>(text);
  l->set_xalign(0);
  l->get_style_context()->add_class(widgets::type::kTitleSmall);
  return l;
}

Gtk::Label* Help(const std::string& text) {
  return SettingText(text, widgets::type::kBodySmall, true);
}

// The TUN editor's restart runs on after the editor closed; its failure is only logged there.
runtime::Task<void> RestartAfterTunSave(std::function<runtime::Task<quarl::Error>()> restart) {
  // The callable is a by-value parameter, so the coroutine frame holds its own copy across the
  // suspension. A reference would dangle once the callback that spawned the task returned.
  quarl::Error err = co_await restart();
  if (err) utils::Logger().E("Failed to apply TUN settings", err.Message());
}

}  // namespace

// The cubit is built from deps_, not from the moved-from parameter. Members are initialised in
// declaration order whatever this list says, so deps_ has to stay declared ahead of cubit_.
AdvancedSettingPage::AdvancedSettingPage(AdvancedPageDeps deps)
    : deps_(std::move(deps)), cubit_(deps_.loop, deps_.ports), share_(*this), realm_(*this) {
  set_transition_type(Gtk::STACK_TRANSITION_TYPE_SLIDE_LEFT_RIGHT);
  // As wide as the page shown: a homogeneous stack asks for its widest page's width, so a page
  // pushed over the list was given the list's width and cut off in a narrow settings pane.
  set_hhomogeneous(false);
  // The list knows nothing of the stack or the other pages; it only calls these three callbacks,
  // which capture this page.
  AdvancedEntries entries;
  entries.proxy_share = [this] { OpenProxyShare(); };
  entries.tun_settings = [this] { OpenTunSettings(); };
  entries.hysteria_realm = [this] { OpenHysteriaRealm(); };
  list_ = Gtk::make_managed<AdvancedSettingView>(cubit_, deps_.l10n, std::move(entries));
  add(*list_, "list");
  show_all();
}

void AdvancedSettingPage::OpenProxyShare() {
  // A second tap while the page is open must not build and push another one.
  if (share_.IsOpen()) return;
  auto* scroll = Gtk::make_managed<Gtk::ScrolledWindow>();
  // With horizontal scrolling off, the window asks for the full width of its content, so this
  // page's own width counts in the stack's request.
  scroll->set_policy(Gtk::POLICY_NEVER, Gtk::POLICY_AUTOMATIC);
  scroll->add(*Gtk::make_managed<ProxyShareSettingView>(
      *deps_.ports.prefs, deps_.l10n, deps_.system_proxy_change, [this] { CloseProxyShare(); }));
  share_.Open(deps_.editor_place, {deps_.l10n.Text(TextId::kShareTitle), "share-back", "proxy-share"},
              *scroll);
}

// Also reached from inside the proxy share view, through the callback given to it in
// OpenProxyShare.
void AdvancedSettingPage::CloseProxyShare() { share_.Close(); }

void AdvancedSettingPage::OpenHysteriaRealm() {
  // The content comes from an optional factory. With no factory, or when it returns null, the tap
  // does nothing and the stack stays on the list.
  if (realm_.IsOpen() || !deps_.hysteria_realm) return;
  Gtk::Widget* content = deps_.hysteria_realm();
  if (content == nullptr) return;
  realm_.Open(deps_.editor_place,
              {deps_.l10n.Text(TextId::kAdvHysteriaRealm), "realm-back", "hysteria-realm"},
              *content);
}

void AdvancedSettingPage::CloseHysteriaRealm() { realm_.Close(); }

void AdvancedSettingPage::OpenTunSettings() {
  if (!deps_.editor_place) return;
  // Copied out of deps_ so that the save callback captures no pointer to this page. Capturing this
  // instead would break the restart when the page is destroyed first. The loop is held by pointer
  // and must outlive the task.
  std::function<runtime::Task<quarl::Error>()> restart = deps_.ports.restart;
  runtime::Loop* loop = &deps_.loop;
  // The restart belongs to nobody: it runs to its end after the editor and the page are gone.
  auto after_save = [restart, loop] {
    if (restart) runtime::Spawn(*loop, RestartAfterTunSave(restart), "tun restart");
  };
  // Unlike the restart, the editor's own task is spawned with a reference from lifetime_, which
  // ties it to this page.
  runtime::Spawn(deps_.loop, lifetime_.Ref(),
                 ShowTunSettings(deps_.editor_place(), *deps_.ports.prefs, after_save),
                 "tun settings");
}

AdvancedSettingView::AdvancedSettingView(AdvancedSettingCubit& cubit,
                                         const l10n::AppLocalizations& l10n,
                                         AdvancedEntries entries)
    : cubit_(cubit), l10n_(l10n), entries_(std::move(entries)) {
  // The stored values go into the fields without being stored again.
  writing_ = true;
  set_policy(Gtk::POLICY_NEVER, Gtk::POLICY_AUTOMATIC);
  box_.set_margin_start(16);
  box_.set_margin_end(16);
  box_.set_margin_top(16);
  box_.set_margin_bottom(16);
  add(box_);
  const AdvancedState& s = cubit_.State();

  Entry("adv-proxy-share", l10n.Text(TextId::kShareTitle), entries_.proxy_share);
  Divider();
  Entry("adv-hysteria-realm", l10n.Text(TextId::kAdvHysteriaRealm), entries_.hysteria_realm);
  Divider();
  Switch(AdvancedSwitch::sniff, "adv-sniff", TextId::kAdvSniff, std::nullopt);
  Divider();
  Switch(AdvancedSwitch::interruptSessionsOnHandlerChange, "adv-interrupt-sessions",
         TextId::kAdvInterrupt, TextId::kAdvInterruptHelp);
  Divider();
  Switch(AdvancedSwitch::changeIpv6ToDomain, "adv-ipv6-to-domain", TextId::kAdvIpv6ToDomain,
         TextId::kAdvIpv6ToDomainHelp);
  Switch(AdvancedSwitch::automaticallyAddFallbackDomain, "adv-fallback-domain",
         TextId::kAdvFallbackDomain, TextId::kAdvFallbackDomainHelp);
  // Field has already connected its change handler when it returns, so the chained SetText fires
  // it. Because writing_ is still true, the stored value is not sent back to the cubit as an edit.
  Field(
      "adv-fallback-timeout", l10n.Text(TextId::kAdvFallbackTimeout),
      l10n.Text(TextId::kAdvFallbackTimeoutHelp), l10n.Text(TextId::kAdvSeconds),
      [this](const std::string& t) { cubit_.EditFallbackTimeout(t); }, true)
      .SetText(s.fallback_timeout);
  Divider();
  Switch(AdvancedSwitch::changeDomainToIpv6, "adv-domain-to-ipv6", TextId::kAdvDomainToIpv6,
         TextId::kAdvDomainToIpv6Help);
  Switch(AdvancedSwitch::changeDomainToIpv4, "adv-domain-to-ipv4", TextId::kAdvDomainToIpv4,
         TextId::kAdvDomainToIpv4Help);
  Divider();
  Entry("adv-tun-settings", l10n.Text(TextId::kAdvTunSettings), entries_.tun_settings);
  Divider();

  // The system-proxy ports.
  box_.pack_start(*Heading(l10n.Text(TextId::kAdvSystemProxyPorts)), Gtk::PACK_SHRINK);
  auto* chips = Gtk::make_managed<Gtk::Box>(Gtk::ORIENTATION_HORIZONTAL, 5);
  // Both chips ignore the flag they are handed: a tap on either one means "choose this mode".
  // Which chip looks selected is settled in OnState, from the one dynamic_ports value.
  random_ = Gtk::make_managed<widgets::ChoiceChip>(
      "adv-random-ports", l10n.Text(TextId::kAdvRandomPorts), s.dynamic_ports,
      [this](bool) { cubit_.ChooseDynamicPorts(true); });
  static_ = Gtk::make_managed<widgets::ChoiceChip>(
      "adv-static-ports", l10n.Text(TextId::kAdvStaticPorts), !s.dynamic_ports,
      [this](bool) { cubit_.ChooseDynamicPorts(false); });
  chips->pack_start(*random_, Gtk::PACK_SHRINK);
  chips->pack_start(*static_, Gtk::PACK_SHRINK);
  box_.pack_start(*chips, Gtk::PACK_SHRINK);
  ports_row_ = Gtk::make_managed<Gtk::Box>(Gtk::ORIENTATION_HORIZONTAL, 8);
  // Captured by value in the rule below, since the fields keep the rule long after this
  // constructor has returned. Every rejected port shows this same message, whatever the reason for
  // the rejection.
  const std::string empty = l10n.Text(TextId::kAdvPortEmpty);
  auto port_rule = [empty](const std::string& t) -> std::optional<std::string> {
    if (ValidateSystemProxyPort(t)) return empty;
    return std::nullopt;
  };
  socks_ = Gtk::make_managed<widgets::TextField>("adv-socks-port", l10n.Text(TextId::kAdvSocks),
                                                 port_rule);
  http_ = Gtk::make_managed<widgets::TextField>("adv-http-port", l10n.Text(TextId::kAdvHttp),
                                                port_rule);
  // Both port fields share one wiring; the member pointer picks the cubit method that receives the
  // text.
  for (auto [field, edit] : {std::pair{socks_, &AdvancedSettingCubit::EditSocksPort},
                             std::pair{http_, &AdvancedSettingCubit::EditHttpPort}}) {
    widgets::AcceptDigitsOnly(field->entry());
    field->SetText(field == socks_ ? s.socks_port : s.http_port);
    // The cubit receives the text before it is validated, so it also sees ports that the rule
    // rejects. Validation here only concerns what the field displays.
    field->entry().signal_changed().connect([this, field, edit] {
      if (writing_) return;
      (cubit_.*edit)(field->Text());
      field->Validate();
    });
    ports_row_->pack_start(*field, Gtk::PACK_EXPAND_WIDGET);
  }
  box_.pack_start(*ports_row_, Gtk::PACK_SHRINK);
  // The order matters. The children are shown first, then the row is exempted from later show_all
  // calls. Without the exemption, the page's own show_all, which runs after OnState has hidden the
  // row, would bring it back in random-port mode.
  ports_row_->show_all();
  ports_row_->set_no_show_all(true);
  Divider();

  Switch(AdvancedSwitch::rejectQuicHysteria, "adv-reject-quic", TextId::kAdvRejectQuic,
         std::nullopt);
  Divider();
  Field(
      "adv-direct-dial-timeout", l10n.Text(TextId::kAdvDirectDialTimeout),
      l10n.Text(TextId::kAdvDirectDialTimeoutHelp), "s",
      [this](const std::string& t) { cubit_.EditDirectDialingTimeout(t); }, true)
      .SetText(s.direct_dialing_timeout);
  Field(
      "adv-global-dial-timeout", l10n.Text(TextId::kAdvGlobalDialTimeout),
      l10n.Text(TextId::kAdvGlobalDialTimeoutHelp), "s",
      [this](const std::string& t) { cubit_.EditGlobalDialTimeout(t); }, true)
      .SetText(s.global_dial_timeout);
  Divider();

  // Policy time-outs: signed numbers, checked as typed.
  box_.pack_start(*Heading(l10n.Text(TextId::kAdvPolicyTimeout)), Gtk::PACK_SHRINK);
  box_.pack_start(*Help(l10n.Text(TextId::kAdvPolicyNote)), Gtk::PACK_SHRINK);
  struct PolicyRow {
    PolicyField field;
    const char* name;
    TextId label, help;
  };
  // The order here is only the order on screen; values are stored by enum value, so rows can be
  // rearranged freely.
  const PolicyRow rows[] = {
      {PolicyField::connectionIdle, "adv-policy-tcp-idle", TextId::kAdvTcpIdle,
       TextId::kAdvTcpIdleHelp},
      {PolicyField::udpIdle, "adv-policy-udp-idle", TextId::kAdvUdpIdle, TextId::kAdvUdpIdleHelp},
      {PolicyField::upLinkOnly, "adv-policy-uplink-only", TextId::kAdvUplinkOnly,
       TextId::kAdvUplinkOnlyHelp},
      {PolicyField::downLinkOnly, "adv-policy-downlink-only", TextId::kAdvDownlinkOnly,
       TextId::kAdvDownlinkOnlyHelp},
  };
  const std::string required = l10n.Text(TextId::kAdvFieldRequired);
  auto policy_rule = [required](const std::string& t) -> std::optional<std::string> {
    if (ValidatePolicyTimeout(t)) return required;
    return std::nullopt;
  };
  for (const PolicyRow& r : rows) {
    // The enum value indexes both policy_ and the state's policy array, so each PolicyField used
    // here must stay within the bounds of both.
    const size_t i = static_cast<size_t>(r.field);
    // The default is appended on a line of its own: a default of 300 would end the help text with
    // "300s".
    const std::string help = l10n.Text(r.help) + "\n" + l10n.Text(TextId::kAdvDefault) +
                             std::to_string(PolicyDefault(r.field)) + "s";
    PolicyField f = r.field;
    widgets::TextField* field = nullptr;
    // The callback finds its field through policy_[i] when it runs, because the field does not
    // exist yet while the lambda is being made. Digit filtering is off, as it would stop a minus
    // sign.
    field = &Field(
        r.name, l10n.Text(r.label), help, "s",
        [this, f, i](const std::string& t) {
          // EditPolicy returns the text to keep. If that differs from what was typed, the field is
          // rewritten under writing_, since SetText fires the change handler again and would
          // re-enter this callback. Validation then runs on the text finally shown.
          const std::string kept = cubit_.EditPolicy(f, t);
          if (kept != t) {
            writing_ = true;
            policy_[i]->SetText(kept);
            writing_ = false;
          }
          policy_[i]->Validate();
        },
        false, policy_rule);
    field->entry().set_placeholder_text(std::to_string(PolicyDefault(r.field)));
    field->entry().set_input_purpose(Gtk::INPUT_PURPOSE_NUMBER);
    // Must be stored before writing_ is cleared; from then on, typing reaches the callback that
    // dereferences it.
    policy_[i] = field;
    field->SetText(s.policy[i]);
  }
  writing_ = false;

  box_.show_all();
  state_conn_ = cubit_.Listen([this](const AdvancedState& st) { OnState(st); });
  // The first sync is done by hand: until now the port row is visible whatever the mode, and this
  // call hides it when ports are random.
  OnState(s);
}

Gtk::Button& AdvancedSettingView::Entry(const std::string& name, const std::string& label,
                                        std::function<void()> on_tap) {
  auto* button = Gtk::make_managed<Gtk::Button>();
  widgets::Name(*button, name);
  button->set_relief(Gtk::RELIEF_NONE);
  auto* row = Gtk::make_managed<Gtk::Box>(Gtk::ORIENTATION_HORIZONTAL, 8);
  auto* text = Gtk::make_managed<Gtk::Label>(label);
  text->set_xalign(0);
  row->pack_start(*text, Gtk::PACK_EXPAND_WIDGET);
  row->pack_end(*Gtk::make_managed<Gtk::Image>("go-next-symbolic", Gtk::ICON_SIZE_BUTTON),
                Gtk::PACK_SHRINK);
  button->add(*row);
  // An empty callback leaves a button that can be clicked but does nothing.
  button->signal_clicked().connect([on_tap = std::move(on_tap)] {
    if (on_tap) on_tap();
  });
  box_.pack_start(*button, Gtk::PACK_SHRINK);
  return *button;
}

widgets::SwitchRow& AdvancedSettingView::Switch(AdvancedSwitch which, const std::string& name,
                                                TextId label, std::optional<TextId> help) {
  auto* row = Gtk::make_managed<widgets::SwitchRow>(
      name, l10n_.Text(label), cubit_.State().switches.Get(which),
      [this, which](bool on) { cubit_.StartToggle(which, on); });
  box_.pack_start(*row, Gtk::PACK_SHRINK);
  if (help) box_.pack_start(*Help(l10n_.Text(*help)), Gtk::PACK_SHRINK);
  // Registered so that OnState can keep the row in step with the cubit; a switch left out would
  // keep its initial position when the state changes elsewhere.
  switches_.emplace_back(which, row);
  return *row;
}

widgets::TextField& AdvancedSettingView::Field(const std::string& name, const std::string& label,
                                               const std::string& help, const std::string& suffix,
                                               std::function<void(const std::string&)> on_edit,
                                               bool digits_only, widgets::Validator validator) {
  auto* field = Gtk::make_managed<widgets::TextField>(name, label, std::move(validator), help);
  if (digits_only) widgets::AcceptDigitsOnly(field->entry());
  auto* row = Gtk::make_managed<Gtk::Box>(Gtk::ORIENTATION_HORIZONTAL, 8);
  row->pack_start(*field, Gtk::PACK_EXPAND_WIDGET);
  auto* unit = Gtk::make_managed<Gtk::Label>(suffix);
  // Anchored to the top with a fixed offset, so the unit keeps its place however tall the field
  // grows.
  unit->set_valign(Gtk::ALIGN_START);
  unit->set_margin_top(24);
  row->pack_start(*unit, Gtk::PACK_SHRINK);
  field->entry().signal_changed().connect([this, field, on_edit = std::move(on_edit)] {
    if (writing_) return;
    on_edit(field->Text());
  });
  box_.pack_start(*row, Gtk::PACK_SHRINK);
  return *field;
}

void AdvancedSettingView::Divider() {
  box_.pack_start(*Gtk::make_managed<Gtk::Separator>(Gtk::ORIENTATION_HORIZONTAL),
                  Gtk::PACK_SHRINK);
}

void AdvancedSettingView::OnState(const AdvancedState& s) {
  for (auto& [which, row] : switches_) {
    // Only a row that disagrees with the state is touched. After a user's tap the row is already
    // on, so a state that is also on changes nothing, while a state still off puts the row back.
    if (row->Active() != s.switches.Get(which)) row->SetActive(s.switches.Get(which));
  }
  random_->SetSelected(s.dynamic_ports);
  static_->SetSelected(!s.dynamic_ports);
  // Visible and dynamic_ports should always be opposites, so equality means the row is wrong. With
  // random ports and the row visible, true equals true and it is hidden; with the row already
  // hidden, nothing happens.
  if (ports_row_->get_visible() == s.dynamic_ports) ports_row_->set_visible(!s.dynamic_ports);
}

}  // namespace corvane::settings
