#include "ui/app/routing/selector_widget/selector_widget_view.h"

#include "ui/app/dialogs/dialogs_view.h"
#include "ui/widgets/form_fields.h"
#include "ui/widgets/handler_picker/view/check_menu_view.h"
#include "ui/widgets/max_width.h"
#include "ui/widgets/name.h"
#include "ui/widgets/style.h"

#include <google/protobuf/util/message_differencer.h>

#include <algorithm>

namespace corvane::selector_widget {

using l10n::TextId;
using proxy_selector::ProxySelectorMode;
using Single = proxy_selector::ProxySelectorManualNodeSelectionMode;
using runtime::Task;

namespace {

// show_all through a widget that the state alone shows and hides (show_all stops at those).
void ShowAllOf(Gtk::Widget& w) {
  const bool kept = w.get_no_show_all();
  const bool visible = w.get_visible();
  w.set_no_show_all(false);
  w.show_all();
  w.set_no_show_all(kept);
  w.set_visible(visible);
}

void SectionLabel(Gtk::Label& label, const std::string& text) {
  label.set_text(text);
  label.set_halign(Gtk::ALIGN_START);
  label.get_style_context()->add_class(widgets::type::kLabelMedium);
  label.get_style_context()->add_class("kivo-variant");
}

// Chips over a set of values, the state's one selected; a tap on another asks for it.
template <class V>
void ChoiceRow(widgets::ChipWrap& wrap, std::vector<std::unique_ptr<widgets::ChoiceChip>>& chips,
               const std::vector<std::pair<V, std::string>>& values, V selected,
               const std::string& name, std::function<void(V)> choose) {
  if (chips.size() != values.size()) {
    for (auto& c : chips) wrap.remove(*c->get_parent());
    chips.clear();
    for (size_t i = 0; i < values.size(); ++i) {
      const V v = values[i].first;
      auto chip = std::make_unique<widgets::ChoiceChip>(
          name + "-" + std::to_string(static_cast<int>(v)), values[i].second, v == selected,
          [choose, v](bool on) {
            if (on) choose(v);
          });
      wrap.Add(*chip);
      chips.push_back(std::move(chip));
    }
    ShowAllOf(wrap);
  }
  for (size_t i = 0; i < values.size(); ++i) chips[i]->SetSelected(values[i].first == selected);
}

bool KeepsSeveral(SelectorConfig::SelectingStrategy s) {
  return s == SelectorConfig::ALL || s == SelectorConfig::ALL_OK || s == SelectorConfig::TOP_PING ||
         s == SelectorConfig::TOP_THROUGHPUT;
}

// The landing nodes: one chip per position, then the picker that appends.
void BuildChain(widgets::ChipWrap& wrap, std::vector<std::unique_ptr<Gtk::Widget>>& widgets,
                const std::vector<int64_t>& ids, const SelectorWidgetDeps& d,
                const std::string& name, std::function<void(std::vector<int64_t>)> changed) {
  for (auto& w : widgets) wrap.remove(*w->get_parent());
  widgets.clear();
  for (size_t i = 0; i < ids.size(); ++i) {
    handler_picker::LandHandlerChip::Callbacks cb;
    cb.remove = [ids, i, changed] {
      std::vector<int64_t> next = ids;
      next.erase(next.begin() + static_cast<std::ptrdiff_t>(i));
      changed(next);
    };
    cb.change = [ids, i, changed](int64_t id) {
      std::vector<int64_t> next = ids;
      next[i] = id;
      changed(next);
    };
    auto chip = std::make_unique<handler_picker::LandHandlerChip>(
        d.loop, d.handlers, ids[i], d.groups(), d.flags, d.l10n, cb,
        name + "-land-" + std::to_string(i));
    wrap.Add(*chip);
    widgets.push_back(std::move(chip));
  }
  auto picker = std::make_unique<handler_picker::HandlerPicker>(
      d.loop, d.handlers, d.groups, d.flags, d.l10n,
      [ids, changed](const database::OutboundHandler& node) {
        std::vector<int64_t> next = ids;
        next.push_back(node.id);
        changed(next);
      },
      name + "-land-add");
  wrap.Add(*picker);
  widgets.push_back(std::move(picker));
  wrap.show_all();
}

}  // namespace

// --- Test parameters ---

Task<std::optional<SelectorConfig>> showSelectorTestFieldsForm(widgets::EditorPlace place,
                                                               SelectorConfig config) {
  const l10n::AppLocalizations& l = place.l10n;
  selector::ApplyTestDefaults(config);
  const selector::TestFields fields = selector::TestFieldsOf(config);
  auto rule = [&l](const std::string& text) -> std::optional<std::string> {
    auto id = selector::ValidateUint32(text);
    if (!id) return std::nullopt;
    return l.Text(*id);
  };
  // At most 380 wide, the explanations wrapping inside it. The dialog's frame scrolls the form
  // when the window is low; a scrolled window of its own here took the form's height at one line
  // per explanation, and hid the second line of a long one.
  Gtk::Box form(Gtk::ORIENTATION_VERTICAL, 10);
  widgets::MaxWidth narrow(380);
  narrow.add(form);
  widgets::TextField size("selector-speed-test-size",
                          l.Text(TextId::kSpeedTestSize) + " (" + l.Text(TextId::kUnitByte) + ")",
                          rule, l.Text(TextId::kSpeedTestSizeHelp));
  widgets::TextField speed(
      "selector-speed-test-interval",
      l.Text(TextId::kSpeedTestInterval) + " (" + l.Text(TextId::kUnitMin) + ")", rule,
      l.Text(TextId::kSpeedTestIntervalHelp));
  widgets::TextField ping("selector-ping-test-interval",
                          l.Text(TextId::kPingTestInterval) + " (" + l.Text(TextId::kUnitMin) + ")",
                          rule, l.Text(TextId::kPingTestIntervalHelp));
  widgets::TextField unusable(
      "selector-unusable-test-interval",
      l.Text(TextId::kUnusableTestInterval) + " (" + l.Text(TextId::kUnitMin) + ")", rule,
      l.Text(TextId::kUnusableTestIntervalHelp));
  size.SetText(fields.speedTestSize);
  speed.SetText(fields.speedTestInterval);
  ping.SetText(fields.pingTestInterval);
  unusable.SetText(fields.unusableTestInterval);
  for (widgets::TextField* f : {&size, &speed, &ping, &unusable}) form.pack_start(*f, false, false);
  narrow.show_all();
  widgets::FieldGroup group;
  for (widgets::TextField* f : {&size, &speed, &ping, &unusable}) group.Add(*f);
  std::function<void(widgets::AdaptiveContext<SelectorConfig>&)> save =
      [&](widgets::AdaptiveContext<SelectorConfig>& ctx) {
        if (!group.ValidateAll()) return;
        auto out = selector::ApplyTestFields(
            config, {size.Text(), speed.Text(), ping.Text(), unusable.Text()});
        if (auto* c = std::get_if<SelectorConfig>(&out)) ctx.Close(*c);
      };
  widgets::AdaptiveOptions options;
  options.title = l.Text(TextId::kEdit) + " " + config.tag();
  options.save_text = "OK";
  co_return co_await widgets::showMyAdaptiveDialog<SelectorConfig>(place, narrow, save, options);
}

// --- Nodes in use ---

SelectorBeingUsedView::SelectorBeingUsedView(selector::SelectorBeingUsedCubit& cubit,
                                             const l10n::AppLocalizations& l10n,
                                             const std::string& name)
    : Gtk::Box(Gtk::ORIENTATION_HORIZONTAL), cubit_(cubit), l10n_(l10n) {
  widgets::Name(chip_, name);
  chip_.get_style_context()->add_class("kivo-chip");
  text_.set_ellipsize(Pango::ELLIPSIZE_END);
  text_.set_max_width_chars(24);
  text_.get_style_context()->add_class(widgets::type::kBodySmall);
  chip_.add(text_);
  chip_.set_no_show_all(true);
  text_.show();
  pack_start(chip_, false, false);
  chip_.signal_clicked().connect([this] { OpenDialog(); });
  conn_ = cubit_.Listen([this](const selector::SelectorBeingUsedState& s) { OnState(s); });
  OnState(cubit_.State());
}

void SelectorBeingUsedView::OnState(const selector::SelectorBeingUsedState& s) {
  if (s.tags.empty()) {
    chip_.hide();
    return;
  }
  const std::string text = selector::BeingUsedSummary(s, l10n_);
  if (text_.get_text() != text) text_.set_text(text);
  std::string tip;
  for (const auto& line : s.lines()) tip += (tip.empty() ? "" : "\n") + line;
  chip_.set_tooltip_text(tip);
  chip_.show();
}

void SelectorBeingUsedView::OpenDialog() {
  auto* top = dynamic_cast<Gtk::Window*>(get_toplevel());
  dialog_ = std::make_unique<Gtk::Dialog>(l10n_.Text(TextId::kHandlersInUse), true);
  if (top != nullptr) dialog_->set_transient_for(*top);
  widgets::Name(*dialog_, "handlers-in-use");
  auto* scroll = Gtk::make_managed<Gtk::ScrolledWindow>();
  scroll->set_policy(Gtk::POLICY_NEVER, Gtk::POLICY_AUTOMATIC);
  scroll->set_min_content_height(120);
  auto* rows = Gtk::make_managed<Gtk::Box>(Gtk::ORIENTATION_VERTICAL, 4);
  rows->set_name("handlers-in-use-list");
  for (const auto& line : cubit_.State().lines()) {
    auto* l = Gtk::make_managed<Gtk::Label>(line);
    l->set_halign(Gtk::ALIGN_START);
    rows->pack_start(*l, false, false);
  }
  scroll->add(*rows);
  dialog_->get_content_area()->pack_start(*scroll, true, true);
  Gtk::Button* close = dialog_->add_button(l10n_.Text(TextId::kClose), Gtk::RESPONSE_CLOSE);
  widgets::Name(*close, "handlers-in-use-close");
  dialog_->signal_response().connect([this](int) { dialog_->hide(); });
  dialog_->show_all();
}

// --- The editor ---

SelectorConfigView::SelectorConfigView(selector::SelectorCubit& cubit, const SelectorWidgetDeps& d,
                                       const std::string& name)
    : Gtk::Box(Gtk::ORIENTATION_VERTICAL, 5), cubit_(cubit), d_(d), name_(name) {
  const auto& l = d_.l10n;
  SectionLabel(range_label_, l.Text(TextId::kSelectorRange));
  SectionLabel(strategy_label_, l.Text(TextId::kSelectStrategy));
  SectionLabel(balance_label_, l.Text(TextId::kBalanceStrategy));
  SectionLabel(chain_label_, l.Text(TextId::kNodeChain));
  chain_label_.set_tooltip_text(l.Text(TextId::kNodeChainTooltip));
  for (Gtk::Widget* w : std::initializer_list<Gtk::Widget*>{
           &range_label_, &range_, &filter_, &strategy_label_, &strategies_, &balance_label_,
           &balances_, &chain_label_, &chain_}) {
    pack_start(*w, false, false);
  }
  for (Gtk::Widget* w :
       std::initializer_list<Gtk::Widget*>{&filter_, &balance_label_, &balances_}) {
    w->set_no_show_all(true);
  }
  conn_ = cubit_.Listen([this](const SelectorConfig& s) { OnState(s); });
  OnState(cubit_.State());
  show_all();
}

void SelectorConfigView::OnState(const SelectorConfig& s) {
  const auto& l = d_.l10n;
  const bool all = s.filter().all();
  ChoiceRow<int>(
      range_, range_chips_,
      {{1, l.Text(TextId::kSelectorAllNodes)}, {0, l.Text(TextId::kSelectorPartialNodes)}},
      all ? 1 : 0, name_ + "-range", [this](int v) { cubit_.setAllNodes(v == 1); });
  if (!shown_ ||
      !google::protobuf::util::MessageDifferencer::Equals(shown_->filter(), s.filter()) ||
      shown_->filter().all() != all) {
    RebuildFilter(s);
  }
  filter_.set_visible(!all);
  std::vector<std::pair<SelectorConfig::SelectingStrategy, std::string>> strategies;
  for (auto v : {SelectorConfig::ALL, SelectorConfig::ALL_OK, SelectorConfig::LEAST_PING,
                 SelectorConfig::MOST_THROUGHPUT, SelectorConfig::TOP_PING,
                 SelectorConfig::TOP_THROUGHPUT}) {
    strategies.push_back({v, proxy_selector::toLocalString(v, l)});
  }
  ChoiceRow<SelectorConfig::SelectingStrategy>(
      strategies_, strategy_chips_, strategies, s.strategy(), name_ + "-strategy",
      [this](SelectorConfig::SelectingStrategy v) { cubit_.setStrategy(v); });
  ChoiceRow<SelectorConfig::BalanceStrategy>(
      balances_, balance_chips_,
      {{SelectorConfig::RANDOM, proxy_selector::toLocalString(SelectorConfig::RANDOM, l)},
       {SelectorConfig::MEMORY, proxy_selector::toLocalString(SelectorConfig::MEMORY, l)}},
      s.balance_strategy(), name_ + "-balance",
      [this](SelectorConfig::BalanceStrategy v) { cubit_.setBalanceStrategy(v); });
  const bool several = KeepsSeveral(s.strategy());
  balance_label_.set_visible(several);
  balances_.set_visible(several);
  const std::vector<int64_t> ids(s.land_handlers().begin(), s.land_handlers().end());
  if (!shown_ ||
      std::vector<int64_t>(shown_->land_handlers().begin(), shown_->land_handlers().end()) != ids ||
      chain_widgets_.empty()) {
    RebuildChain(s);
  }
  shown_ = s;
}

Task<void> SelectorConfigView::AskString(widgets::EditorPlace place, std::string title,
                                         std::function<void(std::string)> done) {
  std::optional<std::string> text = co_await widgets::showStringForm(place, title);
  if (text && !text->empty()) done(*text);
}

void SelectorConfigView::RebuildFilter(const SelectorConfig& s) {
  const auto& l = d_.l10n;
  for (auto& w : filter_widgets_) filter_.remove(*w->get_parent());
  filter_widgets_.clear();
  menus_.clear();
  group_models_.clear();
  const auto& f = s.filter();
  auto chip = [&](const std::string& key, const std::string& label, bool active) {
    auto button = std::make_unique<Gtk::MenuButton>();
    widgets::Name(*button, name_ + "-filter-" + key);
    button->set_label((active ? "✓ " : "") + label);
    button->get_style_context()->add_class("kivo-chip");
    auto menu = std::make_unique<Gtk::Menu>();
    button->set_popup(*menu);
    Gtk::Menu* m = menu.get();
    menus_.push_back(std::move(menu));
    filter_.Add(*button);
    filter_widgets_.push_back(std::move(button));
    return m;
  };
  // Nodes: one submenu per group, its single nodes ticked when the filter names them.
  Gtk::Menu* nodes = chip("node", l.Text(TextId::kFilterNode), f.handler_ids_size() > 0);
  const std::vector<int64_t> ids(f.handler_ids().begin(), f.handler_ids().end());
  size_t group_index = 0;
  for (const auto& g : d_.groups()) {
    auto model = std::make_unique<handler_picker::GroupHandlersModel>(d_.loop, d_.handlers, g);
    auto* item = Gtk::make_managed<Gtk::MenuItem>(handler_picker::GroupLabel(g));
    item->set_name(name_ + "-node-group-" + std::to_string(group_index++));
    auto sub = std::make_unique<Gtk::Menu>();
    Gtk::Menu* submenu = sub.get();
    handler_picker::GroupHandlersModel* m = model.get();
    auto fill = [this, submenu, m, item, ids] {
      for (Gtk::Widget* child : submenu->get_children()) submenu->remove(*child);
      bool any = false;
      for (const auto& node : handler_picker::SingleNodes(m->handlers())) {
        const bool ticked = std::find(ids.begin(), ids.end(), node.id) != ids.end();
        any = any || ticked;
        auto* entry = Gtk::make_managed<handler_picker::CheckEntry>(
            ticked, [this, id = node.id](bool on) { cubit_.setHandlerSelected(id, on); },
            node.name());
        widgets::Name(*entry, name_ + "-node-" + std::to_string(node.id));
        widgets::Name(entry->box(), name_ + "-node-" + std::to_string(node.id) + "-check");
        submenu->append(*entry);
      }
      item->set_label((any ? "✓ " : "") + handler_picker::GroupLabel(m->group()));
      submenu->show_all();
    };
    fill();
    model->changed.connect(fill);
    item->set_submenu(*sub);
    nodes->append(*item);
    menus_.push_back(std::move(sub));
    group_models_.push_back(std::move(model));
  }
  nodes->show_all();
  // Groups: the stored node groups and the subscriptions.
  Gtk::Menu* groups =
      chip("group", l.Text(TextId::kFilterGroup), f.group_tags_size() > 0 || f.sub_ids_size() > 0);
  for (const auto& g : d_.groups()) {
    if (std::holds_alternative<outbound_repo::AllGroup>(g)) continue;
    const std::string key = handler_picker::GroupKey(g);
    const auto* sub = std::get_if<outbound_repo::MySubscription>(&g);
    const bool ticked =
        sub ? std::find(f.sub_ids().begin(), f.sub_ids().end(), sub->id) != f.sub_ids().end()
            : std::find(f.group_tags().begin(), f.group_tags().end(), key) != f.group_tags().end();
    auto* entry = Gtk::make_managed<handler_picker::CheckEntry>(
        ticked,
        [this, key, id = sub ? sub->id : int64_t{0}, is_sub = sub != nullptr](bool on) {
          if (is_sub) {
            cubit_.setSubscriptionSelected(id, on);
          } else {
            cubit_.setGroupSelected(key, on);
          }
        },
        handler_picker::GroupLabel(g));
    widgets::Name(*entry, name_ + "-group-" + key);
    widgets::Name(entry->box(), name_ + "-group-" + key + "-check");
    groups->append(*entry);
  }
  groups->show_all();
  // Others: prefixes and parts of the name.
  Gtk::Menu* others =
      chip("others", l.Text(TextId::kFilterOthers),
           f.prefixes_size() > 0 || f.sub_strings_size() > 0 || f.country_codes_size() > 0);
  struct List {
    const char* key;
    TextId title;
    std::vector<std::string> values;
    void (selector::SelectorCubit::*set)(std::string, bool);
  };
  const std::vector<List> lists = {
      {"prefix",
       TextId::kFilterPrefix,
       {f.prefixes().begin(), f.prefixes().end()},
       &selector::SelectorCubit::setPrefix},
      {"sub-string",
       TextId::kFilterSubString,
       {f.sub_strings().begin(), f.sub_strings().end()},
       &selector::SelectorCubit::setSubString},
  };
  for (const auto& list : lists) {
    auto* item =
        Gtk::make_managed<Gtk::MenuItem>((list.values.empty() ? "" : "✓ ") + l.Text(list.title));
    widgets::Name(*item, name_ + "-" + list.key);
    auto sub = std::make_unique<Gtk::Menu>();
    for (const auto& v : list.values) {
      auto* e = Gtk::make_managed<Gtk::MenuItem>(v + "  🗑");
      widgets::Name(*e, name_ + "-" + list.key + "-remove-" + v);
      e->signal_activate().connect([this, v, set = list.set] { (cubit_.*set)(v, false); });
      sub->append(*e);
    }
    sub->append(*Gtk::make_managed<Gtk::SeparatorMenuItem>());
    auto* add = Gtk::make_managed<Gtk::MenuItem>("+ " + l.Text(TextId::kAdd));
    widgets::Name(*add, name_ + "-" + list.key + "-add");
    add->signal_activate().connect([this, set = list.set] {
      auto done = [this, set](std::string text) { (cubit_.*set)(std::move(text), true); };
      runtime::Spawn(d_.loop, lifetime_.Ref(), AskString(d_.place(), d_.l10n.add(), done));
    });
    sub->append(*add);
    sub->show_all();
    item->set_submenu(*sub);
    menus_.push_back(std::move(sub));
    others->append(*item);
  }
  auto* area = Gtk::make_managed<handler_picker::CountryCodeSubmenu>(
      d_.loop, d_.handlers,
      std::vector<std::string>(f.country_codes().begin(), f.country_codes().end()),
      [this](const std::string& code, bool on) { cubit_.setCountryCode(code, on); }, d_.flags,
      d_.l10n, name_ + "-area");
  others->append(*area);
  others->show_all();
  ShowAllOf(filter_);
}

void SelectorConfigView::RebuildChain(const SelectorConfig& s) {
  const std::vector<int64_t> ids(s.land_handlers().begin(), s.land_handlers().end());
  BuildChain(chain_, chain_widgets_, ids, d_, name_,
             [this](std::vector<int64_t> next) { cubit_.setLandHandlers(std::move(next)); });
}

// --- The built-in proxy selector ---

DefaultProxySelectorControl::DefaultProxySelectorControl(proxy_selector::ProxySelectorBloc& bloc,
                                                         const SelectorWidgetDeps& d, bool panel)
    : Gtk::Box(Gtk::ORIENTATION_VERTICAL, 5),
      bloc_(bloc),
      d_(d),
      in_use_(d.loop, d.outbounds, std::string(proxy_selector::kProxySelectorTag), d.core, true),
      in_use_view_(in_use_, d.l10n, "proxy-selector-in-use") {
  const auto& l = d_.l10n;
  if (panel) get_style_context()->add_class("kivo-home-card");
  title_.set_markup("<b>" + Glib::Markup::escape_text(l.Text(TextId::kProxySelectorName)) + "</b>");
  header_.pack_start(title_, false, false);
  if (panel) header_.pack_start(in_use_view_, false, false);
  widgets::Name(menu_button_, "proxy-selector-menu");
  menu_button_.set_image_from_icon_name("view-more-symbolic");
  menu_button_.set_relief(Gtk::RELIEF_NONE);
  edit_.set_label("Edit");
  widgets::Name(edit_, "proxy-selector-edit");
  edit_.signal_activate().connect([this] {
    if (!bloc_.State().autoNodeSetting) return;
    runtime::Spawn(d_.loop, lifetime_.Ref(),
                   Edit(d_.place(), *bloc_.State().autoNodeSetting, &bloc_));
  });
  menu_.append(edit_);
  menu_.show_all();
  menu_button_.set_popup(menu_);
  header_.pack_end(menu_button_, false, false);
  if (panel) pack_start(header_, false, false);
  SectionLabel(mode_label_, l.Text(TextId::kNodeSelection));
  SectionLabel(manual_label_, l.Text(TextId::kManualMode));
  SectionLabel(balance_label_, l.Text(TextId::kBalanceStrategy));
  SectionLabel(chain_label_, l.Text(TextId::kNodeChain));
  chain_label_.set_tooltip_text(l.Text(TextId::kNodeChainTooltip));
  pack_start(mode_label_, false, false);
  pack_start(modes_, false, false);
  manual_.pack_start(manual_label_, false, false);
  manual_.pack_start(manual_modes_, false, false);
  manual_.pack_start(balance_label_, false, false);
  manual_.pack_start(balances_, false, false);
  manual_.pack_start(chain_label_, false, false);
  manual_.pack_start(chain_, false, false);
  pack_start(manual_, false, false);
  pack_start(auto_, false, false);
  show_all();
  // Shown and hidden by the state alone: a parent's show_all must not bring them back.
  for (Gtk::Widget* w :
       std::initializer_list<Gtk::Widget*>{&manual_, &auto_, &balance_label_, &balances_}) {
    w->set_no_show_all(true);
  }
  conn_ = bloc_.Listen([this](const proxy_selector::ProxySelectorState& s) { OnState(s); });
  OnState(bloc_.State());
}

Task<void> DefaultProxySelectorControl::Edit(widgets::EditorPlace place, SelectorConfig config,
                                             proxy_selector::ProxySelectorBloc* bloc) {
  std::optional<SelectorConfig> edited =
      co_await showSelectorTestFieldsForm(place, std::move(config));
  if (edited) bloc->Add(proxy_selector::TestParametersChangeEvent{*edited});
}

void DefaultProxySelectorControl::OnState(const proxy_selector::ProxySelectorState& s) {
  const auto& l = d_.l10n;
  // Three rows of chips kept in `chips_`: modes (2), manual modes (2), balances (2).
  if (chips_.empty()) {
    auto add = [&](widgets::ChipWrap& wrap, const std::string& name, const std::string& label,
                   std::function<void()> on) {
      auto chip = std::make_unique<widgets::ChoiceChip>(name, label, false, [on](bool) { on(); });
      wrap.Add(*chip);
      chips_.push_back(std::move(chip));
    };
    auto* b = &bloc_;
    add(modes_, "proxy-selector-auto", l.Text(TextId::kSelectionAuto),
        [b] { b->Add(proxy_selector::ProxySelectorModeChangeEvent{ProxySelectorMode::auto_}); });
    add(modes_, "proxy-selector-manual", l.Text(TextId::kSelectionManual),
        [b] { b->Add(proxy_selector::ProxySelectorModeChangeEvent{ProxySelectorMode::manual}); });
    add(manual_modes_, "proxy-selector-single", l.Text(TextId::kSingleNode),
        [b] { b->Add(proxy_selector::ManualSelectionModeChangeEvent{Single::single}); });
    add(manual_modes_, "proxy-selector-multiple", l.Text(TextId::kMultipleNodes),
        [b] { b->Add(proxy_selector::ManualSelectionModeChangeEvent{Single::multiple}); });
    add(balances_, "proxy-selector-random",
        proxy_selector::toLocalString(SelectorConfig::RANDOM, l), [b] {
          b->Add(proxy_selector::ManualNodeBalanceStrategyChangeEvent{SelectorConfig::RANDOM});
        });
    add(balances_, "proxy-selector-memory",
        proxy_selector::toLocalString(SelectorConfig::MEMORY, l), [b] {
          b->Add(proxy_selector::ManualNodeBalanceStrategyChangeEvent{SelectorConfig::MEMORY});
        });
    ShowAllOf(modes_);
    ShowAllOf(manual_modes_);
    ShowAllOf(balances_);
  }
  const bool manual = s.outboundMode == ProxySelectorMode::manual;
  const bool multiple = s.manualNodeSetting.nodeMode == Single::multiple;
  chips_[0]->SetSelected(!manual);
  chips_[1]->SetSelected(manual);
  chips_[2]->SetSelected(!multiple);
  chips_[3]->SetSelected(multiple);
  chips_[4]->SetSelected(s.manualNodeSetting.balanceStrategy == SelectorConfig::RANDOM);
  chips_[5]->SetSelected(s.manualNodeSetting.balanceStrategy == SelectorConfig::MEMORY);
  manual_.set_visible(manual);
  balance_label_.set_visible(multiple);
  balances_.set_visible(multiple);
  if (!shown_ || shown_->manualNodeSetting.landHandlers != s.manualNodeSetting.landHandlers ||
      chain_widgets_.empty()) {
    auto* b = &bloc_;
    BuildChain(chain_, chain_widgets_, s.manualNodeSetting.landHandlers, d_, "proxy-selector",
               [b](std::vector<int64_t> next) {
                 b->Add(proxy_selector::ManualModeLandHandlersChangeEvent{std::move(next)});
               });
  }
  // The automatic mode edits the stored row through its own editing holder, whose every new
  // configuration the bloc hears of.
  const bool editor = !manual && s.autoNodeSetting.has_value();
  if (editor && !auto_cubit_) {
    auto_cubit_ = std::make_unique<selector::SelectorCubit>(d_.loop, *s.autoNodeSetting, d_.db,
                                                            d_.outbounds, d_.core, d_.notices);
    auto* b = &bloc_;
    auto_conn_ = auto_cubit_->Listen(
        [b](const SelectorConfig& c) { b->Add(proxy_selector::AutoNodeSettingChangedEvent{c}); });
    auto_view_ =
        std::make_unique<SelectorConfigView>(*auto_cubit_, d_, "proxy-selector-auto-editor");
    auto_.pack_start(*auto_view_, false, false);
    auto_view_->show_all();
  } else if (!editor && auto_cubit_) {
    auto_conn_.Disconnect();
    auto_.remove(*auto_view_);
    auto_view_.reset();
    auto_cubit_->Close();
    auto_cubit_.reset();
  }
  auto_.set_visible(editor);
  shown_ = s;
}

// --- A card ---

SelectorCard::SelectorCard(const SelectorConfig& config, selector::SelectorsCubit& list,
                           const SelectorWidgetDeps& d)
    : d_(d),
      cubit_(std::make_unique<selector::SelectorCubit>(d.loop, config, d.db, d.outbounds, d.core,
                                                       d.notices)),
      in_use_(std::make_unique<selector::SelectorBeingUsedCubit>(d.loop, d.outbounds, config.tag(),
                                                                 d.core)) {
  const std::string key = "selector-" + config.tag();
  get_style_context()->add_class("kivo-home-card");
  set_shadow_type(Gtk::SHADOW_NONE);
  tag_.set_markup("<b>" + Glib::Markup::escape_text(config.tag()) + "</b>");
  tag_.set_halign(Gtk::ALIGN_START);
  tag_.set_ellipsize(Pango::ELLIPSIZE_END);
  header_.pack_start(tag_, true, true);
  widgets::Name(menu_button_, key + "-menu");
  menu_button_.set_image_from_icon_name("view-more-symbolic");
  menu_button_.set_relief(Gtk::RELIEF_NONE);
  header_.pack_end(menu_button_, false, false);
  home_.set_label(d_.l10n.Text(TextId::kAddToHomeScreen));
  widgets::Name(home_, key + "-home");
  edit_.set_label("Edit");
  widgets::Name(edit_, key + "-edit");
  delete_.set_label("Delete");
  widgets::Name(delete_, key + "-delete");
  if (d_.add_to_home) menu_.append(home_);
  menu_.append(edit_);
  menu_.append(delete_);
  menu_.show_all();
  menu_button_.set_popup(menu_);
  const std::string tag = config.tag();
  home_.signal_activate().connect([this, tag] {
    d_.add_to_home("SELECTOR_" + tag);
    d_.notices.snack(d_.l10n.Text(TextId::kAddToHomeScreen));
  });
  edit_.signal_activate().connect([this] {
    runtime::Spawn(d_.loop, lifetime_.Ref(), Edit(d_.place(), cubit_->State(), cubit_.get()));
  });
  delete_.signal_activate().connect(
      [this, &list, tag] { runtime::Spawn(d_.loop, lifetime_.Ref(), list.remove(tag)); });
  in_use_view_ = std::make_unique<SelectorBeingUsedView>(*in_use_, d_.l10n, key + "-in-use");
  editor_ = std::make_unique<SelectorConfigView>(*cubit_, d_, key);
  box_.set_border_width(4);
  box_.pack_start(header_, false, false);
  box_.pack_start(*in_use_view_, false, false);
  box_.pack_start(*editor_, false, false);
  add(box_);
  show_all();
}

Task<void> SelectorCard::Edit(widgets::EditorPlace place, SelectorConfig config,
                              selector::SelectorCubit* cubit) {
  std::optional<SelectorConfig> edited =
      co_await showSelectorTestFieldsForm(place, std::move(config));
  if (edited) cubit->replace(*edited);
}

// --- A pinned selector on the home page ---

SelectorHomeCard::SelectorHomeCard(std::string tag, const SelectorWidgetDeps& d)
    : Gtk::Box(Gtk::ORIENTATION_VERTICAL, 0), d_(d), tag_(std::move(tag)) {
  set_name("home-selector-" + tag_);
  placeholder_.set_text(tag_);
  placeholder_.set_xalign(0);
  placeholder_.set_ellipsize(Pango::ELLIPSIZE_END);
  placeholder_.get_style_context()->add_class(widgets::type::kBodySmall);
  placeholder_.get_style_context()->add_class("dim-label");
  card_ = std::make_unique<widgets::HomeCard>("home-selector-" + tag_ + "-card", tag_,
                                              "view-sort-descending-symbolic", placeholder_);
  card_->set_margin_bottom(10);
  pack_start(*card_, Gtk::PACK_SHRINK);
  show_all();
  runtime::Spawn(d_.loop, lifetime_.Ref(), Load(this), "pinned selector");
}

SelectorHomeCard::~SelectorHomeCard() {
  if (cubit_) cubit_->Close();
}

Task<void> SelectorHomeCard::Load(SelectorHomeCard* self) {
  auto got = co_await self->d_.db.getSelector(self->tag_);
  // A selector deleted since it was pinned, or one that cannot be read, keeps the tag alone.
  if (!got || !*got) co_return;
  self->Show(**got);
}

void SelectorHomeCard::Show(const SelectorConfig& config) {
  const std::string key = "home-selector-" + tag_;
  cubit_ = std::make_unique<selector::SelectorCubit>(d_.loop, config, d_.db, d_.outbounds, d_.core,
                                                     d_.notices);
  in_use_ = std::make_unique<selector::SelectorBeingUsedCubit>(d_.loop, d_.outbounds, tag_, d_.core);
  in_use_view_ = std::make_unique<SelectorBeingUsedView>(*in_use_, d_.l10n, key + "-in-use");
  editor_ = std::make_unique<SelectorConfigView>(*cubit_, d_, key);
  title_.set_text(tag_);
  title_.set_xalign(0);
  title_.set_ellipsize(Pango::ELLIPSIZE_END);
  title_.get_style_context()->add_class(widgets::type::kBodySmall);
  title_.get_style_context()->add_class("dim-label");
  title_row_.pack_start(title_, true, true);
  title_row_.pack_end(*in_use_view_, Gtk::PACK_SHRINK);
  remove(*card_);
  card_ = std::make_unique<widgets::HomeCard>(key + "-card", tag_, "view-sort-descending-symbolic",
                                              *editor_, &title_row_);
  card_->set_margin_bottom(10);
  pack_start(*card_, Gtk::PACK_SHRINK);
  show_all();
}

// --- The list ---

SelectorsView::SelectorsView(const SelectorWidgetDeps& d)
    : Gtk::Box(Gtk::ORIENTATION_VERTICAL, 16), d_(d), list_(d.loop, d.db, d.core, d.notices) {
  widgets::Name(add_, "selector-add");
  add_.set_label(d_.l10n.Text(TextId::kAddSelector));
  add_.get_style_context()->add_class("kivo-tonal");
  widgets::Name(info_, "selector-info");
  info_.set_image_from_icon_name("dialog-information-symbolic");
  info_.set_relief(Gtk::RELIEF_NONE);
  top_.pack_start(add_, false, false);
  top_.pack_start(info_, false, false);
  pack_start(top_, false, false);
  // The columns follow the width given, never the other way round.
  scroll_.set_policy(Gtk::POLICY_EXTERNAL, Gtk::POLICY_AUTOMATIC);
  columns_.set_homogeneous(true);
  scroll_.add(columns_);
  pack_start(scroll_, true, true);
  add_.signal_clicked().connect(
      [this] { runtime::Spawn(d_.loop, lifetime_.Ref(), Add(d_.place(), &list_, &d_.notices)); });
  info_.signal_clicked().connect([this] {
    auto* top = dynamic_cast<Gtk::Window*>(get_toplevel());
    if (top == nullptr) return;
    info_dialog_ = std::make_unique<dialogs::InfoDialog>(
        *top,
        std::vector<std::string>{d_.l10n.Text(TextId::kControlHelp5),
                                 d_.l10n.Text(TextId::kControlHelp6)},
        d_.l10n);
    info_dialog_->signal_response().connect([this](int) { info_dialog_->hide(); });
    info_dialog_->show();
  });
  scroll_.signal_size_allocate().connect([this](Gtk::Allocation& a) {
    const int n = ColumnsFor(a.get_width());
    if (n == column_count_) return;
    column_count_ = n;
    // Not inside the allocation itself.
    Glib::signal_idle().connect_once([this] { Repack(); });
  });
  if (d_.proxy != nullptr) proxy_ = std::make_unique<DefaultProxySelectorControl>(*d_.proxy, d_);
  conn_ = list_.Listen([this](const selector::SelectorList& l) { OnList(l); });
  OnList(list_.State());
  show_all();
}

SelectorsView::~SelectorsView() {
  for (auto& [tag, card] : cards_) card->cubit().Close();
  list_.Close();
}

Task<void> SelectorsView::Add(widgets::EditorPlace place, selector::SelectorsCubit* list,
                              common::RootNotices* notices) {
  widgets::StringFormOptions options;
  options.helper_text = place.l10n.Text(TextId::kSelectorNameDuplicated);
  const std::string duplicated = place.l10n.Text(TextId::kSelectorNameDuplicated);
  std::optional<std::string> name =
      co_await widgets::showStringForm(place, place.l10n.Text(TextId::kAddSelector), options);
  if (!name) co_return;
  const bool added = co_await list->add(*name);
  if (!added) notices->snack(duplicated);
}

void SelectorsView::OnList(const selector::SelectorList& list) {
  std::vector<std::string> order;
  for (const auto& c : list.selectors) {
    order.push_back(c.tag());
    if (c.tag() == proxy_selector::kProxySelectorTag) continue;
    if (!cards_.count(c.tag())) cards_[c.tag()] = std::make_unique<SelectorCard>(c, list_, d_);
  }
  for (auto it = cards_.begin(); it != cards_.end();) {
    if (std::find(order.begin(), order.end(), it->first) == order.end()) {
      if (auto* p = it->second->get_parent()) p->remove(*it->second);
      it->second->cubit().Close();
      it = cards_.erase(it);
    } else {
      ++it;
    }
  }
  if (order != order_) {
    order_ = order;
    Repack();
  }
}

void SelectorsView::Repack() {
  const int n = std::max(1, column_count_);
  for (auto& [tag, card] : cards_) {
    if (auto* p = card->get_parent()) p->remove(*card);
  }
  if (proxy_ && proxy_->get_parent()) proxy_->get_parent()->remove(*proxy_);
  for (auto& b : column_boxes_) columns_.remove(*b);
  column_boxes_.clear();
  for (int i = 0; i < n; ++i) {
    auto box = std::make_unique<Gtk::Box>(Gtk::ORIENTATION_VERTICAL, 10);
    columns_.pack_start(*box, true, true);
    column_boxes_.push_back(std::move(box));
  }
  // In the list's order, each card to the column that is shortest so far (by count).
  std::vector<int> counts(n, 0);
  for (const auto& tag : order_) {
    Gtk::Widget* w = nullptr;
    if (tag == proxy_selector::kProxySelectorTag) {
      w = proxy_.get();
    } else if (auto it = cards_.find(tag); it != cards_.end()) {
      w = it->second.get();
    }
    if (w == nullptr) continue;
    const int column =
        static_cast<int>(std::min_element(counts.begin(), counts.end()) - counts.begin());
    column_boxes_[column]->pack_start(*w, false, false);
    ++counts[column];
  }
  columns_.show_all();
}

}  // namespace corvane::selector_widget
