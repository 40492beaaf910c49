#include "ui/app/server/server_detail/server_detail_view.h"

#include "ui/common/form_integer.h"
#include "ui/common/layout.h"
#include "ui/common/validators.h"
#include "ui/runtime/completion.h"
#include "ui/widgets/form_fields.h"
#include "ui/widgets/name.h"
#include "ui/widgets/style.h"
#include "ui/widgets/window_width.h"

#include <utility>

namespace corvane::server_detail {

using l10n::TextId;

namespace {

const char* ColourClass(GaugeColour c) {
  switch (c) {
    case GaugeColour::green:
      return "kivo-gauge-green";
    case GaugeColour::orange:
      return "kivo-gauge-orange";
    case GaugeColour::red:
      return "kivo-gauge-red";
  }
  return "";
}

void SetGauge(Gtk::Label& label, Gtk::LevelBar& bar, const std::string& caption, const Gauge& g) {
  label.set_text(caption + " " + g.text);
  bar.set_value(std::clamp(g.fraction, 0.0, 1.0));
  auto ctx = label.get_style_context();
  for (const char* c : {"kivo-gauge-green", "kivo-gauge-orange", "kivo-gauge-red"}) {
    ctx->remove_class(c);
  }
  ctx->add_class(ColourClass(g.colour));
}

// A message over the window: text, and one "Close" button.
runtime::Task<void> Tell(runtime::Loop& loop, Gtk::Window& parent,
                         const l10n::AppLocalizations& l10n, std::string text, std::string name) {
  Gtk::MessageDialog dialog(parent, text, false, Gtk::MESSAGE_OTHER, Gtk::BUTTONS_NONE, true);
  widgets::Name(dialog, name);
  Gtk::Button* close = dialog.add_button(l10n.Text(TextId::kDetailClose), Gtk::RESPONSE_CLOSE);
  widgets::Name(*close, name + "-close");
  runtime::Completion<bool> done(loop);
  dialog.signal_response().connect([done](int) mutable {
    if (!done.IsCompleted()) done.Complete(true);
  });
  dialog.show_all();
  co_await done.Wait();
}

}  // namespace

ServerDetailView::ServerDetailView(ServerDetailDeps deps, widgets::EditorPlace place,
                                   database::SshServer row)
    : Gtk::Box(Gtk::ORIENTATION_VERTICAL, 10),
      deps_(std::move(deps)),
      place_(place),
      row_(row),
      kivo_(deps_.loop, deps_.gateway, row_, deps_.notices, deps_.dialogs, deps_.nodes),
      raw_config_(deps_.loop, deps_.gateway, row_, kivo_, deps_.notices),
      status_(deps_.loop, deps_.gateway, row_),
      buttons_(deps_.loop, deps_.gateway, row_),
      all_in_one_(deps_.gateway, deps_.random),
      basic_(deps_.gateway, deps_.random, deps_.storage),
      masquerade_(deps_.gateway, deps_.random),
      segments_("server-detail-segments",
                {{"server-detail-overview", place.l10n.Text(TextId::kDetailOverview), ""},
                 {"server-detail-kivo", place.l10n.Text(TextId::kDetailKivoConfig), ""}},
                0,
                [this](int i) {
                  segments_.SetSelected(i);
                  tabs_.set_visible_child(i == 0 ? "overview" : "kivo");
                }) {
  const l10n::AppLocalizations& l10n = place.l10n;
  set_border_width(16);
  back_.set_image_from_icon_name("go-previous-symbolic");
  widgets::Name(back_, "server-detail-back");
  back_.signal_clicked().connect([this] {
    if (deps_.on_back) deps_.on_back();
  });
  head_.pack_start(back_, Gtk::PACK_SHRINK);
  segments_.set_hexpand(true);
  head_.pack_start(segments_, Gtk::PACK_EXPAND_WIDGET);
  pack_start(head_, Gtk::PACK_SHRINK);

  // The server card.
  card_.get_style_context()->add_class("kivo-server-card");
  card_.set_size_request(290, 174);
  name_.set_text(row_.name);
  name_.set_xalign(0);
  name_.get_style_context()->add_class(widgets::type::kTitleSmall);
  address_.set_text(row_.address);
  address_.set_xalign(0);
  address_.get_style_context()->add_class("kivo-server-card-address");
  auto* names = Gtk::make_managed<Gtk::Box>(Gtk::ORIENTATION_VERTICAL, 2);
  names->pack_start(name_, Gtk::PACK_SHRINK);
  names->pack_start(address_, Gtk::PACK_SHRINK);
  card_head_.pack_start(*names, Gtk::PACK_EXPAND_WIDGET);
  power_.set_image_from_icon_name("system-shutdown-symbolic");
  reboot_.set_image_from_icon_name("view-refresh-symbolic");
  widgets::Name(power_, "server-power");
  widgets::Name(reboot_, "server-reboot");
  power_.signal_clicked().connect([this] { buttons_.Power(); });
  reboot_.signal_clicked().connect([this] { buttons_.Reboot(); });
  for (Gtk::Spinner* s : {&power_spin_, &reboot_spin_}) s->set_size_request(32, 32);
  card_head_.pack_start(power_, Gtk::PACK_SHRINK);
  card_head_.pack_start(power_spin_, Gtk::PACK_SHRINK);
  card_head_.pack_start(reboot_, Gtk::PACK_SHRINK);
  card_head_.pack_start(reboot_spin_, Gtk::PACK_SHRINK);
  card_.pack_start(card_head_, Gtk::PACK_SHRINK);
  connecting_.set_text(l10n.Text(TextId::kDetailConnecting));
  connecting_.set_size_request(-1, 52);
  failed_.set_label(l10n.Text(TextId::kDetailFailedToConnect));
  failed_.get_style_context()->add_class("kivo-text-error");
  failed_.set_relief(Gtk::RELIEF_NONE);
  widgets::Name(failed_, "server-status-error");
  failed_.signal_clicked().connect([this] {
    if (status_.State().error) {
      runtime::Spawn(deps_.loop, lifetime_.Ref(),
                     Tell(deps_.loop, place_.window, place_.l10n, *status_.State().error,
                          "server-status-error-dialog"),
                     "status error");
    }
  });
  retry_.set_label(l10n.Text(TextId::kDetailRetry));
  retry_.set_relief(Gtk::RELIEF_NONE);
  widgets::Name(retry_, "server-status-retry");
  retry_.signal_clicked().connect([this] { status_.Retry(); });
  error_box_.pack_start(failed_, Gtk::PACK_SHRINK);
  error_box_.pack_start(retry_, Gtk::PACK_SHRINK);
  struct G {
    Gtk::Label* label;
    Gtk::LevelBar* bar;
    const char* name;
  };
  for (const G& g : {G{&cpu_, &cpu_bar_, "server-cpu"}, G{&memory_, &memory_bar_, "server-memory"},
                     G{&storage_, &storage_bar_, "server-storage"}}) {
    auto* col = Gtk::make_managed<Gtk::Box>(Gtk::ORIENTATION_VERTICAL, 2);
    widgets::Name(*g.label, g.name);
    g.bar->set_size_request(56, -1);
    col->pack_start(*g.label, Gtk::PACK_SHRINK);
    col->pack_start(*g.bar, Gtk::PACK_SHRINK);
    gauges_.pack_start(*col, Gtk::PACK_SHRINK);
  }
  widgets::Name(traffic_, "server-traffic");
  traffic_.set_xalign(1);
  gauges_.pack_end(traffic_, Gtk::PACK_SHRINK);
  status_stack_.add(connecting_, "connecting");
  status_stack_.add(error_box_, "error");
  status_stack_.add(gauges_, "gauges");
  status_stack_.add(*Gtk::make_managed<Gtk::Box>(), "empty");
  card_.pack_start(status_stack_, Gtk::PACK_EXPAND_WIDGET);

  // The service card.
  service_.get_style_context()->add_class("kivo-server-card");
  service_.set_size_request(290, 174);
  service_title_.set_text(l10n.Text(TextId::kKivoCore));
  service_title_.set_xalign(0);
  service_title_.get_style_context()->add_class(widgets::type::kTitleSmall);
  version_.set_xalign(0);
  version_.set_name("kivo-version");
  auto* titles = Gtk::make_managed<Gtk::Box>(Gtk::ORIENTATION_VERTICAL, 2);
  titles->pack_start(service_title_, Gtk::PACK_SHRINK);
  titles->pack_start(version_, Gtk::PACK_SHRINK);
  service_head_.pack_start(*titles, Gtk::PACK_EXPAND_WIDGET);
  actions_.set_image_from_icon_name("view-more-symbolic");
  widgets::Name(actions_, "kivo-actions");
  actions_.signal_clicked().connect([this] { OpenActions(); });
  service_head_.pack_start(actions_, Gtk::PACK_SHRINK);
  service_.pack_start(service_head_, Gtk::PACK_SHRINK);
  service_.pack_start(service_spin_, Gtk::PACK_SHRINK);
  service_text_.set_name("kivo-status-text");
  service_text_.set_line_wrap(true);
  service_text_.set_lines(3);
  service_text_.set_ellipsize(Pango::ELLIPSIZE_END);
  uptime_.set_name("kivo-uptime");
  service_memory_.set_name("kivo-memory");
  for (Gtk::Label* l : {&service_text_, &uptime_, &service_memory_}) {
    service_.pack_start(*l, Gtk::PACK_SHRINK);
  }
  // Attached to the button's row, not the button: a menu hung from a plain button is left out of
  // the accessibility tree, so assistive tools could not reach its entries.
  actions_menu_ = std::make_unique<widgets::ContextMenu>(service_head_);

  top_.set_halign(Gtk::ALIGN_CENTER);
  top_.set_valign(Gtk::ALIGN_START);
  top_.set_selection_mode(Gtk::SELECTION_NONE);
  top_.set_homogeneous(true);
  top_.set_column_spacing(10);
  top_.set_row_spacing(10);
  top_.set_max_children_per_line(2);
  top_.set_min_children_per_line(2);
  top_.add(card_);
  top_.add(service_);
  for (Gtk::Widget* cell : top_.get_children()) cell->set_can_focus(false);
  // The arrangement follows the width once laid out, never from inside the allocation.
  overview_.signal_size_allocate().connect([this](Gtk::Allocation&) {
    if (!fit_top_.Connected()) {
      fit_top_ = Glib::signal_idle().connect([this] {
        FitTop();
        return false;
      });
    }
  });
  top_scroll_.set_policy(Gtk::POLICY_AUTOMATIC, Gtk::POLICY_NEVER);
  top_scroll_.set_propagate_natural_height(true);
  top_view_.set_shadow_type(Gtk::SHADOW_NONE);
  top_view_.add(top_);
  top_scroll_.add(top_view_);
  overview_.pack_start(top_scroll_, Gtk::PACK_SHRINK);

  // Quick deploy.
  deploy_title_.set_text(l10n.Text(TextId::kQuickDeploy));
  deploy_title_.get_style_context()->add_class(widgets::type::kTitleMedium);
  deploy_head_.pack_start(deploy_title_, Gtk::PACK_SHRINK);
  deploy_head_.pack_start(deploy_spin_, Gtk::PACK_SHRINK);
  overview_.pack_start(deploy_head_, Gtk::PACK_SHRINK);
  kinds_.set_selection_mode(Gtk::SELECTION_NONE);
  kinds_.set_column_spacing(10);
  kinds_.set_row_spacing(10);
  kinds_.set_max_children_per_line(5);
  deploy::QuickDeployOption* options[3] = {&all_in_one_, &basic_, &masquerade_};
  const char* names3[3] = {"deploy-all-in-one", "deploy-two-cores", "deploy-reality-xhttp"};
  const TextId subtitles[3] = {TextId::kDeployAioSubtitle, TextId::kDeployTwoSubtitle,
                               TextId::kDeployRealitySubtitle};
  for (int i = 0; i < 3; ++i) {
    auto* face = Gtk::make_managed<Gtk::Box>(Gtk::ORIENTATION_VERTICAL, 4);
    auto* title = Gtk::make_managed<Gtk::Label>(options[i]->title());
    title->get_style_context()->add_class(widgets::type::kTitleSmall);
    title->set_xalign(0);
    auto* subtitle = Gtk::make_managed<Gtk::Label>(l10n.Text(subtitles[i]));
    subtitle->get_style_context()->add_class(widgets::type::kBodySmall);
    subtitle->set_xalign(0);
    subtitle->set_line_wrap(true);
    subtitle->set_lines(3);
    subtitle->set_ellipsize(Pango::ELLIPSIZE_END);
    subtitle->set_max_width_chars(18);
    face->pack_start(*title, Gtk::PACK_SHRINK);
    face->pack_start(*subtitle, Gtk::PACK_SHRINK);
    kind_buttons_[i].add(*face);
    kind_buttons_[i].set_size_request(150, 120);
    widgets::Name(kind_buttons_[i], names3[i]);
    deploy::QuickDeployOption* kind = options[i];
    kind_buttons_[i].signal_clicked().connect(
        [this, kind] { runtime::Spawn(deps_.loop, lifetime_.Ref(), Deploy(kind), "deploy"); });
    kinds_.add(kind_buttons_[i]);
  }
  overview_.pack_start(kinds_, Gtk::PACK_SHRINK);
  overview_scroll_.add(overview_);
  overview_scroll_.set_policy(Gtk::POLICY_NEVER, Gtk::POLICY_AUTOMATIC);
  tabs_.set_name("server-detail-tabs");
  tabs_.add(overview_scroll_, "overview");
  kivo_tab_ = std::make_unique<KivoConfigView>(
      KivoConfigDeps{deps_.loop, kivo_, raw_config_, deps_.notices,
                     deps_.clipboard ? *deps_.clipboard : no_clipboard_, deps_.certificates},
      place_);
  tabs_.add(*kivo_tab_, "kivo");
  // The unsaved-changes bar lies over the bottom of the whole detail, whichever tab shows.
  tabs_overlay_.add(tabs_);
  tabs_overlay_.add_overlay(kivo_tab_->unsaved_bar());
  pack_start(tabs_overlay_, Gtk::PACK_EXPAND_WIDGET);

  status_conn_ = status_.Listen([this](const ServerStatusState& s) { ApplyStatus(s); });
  buttons_conn_ = buttons_.Listen([this](const ActionButtonsState& s) { ApplyButtons(s); });
  kivo_conn_ = kivo_.Listen([this](const kivo_bloc::KivoState& s) { ApplyKivo(s); });
  deployer_conn_ = deps_.deployer.AddListener([this] {
    deploy_spin_.set_visible(deps_.deployer.Deploying(row_.id));
    if (deps_.deployer.Deploying(row_.id))
      deploy_spin_.start();
    else
      deploy_spin_.stop();
  });
  // What the state shows or hides stays as the state says when a parent shows everything.
  for (Gtk::Widget* w : std::initializer_list<Gtk::Widget*>{
           &power_, &reboot_, &power_spin_, &reboot_spin_, &version_, &service_spin_,
           &service_text_, &uptime_, &service_memory_, &deploy_spin_}) {
    w->set_no_show_all(true);
  }
  show_all();
  // The configuration tab showed itself as it was made, before the overview did: the stack would
  // otherwise open on it.
  tabs_.set_visible_child("overview");
  ApplyStatus(status_.State());
  ApplyButtons(buttons_.State());
  ApplyKivo(kivo_.State());
  deploy_spin_.set_visible(deps_.deployer.Deploying(row_.id));
  kivo_.Initial();
}

ServerDetailView::~ServerDetailView() {
  raw_config_.Close();
  status_.Close();
  kivo_.Close();
}

void ServerDetailView::ApplyStatus(const ServerStatusState& s) {
  if (s.connecting) {
    status_stack_.set_visible_child("connecting");
  } else if (s.error) {
    status_stack_.set_visible_child("error");
  } else if (!s.sampled) {
    status_stack_.set_visible_child("connecting");
  } else if (!s.gauges) {
    status_stack_.set_visible_child("empty");
  } else {
    const l10n::AppLocalizations& l10n = place_.l10n;
    SetGauge(cpu_, cpu_bar_, "CPU", s.gauges->cpu);
    SetGauge(memory_, memory_bar_, l10n.Text(TextId::kKivoMemory), s.gauges->memory);
    SetGauge(storage_, storage_bar_, l10n.Text(TextId::kDetailStorage), s.gauges->storage);
    traffic_.set_text("↑ " + s.gauges->up + "\n↓ " + s.gauges->down);
    status_stack_.set_visible_child("gauges");
  }
}

void ServerDetailView::ApplyButtons(const ActionButtonsState& s) {
  power_.set_visible(!s.shutdownRunning);
  power_spin_.set_visible(s.shutdownRunning);
  reboot_.set_visible(!s.rebootRunning);
  reboot_spin_.set_visible(s.rebootRunning);
  if (s.shutdownRunning)
    power_spin_.start();
  else
    power_spin_.stop();
  if (s.rebootRunning)
    reboot_spin_.start();
  else
    reboot_spin_.stop();
}

void ServerDetailView::ApplyKivo(const kivo_bloc::KivoState& s) {
  kivo_bloc::ServiceCard card = kivo_bloc::ServiceCardFor(s, place_.l10n);
  version_.set_visible(card.version.has_value());
  version_.set_text(card.version.value_or(""));
  const bool spin = card.body == kivo_bloc::ServiceBody::loading ||
                    card.body == kivo_bloc::ServiceBody::operating;
  service_spin_.set_visible(spin);
  if (spin)
    service_spin_.start();
  else
    service_spin_.stop();
  const bool running = card.body == kivo_bloc::ServiceBody::running;
  service_text_.set_visible(!running && !card.text.empty());
  service_text_.set_text(card.body == kivo_bloc::ServiceBody::failed ? "Error\n" + card.text
                                                                     : card.text);
  uptime_.set_visible(running);
  service_memory_.set_visible(running);
  uptime_.set_text(place_.l10n.Text(TextId::kKivoUptime) + "  " + card.uptime);
  service_memory_.set_text(place_.l10n.Text(TextId::kKivoMemory) + "  " + card.memory);
  actions_.set_sensitive(card.actionsEnabled);
  if (warning_.ShouldWarn(s)) {
    runtime::Spawn(deps_.loop, lifetime_.Ref(), WarnOldVersion(), "version");
  }
}

void ServerDetailView::FitTop() {
  // A narrow window keeps the two cards in one row and scrolls it sideways; from the wide
  // arrangement on, a content area too narrow for both (a window a little over 600 wide with its
  // rail) puts the service card under the server card rather than clipping it.
  const std::optional<int> width = widgets::WindowContentWidth(*this);
  if (!width) return;
  const bool compact = common::isCompact(*width);
  const unsigned per_line = compact ? 2 : 1;
  if (top_.get_min_children_per_line() == per_line) return;
  top_.set_min_children_per_line(per_line);
  // The wrapping cards stand in the overview itself: a scrolled window asks for its child's height
  // at the child's least width, which for cards that may wrap is two rows at any width.
  if (compact) {
    overview_.remove(top_);
    top_view_.add(top_);
    top_scroll_.show();
  } else {
    top_view_.remove();
    top_scroll_.hide();
    overview_.pack_start(top_, Gtk::PACK_SHRINK);
    overview_.reorder_child(top_, 0);
  }
}

void ServerDetailView::OpenActions() {
  using kivo_bloc::KivoOperation;
  const l10n::AppLocalizations& l10n = place_.l10n;
  auto entry = [this, &l10n](const char* name, TextId label, KivoOperation op, bool divider) {
    return widgets::MenuEntry{name, l10n.Text(label), [this, op] { kivo_.Operate(op); }, divider};
  };
  widgets::PressPoint at;
  at.window = actions_.get_window();
  // Under the button (its allocation is in the coordinates of the window it draws on).
  const Gtk::Allocation box = actions_.get_allocation();
  at.x = box.get_x();
  at.y = box.get_y() + box.get_height();
  actions_menu_->Open(
      at, {entry("kivo-restart", TextId::kKivoRestart, KivoOperation::restart, false),
           entry("kivo-stop", TextId::kKivoStop, KivoOperation::stop, false),
           entry("kivo-start", TextId::kKivoStart, KivoOperation::start, false),
           entry("kivo-update", TextId::kKivoUpdate, KivoOperation::update, false),
           entry("kivo-uninstall", TextId::kKivoUninstall, KivoOperation::uninstall, true)});
}

runtime::Task<void> ServerDetailView::WarnOldVersion() {
  const l10n::AppLocalizations& l10n = place_.l10n;
  Gtk::MessageDialog dialog(place_.window, l10n.Text(TextId::kDetailVersionTooLow), false,
                            Gtk::MESSAGE_WARNING, Gtk::BUTTONS_NONE, true);
  widgets::Name(dialog, "kivo-version-dialog");
  Gtk::Button* close = dialog.add_button(l10n.Text(TextId::kDetailClose), Gtk::RESPONSE_CLOSE);
  Gtk::Button* update = dialog.add_button(l10n.Text(TextId::kKivoUpdate), Gtk::RESPONSE_OK);
  widgets::Name(*close, "kivo-version-close");
  widgets::Name(*update, "kivo-version-update");
  runtime::Completion<int> answer(deps_.loop);
  dialog.signal_response().connect([answer](int r) mutable {
    if (!answer.IsCompleted()) answer.Complete(r);
  });
  dialog.show_all();
  const int r = co_await answer.Wait();
  if (r == Gtk::RESPONSE_OK) kivo_.Operate(kivo_bloc::KivoOperation::update);
}

runtime::Task<void> ServerDetailView::Deploy(deploy::QuickDeployOption* kind) {
  const l10n::AppLocalizations& l10n = place_.l10n;
  Gtk::Box form(Gtk::ORIENTATION_VERTICAL, 8);
  form.set_size_request(350, -1);
  Gtk::Label title(kind->title());
  title.get_style_context()->add_class(widgets::type::kTitleMedium);
  title.set_xalign(0);
  form.pack_start(title, Gtk::PACK_SHRINK);
  std::vector<std::unique_ptr<Gtk::Label>> notes;
  auto note = [&](const std::string& text, const char* style) {
    notes.push_back(std::make_unique<Gtk::Label>(text));
    Gtk::Label& l = *notes.back();
    l.set_xalign(0);
    l.set_line_wrap(true);
    l.set_max_width_chars(50);
    if (style) l.get_style_context()->add_class(style);
    form.pack_start(l, Gtk::PACK_SHRINK);
  };
  auto* aio_kind = dynamic_cast<deploy::AllInOneQuickDeploy*>(kind);
  auto* basic_kind = dynamic_cast<deploy::BasicQuickDeploy*>(kind);
  note(l10n.Text(aio_kind     ? TextId::kDeployAioDescription
                 : basic_kind ? TextId::kDeployTwoDescription
                              : TextId::kDeployRealityDescription),
       nullptr);
  if (basic_kind) {
    note(l10n.Text(TextId::kDeployTwoVmess) + "\n" + l10n.Text(TextId::kDeployTwoShadowsocks) +
             "\n" + l10n.Text(TextId::kDeployTwoHysteria) + "\n" +
             l10n.Text(TextId::kDeployTwoVless),
         nullptr);
  } else if (!aio_kind) {
    note(l10n.Text(TextId::kDeployRealityNodesIntro) +
             "\n• Reality/XHTTP/VLESS packet-up\n• Reality/XHTTP/VLESS stream-one"
             "\n• Reality/XHTTP/VLESS stream-up\n" +
             l10n.Text(TextId::kDeployRealityCdnIntro) +
             "\n• TLS/XHTTP/VMess(CDN) packet-up\n• TLS/XHTTP/VMess(CDN) stream-one"
             "\n• TLS/XHTTP/VMess(CDN) stream-up\n" +
             l10n.Text(TextId::kDeployRealitySplitLine),
         nullptr);
  }
  auto port_rule = [&l10n](const std::string& t) -> std::optional<std::string> {
    if (t.empty()) return l10n.Text(TextId::kDeployEmpty);
    if (!common::ParseFormIntegerIn(t, 1, 65535)) return l10n.Text(TextId::kHfInvalidPort);
    return std::nullopt;
  };
  auto domain_rule = [&l10n](const std::string& t) -> std::optional<std::string> {
    if (!t.empty() && !common::isDomain(t)) return l10n.Text(TextId::kServerInvalidAddress);
    return std::nullopt;
  };
  widgets::FieldGroup fields;
  std::vector<std::unique_ptr<widgets::TextField>> owned;
  auto field = [&](const char* name, TextId label, widgets::Validator rule,
                   const std::string& text) -> widgets::TextField& {
    owned.push_back(std::make_unique<widgets::TextField>(name, l10n.Text(label), rule));
    owned.back()->SetText(text);
    fields.Add(*owned.back());
    form.pack_start(*owned.back(), Gtk::PACK_SHRINK);
    return *owned.back();
  };
  widgets::TextField* port = nullptr;
  widgets::TextField* cdn = nullptr;
  widgets::TextField* reality = nullptr;
  widgets::TextField* site = nullptr;
  widgets::TextField* xport = nullptr;
  auto* aio = dynamic_cast<deploy::AllInOneQuickDeploy*>(kind);
  auto* basic = dynamic_cast<deploy::BasicQuickDeploy*>(kind);
  auto* masq = dynamic_cast<deploy::MasqueradeQuickDeploy*>(kind);
  if (aio) {
    port = &field("deploy-port", TextId::kServerPort, port_rule, "443");
    cdn = &field("deploy-cdn-domain", TextId::kDeployCdnDomain, domain_rule, "");
    note(l10n.Text(TextId::kDeployAioCdnNote), widgets::type::kBodySmall);
    reality = &field("deploy-reality-domain", TextId::kDeployRealityDomain, domain_rule, "");
    note(l10n.Text(TextId::kDeployAioRealityNote), widgets::type::kBodySmall);
  } else if (basic) {
    port = &field("deploy-port", TextId::kServerPort, port_rule, std::to_string(basic->tlsPort));
  } else if (masq) {
    site = &field(
        "deploy-target-site", TextId::kDeployTargetSite,
        [&l10n](const std::string& t) -> std::optional<std::string> {
          if (t.empty()) return l10n.Text(TextId::kDeployTargetSiteRequired);
          if (!common::isDomain(t)) return l10n.Text(TextId::kServerInvalidAddress);
          return std::nullopt;
        },
        "");
    xport = &field(
        "deploy-xhttp-port", TextId::kDeployXhttpPort,
        [&l10n](const std::string& t) -> std::optional<std::string> {
          if (t.empty()) return l10n.Text(TextId::kDeployRequired);
          if (!common::ParseFormInteger(t)) return l10n.Text(TextId::kHfInvalidPort);
          return std::nullopt;
        },
        "80");
    cdn = &field("deploy-cdn-domain", TextId::kDeployCdnDomain, domain_rule, "");
    note(l10n.Text(TextId::kDeployRealityCdnNote), widgets::type::kBodySmall);
  }
  widgets::SwitchRow firewall("deploy-disable-firewall", l10n.Text(TextId::kDeployDisableFirewall),
                              kind->disableOSFirewall(),
                              [kind](bool on) { kind->setDisableOSFirewall(on); });
  form.pack_start(firewall, Gtk::PACK_SHRINK);
  note(l10n.Text(TextId::kDeployFirewallHelp), widgets::type::kBodySmall);
  form.show_all();
  auto save = [&](widgets::AdaptiveContext<bool>& ctx) {
    if (!fields.ValidateAll()) return;
    if (aio) {
      aio->port = static_cast<int>(*common::ParseFormIntegerIn(port->Text(), 1, 65535));
      aio->cdnDomain = cdn->Text();
      aio->realityDomain = reality->Text();
    } else if (basic) {
      basic->tlsPort = static_cast<int>(*common::ParseFormIntegerIn(port->Text(), 1, 65535));
    } else if (masq) {
      masq->targetSite = site->Text();
      masq->cdnXhttpPort = static_cast<int>(*common::ParseFormInteger(xport->Text()));
      masq->cdnDomain = cdn->Text();
    }
    ctx.Close(true);
  };
  widgets::AdaptiveOptions options;
  options.save_text = l10n.Text(TextId::kDeployAction);
  std::optional<bool> go =
      co_await widgets::showMyAdaptiveDialog<bool>(place_, form, save, options);
  if (!go) co_return;
  auto result = co_await deps_.deployer.deploy(row_, *kind);
  if (!result) {
    co_await Tell(deps_.loop, place_.window, l10n,
                  l10n.Text(TextId::kDeployFailed) + ": " + result.error().Message(),
                  "deploy-failed-dialog");
    co_return;
  }
  deps_.nodes.AddHandlers(result->handlers, "default");
  if (kind->installsKivo()) kivo_.ReloadConfig();
  std::vector<std::string> failed =
      deploy::SideTaskFailures(*result, deps_.notices.rootLocalizations());
  std::string text = kind->title() + " on Server-" + row_.name + " succeeded";
  if (!failed.empty()) {
    text = "Deploy nodes successfully, but these tasks failed: ";
    for (const auto& f : failed) text += "\n" + f;
  }
  co_await Tell(deps_.loop, place_.window, l10n, text, "deploy-result-dialog");
}

}  // namespace corvane::server_detail
