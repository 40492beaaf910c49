#include "ui/app/server/server_detail/kivo_config_view.h"

#include "ui/widgets/name.h"
#include "ui/widgets/outbound_handler_form/inbound_form.h"
#include "ui/widgets/outbound_handler_form/view/inbound_dialog_view.h"
#include "ui/widgets/outbound_handler_form/view/items_view.h"
#include "ui/widgets/style.h"

#include <google/protobuf/util/message_differencer.h>

#include <utility>

namespace corvane::server_detail {

namespace ib = kivo::inbound;
namespace ohf = outbound_handler_form;
using kivo_bloc::KivoInstalledState;
using kivo_bloc::KivoState;
using l10n::TextId;

namespace {

const char* KindOf(const KivoState& s) {
  if (std::holds_alternative<kivo_bloc::KivoLoadingState>(s)) return "loading";
  if (std::holds_alternative<kivo_bloc::KivoNotInstalledState>(s)) return "not-installed";
  if (std::holds_alternative<kivo_bloc::KivoErrorState>(s)) return "error";
  return "config";
}

const kivo::ServerConfig* ConfigOf(const KivoState& s) {
  const auto* in = std::get_if<KivoInstalledState>(&s);
  return in && in->config ? &*in->config : nullptr;
}

Gtk::Label* Line(Gtk::Box& box, const std::string& text, const char* style) {
  auto* l = Gtk::make_managed<Gtk::Label>(text);
  l->set_xalign(0);
  l->set_ellipsize(Pango::ELLIPSIZE_END);
  if (style) l->get_style_context()->add_class(style);
  box.pack_start(*l, Gtk::PACK_SHRINK);
  return l;
}

// A panel's title with its subtitle under it.
Gtk::Widget* PanelTitle(const std::string& title, const std::string& subtitle) {
  auto* box = Gtk::make_managed<Gtk::Box>(Gtk::ORIENTATION_VERTICAL, 2);
  Line(*box, title, widgets::type::kTitleSmall);
  Line(*box, subtitle, widgets::type::kBodySmall);
  box->show_all();
  return box;
}

// One inbound's card: the five lines of its kind.
class InboundCardView final : public Gtk::Box {
 public:
  InboundCardView(runtime::Loop& loop, const std::string& name,
                  const kivo_config::InboundCardLines& lines, std::function<void()> on_tap,
                  std::vector<widgets::MenuEntry> menu)
      : Gtk::Box(Gtk::ORIENTATION_VERTICAL),
        clickable_(loop, name, card_, std::move(on_tap), std::move(menu)) {
    card_.get_style_context()->add_class("kivo-server-card");
    card_.set_size_request(-1, kivo_config::kInboundCardHeight);
    Line(card_, lines.name, widgets::type::kTitleSmall);
    Line(card_, lines.address, nullptr);
    Line(card_, lines.protocols, nullptr);
    Line(card_, lines.transport, nullptr);
    Line(card_, lines.security, nullptr);
    pack_start(clickable_, Gtk::PACK_EXPAND_WIDGET);
  }

 private:
  Gtk::Box card_{Gtk::ORIENTATION_VERTICAL, 4};
  widgets::Clickable clickable_;
};

// An inbound form drawn by the kit's item view inside an editor.
template <class Form>
struct FormOnScreen {
  std::unique_ptr<Form> form;
  std::unique_ptr<ohf::ItemsView> view;
  Gtk::ScrolledWindow frame;
};

}  // namespace

UnsavedChangesBar::UnsavedChangesBar(kivo_bloc::KivoBloc& bloc, const l10n::AppLocalizations& l10n)
    : actions_(*this, "kivo-config") {
  set_name("kivo-config-unsaved");
  set_transition_type(Gtk::REVEALER_TRANSITION_TYPE_SLIDE_UP);
  set_transition_duration(300);
  set_halign(Gtk::ALIGN_CENTER);
  set_valign(Gtk::ALIGN_END);
  set_margin_bottom(16);
  box_.get_style_context()->add_class("kivo-server-card");
  icon_.set_from_icon_name("dialog-information-symbolic", Gtk::ICON_SIZE_BUTTON);
  text_.set_text(l10n.Text(TextId::kKcUnapplied));
  text_.set_ellipsize(Pango::ELLIPSIZE_END);
  discard_.set_label(l10n.Text(TextId::kKcDiscard));
  discard_.set_relief(Gtk::RELIEF_NONE);
  save_.set_label(l10n.Text(TextId::kSave));
  save_.set_image_from_icon_name("document-save-symbolic");
  save_.set_always_show_image(true);
  save_.get_style_context()->add_class("suggested-action");
  widgets::Name(discard_, "kivo-config-discard");
  widgets::Name(save_, "kivo-config-save");
  actions_.Add("discard", [&bloc] { bloc.DiscardChanges(); });
  actions_.Add("save", [&bloc] { bloc.SaveConfig(); });
  actions_.Bind(discard_, "discard");
  actions_.Bind(save_, "save");
  saving_.set_size_request(24, 24);
  saving_.set_no_show_all(true);
  save_.set_no_show_all(true);
  box_.pack_start(icon_, Gtk::PACK_SHRINK);
  box_.pack_start(text_, Gtk::PACK_EXPAND_WIDGET);
  box_.pack_start(discard_, Gtk::PACK_SHRINK);
  box_.pack_start(save_, Gtk::PACK_SHRINK);
  box_.pack_start(saving_, Gtk::PACK_SHRINK);
  add(box_);
  box_.show_all();
  save_.show();
  Apply(bloc.State());
}

void UnsavedChangesBar::Apply(const KivoState& s) {
  const auto* in = std::get_if<KivoInstalledState>(&s);
  set_reveal_child(in && in->configUnsaved);
  const bool saving = in && in->isSavingConfig;
  save_.set_visible(!saving);
  saving_.set_visible(saving);
  if (saving)
    saving_.start();
  else
    saving_.stop();
}

KivoConfigView::KivoConfigView(KivoConfigDeps deps, widgets::EditorPlace place)
    : Gtk::Box(Gtk::ORIENTATION_VERTICAL),
      deps_(deps),
      place_(place),
      form_ctx_{place.l10n, deps.loop, deps.certificates, nullptr,
                [n = &deps.notices](const std::string& m) { n->snack(m); }, nullptr},
      tabs_("kivo-config-tabs",
            {{"kivo-config-inbound", place.l10n.Text(TextId::kKcInbound), ""},
             {"kivo-config-others", place.l10n.Text(TextId::kKcOthers), ""}},
            0,
            [this](int i) {
              tabs_.SetSelected(i);
              pages_.set_visible_child(i == 0 ? "inbound" : "others");
            }),
      grid_("kivo-inbound-grid", kivo_config::kInboundCardWidth, kivo_config::kInboundCardHeight,
            10, [this](size_t i) { return BuildCard(i); }),
      file_path_("kivo-log-file-path", "File Path", {}, "Where to write logs"),
      log_dir_("kivo-log-dir", "Log File Directory", {},
               "If specified and file_path is not set, logs will be written to the directory. "
               "Log file name will be the current timestamp: 2006-01-02T15:04:05.txt"),
      console_("kivo-log-console-writer", "Console Writer", false,
               [this](bool on) {
                 ChangeLogger([on](kivo::log::LoggerConfig& l) { l.set_console_writer(on); });
               }),
      color_("kivo-log-show-color", "Show Color", false,
             [this](bool on) {
               ChangeLogger([on](kivo::log::LoggerConfig& l) { l.set_show_color(on); });
             }),
      caller_("kivo-log-show-caller", "Show Caller", false,
              [this](bool on) {
                ChangeLogger([on](kivo::log::LoggerConfig& l) { l.set_show_caller(on); });
              }),
      redact_("kivo-log-redact", "Redact", false,
              [this](bool on) {
                ChangeLogger([on](kivo::log::LoggerConfig& l) { l.set_redact(on); });
              }),
      bar_(deps.bloc, place.l10n),
      actions_(*this, "kivo-raw") {
  const l10n::AppLocalizations& l10n = place.l10n;
  loading_.set_halign(Gtk::ALIGN_CENTER);
  loading_.set_valign(Gtk::ALIGN_CENTER);
  loading_.set_size_request(32, 32);
  not_installed_.set_text(l10n.Text(TextId::kKcInstallFirst));
  widgets::Name(not_installed_, "kivo-config-not-installed");
  not_installed_.set_line_wrap(true);
  error_.set_name("kivo-config-error");
  error_.set_line_wrap(true);
  error_.set_selectable(true);
  kinds_.add(loading_, "loading");
  kinds_.add(not_installed_, "not-installed");
  kinds_.add(error_, "error");
  kinds_.add(config_, "config");

  // Inbounds.
  add_.set_label(l10n.add());
  add_.set_image_from_icon_name("list-add-symbolic");
  add_.set_always_show_image(true);
  add_.set_halign(Gtk::ALIGN_START);
  add_.get_style_context()->add_class("kivo-tonal");
  widgets::Name(add_, "kivo-inbound-add");
  add_.signal_clicked().connect([this] { OpenAddMenu(); });
  // Attached to the button's box, not the button: a menu hung from a plain button is left out of
  // the accessibility tree (it is taken for the button's own, which lists no children), so
  // assistive tools could not reach its entries.
  add_menu_ = std::make_unique<widgets::ContextMenu>(inbounds_);
  grid_.SetColumnRule(kivo_config::InboundColumns);
  grid_.set_policy(Gtk::POLICY_NEVER, Gtk::POLICY_AUTOMATIC);
  inbounds_.pack_start(add_, Gtk::PACK_SHRINK);
  inbounds_.pack_start(grid_, Gtk::PACK_EXPAND_WIDGET);

  // Others: the log settings.
  log_panel_.set_label_widget(*PanelTitle(l10n.Text(TextId::kKcLog), "Configure logger settings"));
  widgets::Name(log_panel_, "kivo-log-panel");
  log_.set_border_width(8);
  Line(log_, l10n.Text(TextId::kKcLogLevel), widgets::type::kLabelLarge);
  for (const auto& [level, label] : kivo_config::LogLevels()) {
    const kivo::log::Level chosen = level;
    level_chips_.push_back(std::make_unique<widgets::ChoiceChip>(
        "kivo-log-level-" + label, label, false, [this, chosen](bool selected) {
          if (selected) {
            ChangeLogger([chosen](kivo::log::LoggerConfig& l) { l.set_log_level(chosen); });
          }
          ApplyLogger(deps_.bloc.State());  // the chips show what the state says
        }));
    levels_.Add(*level_chips_.back());
  }
  log_.pack_start(levels_, Gtk::PACK_SHRINK);
  file_path_.entry().set_placeholder_text("/var/log/kivo/kivo.log");
  file_path_.entry().signal_changed().connect([this] {
    const std::string t = file_path_.Text();
    ChangeLogger([t](kivo::log::LoggerConfig& l) { l.set_file_path(t); });
  });
  log_dir_.entry().signal_changed().connect([this] {
    const std::string t = log_dir_.Text();
    ChangeLogger([t](kivo::log::LoggerConfig& l) { l.set_log_file_dir(t); });
  });
  log_.pack_start(file_path_, Gtk::PACK_SHRINK);
  log_.pack_start(log_dir_, Gtk::PACK_SHRINK);
  struct S {
    widgets::SwitchRow* row;
    const char* subtitle;
  };
  for (const S& s : {S{&console_, "Console writer makes logs more human-readable"},
                     S{&color_, "Use color logging"},
                     S{&caller_, "Show caller information (file and line number) in logs"},
                     S{&redact_, "Redact domain and ip address in logs"}}) {
    auto* box = Gtk::make_managed<Gtk::Box>(Gtk::ORIENTATION_VERTICAL, 2);
    box->pack_start(*s.row, Gtk::PACK_SHRINK);
    Line(*box, s.subtitle, widgets::type::kBodySmall)->set_line_wrap(true);
    log_.pack_start(*box, Gtk::PACK_SHRINK);
  }
  log_panel_.add(log_);
  log_panel_.property_expanded().signal_changed().connect([this] {
    if (log_panel_.get_expanded()) {
      // The fields are made afresh from the working copy each time the panel opens.
      file_path_.SetText("");
      log_dir_.SetText("");
      ApplyLogger(deps_.bloc.State());
    }
  });

  // Others: the raw file.
  raw_panel_.set_label_widget(*PanelTitle(l10n.Text(TextId::kKcAdvanced),
                                          "Edit /usr/local/etc/kivo/config.json on the server"));
  widgets::Name(raw_panel_, "kivo-raw-panel");
  raw_.set_border_width(8);
  raw_loading_.set_size_request(32, 32);
  raw_loading_.set_halign(Gtk::ALIGN_CENTER);
  raw_failed_text_.set_name("kivo-raw-load-error");
  raw_failed_text_.get_style_context()->add_class("kivo-text-error");
  raw_failed_text_.set_line_wrap(true);
  raw_failed_text_.set_xalign(0);
  raw_retry_.set_label("Retry");
  raw_retry_.set_halign(Gtk::ALIGN_START);
  widgets::Name(raw_retry_, "kivo-raw-retry");
  actions_.Add("retry", [this] { deps_.raw.Load(); });
  actions_.Bind(raw_retry_, "retry");
  raw_failed_.pack_start(raw_failed_text_, Gtk::PACK_SHRINK);
  raw_failed_.pack_start(raw_retry_, Gtk::PACK_SHRINK);
  raw_error_.set_name("kivo-raw-error");
  raw_error_.get_style_context()->add_class("kivo-text-error");
  raw_error_.set_line_wrap(true);
  raw_error_.set_xalign(0);
  raw_discard_.set_label(l10n.Text(TextId::kKcDiscard));
  raw_discard_.set_relief(Gtk::RELIEF_NONE);
  raw_save_.set_label(l10n.Text(TextId::kSave));
  widgets::Name(raw_discard_, "kivo-raw-discard");
  widgets::Name(raw_save_, "kivo-raw-save");
  actions_.Add("discard", [this] { deps_.raw.Discard(); });
  actions_.Add("save", [this] { deps_.raw.Save(); });
  actions_.Bind(raw_discard_, "discard");
  actions_.Bind(raw_save_, "save");
  raw_saving_.set_size_request(24, 24);
  raw_buttons_.set_halign(Gtk::ALIGN_END);
  raw_buttons_.pack_start(raw_discard_, Gtk::PACK_SHRINK);
  raw_buttons_.pack_start(raw_save_, Gtk::PACK_SHRINK);
  raw_buttons_.pack_start(raw_saving_, Gtk::PACK_SHRINK);
  raw_.pack_start(raw_loading_, Gtk::PACK_SHRINK);
  raw_.pack_start(raw_failed_, Gtk::PACK_SHRINK);
  raw_.pack_start(editor_box_, Gtk::PACK_SHRINK);
  raw_.pack_start(raw_error_, Gtk::PACK_SHRINK);
  raw_.pack_start(raw_buttons_, Gtk::PACK_SHRINK);
  raw_panel_.add(raw_);
  raw_panel_.property_expanded().signal_changed().connect(
      [this] { deps_.raw.SetExpanded(raw_panel_.get_expanded()); });

  others_.set_border_width(4);
  others_.pack_start(log_panel_, Gtk::PACK_SHRINK);
  others_.pack_start(raw_panel_, Gtk::PACK_SHRINK);
  others_scroll_.set_policy(Gtk::POLICY_NEVER, Gtk::POLICY_AUTOMATIC);
  others_scroll_.add(others_);

  pages_.add(inbounds_, "inbound");
  pages_.add(others_scroll_, "others");
  tabs_.set_halign(Gtk::ALIGN_START);
  config_.pack_start(tabs_, Gtk::PACK_SHRINK);
  config_.pack_start(pages_, Gtk::PACK_EXPAND_WIDGET);
  pack_start(kinds_, Gtk::PACK_EXPAND_WIDGET);

  for (Gtk::Widget* w : std::initializer_list<Gtk::Widget*>{
           &raw_loading_, &raw_failed_, &editor_box_, &raw_error_, &raw_buttons_, &raw_saving_}) {
    w->set_no_show_all(true);
  }
  show_all();
  raw_discard_.show();
  raw_save_.show();
  bloc_conn_ = deps_.bloc.Listen([this](const KivoState& s) {
    Apply(s);
    bar_.Apply(s);
  });
  raw_conn_ = deps_.raw.Listen([this](const kivo_config::RawConfigState& s) { ApplyRaw(s); });
  Apply(deps_.bloc.State());
  ApplyRaw(deps_.raw.State());
}

KivoConfigView::~KivoConfigView() {
  editor_snacks_.Mount(nullptr);
  editor_view_.reset();
  editor_.reset();
}

void KivoConfigView::Apply(const KivoState& s) {
  const std::string kind = KindOf(s);
  if (kind != shown_kind_) {
    shown_kind_ = kind;
    kinds_.set_visible_child(kind);
    if (kind == "loading")
      loading_.start();
    else
      loading_.stop();
  }
  if (const auto* e = std::get_if<kivo_bloc::KivoErrorState>(&s)) error_.set_text(e->message);
  const kivo::ServerConfig* config = ConfigOf(s);
  const bool same = (config == nullptr) == !shown_config_.has_value() &&
                    (!config || google::protobuf::util::MessageDifferencer::Equals(
                                    *config, *shown_config_));
  if (!same) {
    shown_config_ = config ? std::optional<kivo::ServerConfig>(*config) : std::nullopt;
    grid_.SetCount(config ? config->inbounds_size() + config->multi_inbounds_size() : 0);
  }
  pages_.set_sensitive(config != nullptr);
  ApplyLogger(s);
}

void KivoConfigView::ApplyLogger(const KivoState& s) {
  applying_ = true;
  const kivo::log::LoggerConfig shown = kivo_config::ShownLogger(s);
  const auto levels = kivo_config::LogLevels();
  for (size_t i = 0; i < levels.size(); ++i) {
    level_chips_[i]->SetSelected(levels[i].first == shown.log_level());
  }
  const kivo::ServerConfig* config = ConfigOf(s);
  if (config && config->has_log()) {
    // Only when they differ, so that typing keeps the cursor where it is.
    if (file_path_.Text() != shown.file_path()) file_path_.SetText(shown.file_path());
    if (log_dir_.Text() != shown.log_file_dir()) log_dir_.SetText(shown.log_file_dir());
  }
  console_.SetActive(shown.console_writer());
  color_.SetActive(shown.show_color());
  caller_.SetActive(shown.show_caller());
  redact_.SetActive(shown.redact());
  applying_ = false;
}

void KivoConfigView::ChangeLogger(const std::function<void(kivo::log::LoggerConfig&)>& change) {
  if (applying_) return;
  if (auto next = kivo_config::ChangedLogger(deps_.bloc.State(), change)) {
    deps_.bloc.SetLoggerConfig(std::move(*next));
  }
}

void KivoConfigView::ApplyRaw(const kivo_config::RawConfigState& s) {
  raw_loading_.set_visible(s.expanded && s.loading);
  if (s.loading)
    raw_loading_.start();
  else
    raw_loading_.stop();
  const bool failed = s.error && !s.loaded && !s.loading;
  raw_failed_.set_visible(failed);
  raw_failed_.show_all_children();
  raw_failed_text_.set_text(s.error.value_or(""));
  const bool editing = s.edited.has_value() && !s.loading;
  editor_box_.set_visible(editing);
  raw_buttons_.set_visible(editing);
  raw_error_.set_visible(editing && s.error && s.loaded);
  raw_error_.set_text(s.error.value_or(""));
  actions_.SetEnabled("discard", s.dirty() && !s.saving);
  actions_.SetEnabled("save", s.dirty() && !s.saving);
  raw_save_.set_visible(!s.saving);
  raw_saving_.set_visible(s.saving);
  if (s.saving)
    raw_saving_.start();
  else
    raw_saving_.stop();
  if (editing && s.generation != editor_generation_) {
    editor_generation_ = s.generation;
    // Not inside the editor's own change report, which may be what led here.
    Glib::signal_idle().connect_once(sigc::mem_fun(*this, &KivoConfigView::MakeEditor));
  }
}

void KivoConfigView::MakeEditor() {
  const kivo_config::RawConfigState& s = deps_.raw.State();
  if (!s.edited) return;
  if (editor_view_) editor_box_.remove(*editor_view_);
  editor_snacks_.Mount(nullptr);
  editor_view_.reset();
  editor_.reset();
  auto doc = kivo_config::jsonStringToMap(*s.edited);
  if (!doc) {
    // A file that is no JSON object cannot be shown as a tree; its error stands in its place.
    raw_error_.set_text(doc.error().Message());
    raw_error_.show();
    return;
  }
  editor_ = std::make_unique<spectre_json::JsonEditorCubit>(
      deps_.loop, deps_.clipboard, std::make_shared<json::Value>(std::move(*doc)), "config.json",
      spectre_json::ViewType::dual, json_tree::ExpansionMode::none,
      [this](json::Root root) {
        if (root) deps_.raw.Edited(*root);
      },
      [this](const std::string& m, json_tree::SnackTone tone) { editor_snacks_.Show(m, tone); });
  editor_view_ = std::make_unique<spectre_json::JsonEditorView>(*editor_, deps_.loop, editor_snacks_);
  editor_view_->set_size_request(-1, 360);
  editor_box_.pack_start(*editor_view_, Gtk::PACK_SHRINK);
  editor_view_->show_all();
}

void KivoConfigView::OpenAddMenu() {
  const l10n::AppLocalizations& l10n = place_.l10n;
  widgets::PressPoint at;
  at.window = add_.get_window();
  // Under the button (its allocation is in the coordinates of the window it draws on).
  const Gtk::Allocation box = add_.get_allocation();
  at.x = box.get_x();
  at.y = box.get_y() + box.get_height();
  auto add = [this](bool multi) {
    runtime::Spawn(deps_.loop, lifetime_.Ref(), AddInbound(multi), "add inbound");
  };
  add_menu_->Open(at, {{"kivo-add-multi-inbound", l10n.Text(TextId::kKcAddMultiInbound),
                        [add] { add(true); }, false},
                       {"kivo-add-normal-inbound", l10n.Text(TextId::kKcAddNormalInbound),
                        [add] { add(false); }, false}});
}

std::unique_ptr<Gtk::Widget> KivoConfigView::BuildCard(size_t index) {
  if (!shown_config_) return nullptr;
  const kivo::ServerConfig& c = *shown_config_;
  const size_t singles = c.inbounds_size();
  if (index >= singles + c.multi_inbounds_size()) return nullptr;
  const bool multi = index >= singles;
  const size_t at = multi ? index - singles : index;
  const l10n::AppLocalizations& l10n = place_.l10n;
  const std::string name =
      (multi ? "kivo-multi-inbound-" : "kivo-inbound-") + std::to_string(at);
  std::variant<ib::ProxyInboundConfig, ib::MultiProxyInboundConfig> inbound;
  kivo_config::InboundCardLines lines;
  if (multi) {
    inbound = c.multi_inbounds(at);
    lines = kivo_config::CardLines(c.multi_inbounds(at));
  } else {
    inbound = c.inbounds(at);
    lines = kivo_config::CardLines(c.inbounds(at));
  }
  auto tap = [this, multi, at] {
    runtime::Spawn(deps_.loop, lifetime_.Ref(), EditInbound(multi, at), "edit inbound");
  };
  auto to_nodes = [this, inbound] { deps_.bloc.AddToNodes(inbound); };
  // A removal draws the grid again, which destroys this card and its menu: not inside the menu
  // item's own signal.
  auto remove = [this, multi, tag = lines.name] {
    Glib::signal_idle().connect_once(sigc::track_obj(
        [this, multi, tag] {
          if (multi)
            deps_.bloc.RemoveMultiInbound(tag);
          else
            deps_.bloc.RemoveInbound(tag);
        },
        *this));
  };
  auto card = std::make_unique<InboundCardView>(
      deps_.loop, name, lines, tap,
      std::vector<widgets::MenuEntry>{
          {name + "-add-to-nodes", l10n.Text(TextId::kKcAddToNodes), to_nodes, false},
          {name + "-delete", l10n.Text(TextId::kDelete), remove, true}});
  card->show_all();
  return card;
}

namespace {

// The tags of the server's inbounds of one kind, but for the one at `except` (the edited one).
template <class Inbounds>
std::vector<std::string> TagsOf(const Inbounds& inbounds, std::optional<size_t> except) {
  std::vector<std::string> tags;
  for (int i = 0; i < inbounds.size(); ++i) {
    if (except && static_cast<size_t>(i) == *except) continue;
    tags.push_back(inbounds.Get(i).tag());
  }
  return tags;
}

}  // namespace

runtime::Task<void> KivoConfigView::AddInbound(bool multi) {
  const kivo::ServerConfig* config = ConfigOf(deps_.bloc.State());
  if (!config) co_return;
  if (!multi) {
    std::optional<ib::ProxyInboundConfig> added = co_await ohf::ShowInboundDialog(
        place_, std::nullopt, TagsOf(config->inbounds(), std::nullopt), form_ctx_.api);
    if (added) deps_.bloc.AddInbound(std::move(*added));
    co_return;
  }
  std::optional<ib::MultiProxyInboundConfig> added = co_await ohf::ShowMultiInboundDialog(
      place_, std::nullopt, TagsOf(config->multi_inbounds(), std::nullopt), form_ctx_.api);
  if (added) deps_.bloc.AddMultiInbound(std::move(*added));
}

runtime::Task<void> KivoConfigView::EditInbound(bool multi, size_t index) {
  const kivo::ServerConfig* config = ConfigOf(deps_.bloc.State());
  if (!config) co_return;
  if (index >= static_cast<size_t>(multi ? config->multi_inbounds_size() : config->inbounds_size()))
    co_return;
  if (!multi) {
    std::optional<ib::ProxyInboundConfig> edited = co_await ohf::ShowInboundDialog(
        place_, config->inbounds(index), TagsOf(config->inbounds(), index), form_ctx_.api);
    if (edited) deps_.bloc.EditInbound(index, std::move(*edited));
    co_return;
  }
  std::optional<ib::MultiProxyInboundConfig> edited = co_await ohf::ShowMultiInboundDialog(
      place_, config->multi_inbounds(index), TagsOf(config->multi_inbounds(), index),
      form_ctx_.api);
  if (edited) deps_.bloc.EditMultiInbound(index, std::move(*edited));
}

}  // namespace corvane::server_detail
