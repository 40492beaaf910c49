#include "ui/app/routing/rule/form/rule_form_view.h"

#include "ui/widgets/name.h"
#include "ui/widgets/style.h"

#include <algorithm>
#include <utility>

namespace corvane::rule_form {

using l10n::TextId;
using route_rule::OutboundType;

namespace {

constexpr const char* kDirectId = "direct";
constexpr const char* kProxyId = "proxy";

std::vector<widgets::DropDown::Entry> NodeEntries(const route_rule::Nodes* nodes,
                                                  const l10n::AppLocalizations& l) {
  std::vector<widgets::DropDown::Entry> out{{kDirectId, l.Text(TextId::kRouteDirect)}};
  if (nodes != nullptr) {
    for (const auto& n : *nodes) out.push_back({std::to_string(n.id), n.name()});
  }
  return out;
}

std::vector<widgets::DropDown::Entry> SelectorEntries(const route_rule::Selectors* selectors,
                                                      const l10n::AppLocalizations& l) {
  std::vector<widgets::DropDown::Entry> out{{kProxyId, l.Text(TextId::kProxySelectorName)}};
  if (selectors != nullptr) {
    for (const auto& s : *selectors) {
      if (s.name != route_rule::kProxySelectorTag) out.push_back({"s:" + s.name, s.name});
    }
  }
  return out;
}

std::string NodeId(const database::OutboundHandler* node) {
  if (node == nullptr) return "";
  return node == &route_rule::directHandler() ? kDirectId : std::to_string(node->id);
}

std::string SelectorId(const database::HandlerSelector* selector) {
  if (selector == nullptr) return "";
  return selector == &route_rule::proxySelector() ? kProxyId : "s:" + selector->name;
}

const database::OutboundHandler* NodeById(const route_rule::Nodes* nodes, const std::string& id) {
  if (id == kDirectId) return &route_rule::directHandler();
  if (nodes == nullptr) return nullptr;
  for (const auto& n : *nodes) {
    if (std::to_string(n.id) == id) return &n;
  }
  return nullptr;
}

const database::HandlerSelector* SelectorById(const route_rule::Selectors* selectors,
                                              const std::string& id) {
  if (id == kProxyId) return &route_rule::proxySelector();
  if (selectors == nullptr) return nullptr;
  for (const auto& s : *selectors) {
    if ("s:" + s.name == id) return &s;
  }
  return nullptr;
}

// Shown or hidden for good: a later show_all of the form leaves it as the state says.
void ShowIf(Gtk::Widget& widget, bool visible) {
  widget.set_no_show_all(!visible);
  widget.set_visible(visible);
  if (visible) widget.show_all();
}

void Hint(Gtk::Label& label, const std::string& text) {
  label.set_text(text);
  label.set_halign(Gtk::ALIGN_START);
  label.set_xalign(0);
  label.set_line_wrap(true);
  label.set_max_width_chars(50);
  label.get_style_context()->add_class(widgets::type::kBodySmall);
}

void AddIcon(Gtk::Button& button, const std::string& text, const std::string& name) {
  button.set_label(text);
  button.set_image_from_icon_name("list-add-symbolic");
  button.set_always_show_image(true);
  button.set_halign(Gtk::ALIGN_START);
  widgets::Name(button, name);
}

}  // namespace

// ---- condition cards ----

void ConditionCards::Sync(const route_rule::ConditionList& list,
                          std::function<void(const Condition*)> remove,
                          std::function<void()> on_change) {
  std::erase_if(cards_, [&list, this](auto& entry) {
    const bool gone = std::none_of(list.begin(), list.end(),
                                   [&entry](const auto& c) { return c.get() == entry.first; });
    if (gone) box_.remove(*entry.second);
    return gone;
  });
  const bool deletable = list.size() >= 2;
  for (size_t i = 0; i < list.size(); ++i) {
    Condition* c = list[i].get();
    ConditionEditorView* card = CardOf(c);
    if (card == nullptr) {
      auto made = std::make_unique<ConditionEditorView>(
          deps_, *c, scope_ + "-c" + std::to_string(++made_), static_cast<int>(i), deletable,
          [remove, c] { remove(c); }, on_change, form_);
      card = made.get();
      box_.pack_start(*card, false, false);
      cards_.emplace_back(c, std::move(made));
    }
    card->SetPosition(static_cast<int>(i), deletable);
    box_.reorder_child(*card, static_cast<int>(i));
  }
}

ConditionEditorView* ConditionCards::CardOf(const Condition* c) {
  for (auto& [key, card] : cards_) {
    if (key == c) return card.get();
  }
  return nullptr;
}

// ---- fallback cards ----

FallbackCardView::FallbackCardView(ConditionEditorDeps deps, route_rule::RouteRuleForm& form,
                                   route_rule::FallbackCard& card, std::string scope,
                                   std::function<void()> on_delete)
    : Gtk::Box(Gtk::ORIENTATION_VERTICAL, 8),
      deps_(deps),
      form_(form),
      card_(card),
      scope_(std::move(scope)),
      node_chip_(scope_ + "-node", deps.l10n.Text(TextId::kRuleNode), false,
                 [this](bool) {
                   card_.selectNodeKind();
                   Changed();
                 }),
      selector_chip_(scope_ + "-selector", deps.l10n.Text(TextId::kRuleSelector), false,
                     [this](bool) {
                       card_.selectSelectorKind();
                       Changed();
                     }),
      node_(scope_ + "-node-choice", {}, "",
            [this](const std::string& id) {
              if (updating_) return;
              if (const auto* n = NodeById(form_.nodes(), id)) card_.chooseNode(*n);
              Changed();
            }),
      selector_(scope_ + "-selector-choice", {}, "",
                [this](const std::string& id) {
                  if (updating_) return;
                  if (const auto* s = SelectorById(form_.selectors(), id)) card_.chooseSelector(*s);
                  Changed();
                }),
      ip_to_domain_(scope_ + "-ip-to-domain", deps.l10n.Text(TextId::kRuleRewriteIpToDomain), false,
                    [this](bool on) {
                      card_.setIpToDomain(on);
                      Changed();
                    }),
      match_all_(scope_ + "-match-all", deps.l10n.Text(TextId::kRuleMatchAll), false,
                 [this](bool on) {
                   card_.setMatchAll(on);
                   Changed();
                 }),
      divider_(deps.l10n.Text(TextId::kRuleCondition)),
      cards_(deps, list_, scope_, &form) {
  get_style_context()->add_class("kivo-rule-fallback");
  set_border_width(10);
  title_.set_halign(Gtk::ALIGN_START);
  title_.get_style_context()->add_class(widgets::type::kTitleSmall);
  pack_start(title_, false, false);
  head_.pack_start(node_chip_, false, false);
  head_.pack_start(selector_chip_, false, false);
  delete_.set_image_from_icon_name("user-trash-symbolic");
  delete_.set_tooltip_text(deps.l10n.Text(TextId::kDelete));
  delete_.set_relief(Gtk::RELIEF_NONE);
  widgets::Name(delete_, scope_ + "-delete");
  delete_.signal_clicked().connect([this, on_delete] { deps_.loop.Post(on_delete); });
  head_.pack_end(delete_, false, false);
  pack_start(head_, false, false);
  node_.set_tooltip_text(deps.l10n.Text(TextId::kRuleNode));
  selector_.set_tooltip_text(deps.l10n.Text(TextId::kRuleSelector));
  pack_start(node_, false, false);
  pack_start(selector_, false, false);
  pack_start(ip_to_domain_, false, false);
  Hint(ip_to_domain_hint_, deps.l10n.Text(TextId::kRuleRewriteIpToDomainHint));
  pack_start(ip_to_domain_hint_, false, false);
  pack_start(match_all_, false, false);
  Hint(hint_, deps.l10n.Text(TextId::kRuleConditionHint));
  conditions_box_.pack_start(divider_, false, false);
  conditions_box_.pack_start(hint_, false, false);
  conditions_box_.pack_start(list_, false, false);
  AddIcon(add_condition_, deps.l10n.Text(TextId::kRuleCondition), scope_ + "-add-condition");
  add_condition_.signal_clicked().connect([this] {
    card_.addCondition();
    Changed();
  });
  conditions_box_.pack_start(add_condition_, false, false);
  pack_start(conditions_box_, false, false);
  show_all();
}

void FallbackCardView::Changed() { Refresh(position_); }

void FallbackCardView::Refresh(int position) {
  position_ = position;
  const auto& l = deps_.l10n;
  updating_ = true;
  title_.set_text(l.Text(TextId::kRuleFallback) + " " + std::to_string(position + 1));
  node_chip_.SetSelected(card_.nodeChosen());
  selector_chip_.SetSelected(card_.selectorChosen());
  node_.SetEntries(NodeEntries(form_.nodes(), l), NodeId(card_.currentNode(form_.nodes())));
  selector_.SetEntries(SelectorEntries(form_.selectors(), l),
                       SelectorId(card_.currentSelector(form_.selectors())));
  ShowIf(node_, card_.nodeChosen());
  ShowIf(selector_, card_.selectorChosen());
  ip_to_domain_.SetActive(card_.ipToDomain());
  match_all_.SetActive(card_.fallback().match_all());
  ShowIf(conditions_box_, !card_.fallback().match_all());
  updating_ = false;
  cards_.Sync(
      card_.conditions(),
      [this](const Condition* c) {
        deps_.loop.Post([this, c] {
          card_.removeCondition(c);
          Changed();
        });
      },
      [this] { card_.syncConditions(); });
}

// ---- the rule form ----

RuleFormView::RuleFormView(ConditionEditorDeps deps, route_rule::RouteRuleForm& form)
    : Gtk::Box(Gtk::ORIENTATION_VERTICAL, 8),
      deps_(deps),
      form_(form),
      kind_node_("rule-kind-node", deps.l10n.Text(TextId::kRuleNode), false,
                 [this](bool) { form_.setKind(OutboundType::node); }),
      kind_selector_("rule-kind-selector", deps.l10n.Text(TextId::kRuleSelector), false,
                     [this](bool) { form_.setKind(OutboundType::selector); }),
      kind_block_("rule-kind-block", deps.l10n.Text(TextId::kRuleBlock), false,
                  [this](bool) { form_.setKind(OutboundType::block); }),
      node_("rule-node", {}, "",
            [this](const std::string& id) {
              if (updating_) return;
              if (const auto* n = NodeById(form_.nodes(), id)) form_.chooseNode(*n);
            }),
      selector_("rule-selector", {}, "",
                [this](const std::string& id) {
                  if (updating_) return;
                  if (const auto* s = SelectorById(form_.selectors(), id)) form_.chooseSelector(*s);
                }),
      match_all_("rule-match-all", deps.l10n.Text(TextId::kRuleMatchAll), false,
                 [this](bool on) {
                   if (!updating_) form_.setMatchAll(on);
                 }),
      divider_(deps.l10n.Text(TextId::kRuleCondition)),
      fallback_divider_(deps.l10n.Text(TextId::kRuleFallback)),
      conditions_(deps, list_, "rule", &form) {
  const auto& l = deps.l10n;
  set_size_request(std::min(400, 380), -1);
  name_caption_.set_text(l.Text(TextId::kRuleMatchedName));
  name_caption_.set_halign(Gtk::ALIGN_START);
  pack_start(name_caption_, false, false);
  name_.set_text(form_.name());
  widgets::Name(name_, "rule-name");
  name_.signal_changed().connect([this] { form_.setName(name_.get_text()); });
  pack_start(name_, false, false);
  name_error_.get_style_context()->add_class("kivo-field-error");
  name_error_.set_halign(Gtk::ALIGN_START);
  pack_start(name_error_, false, false);
  kinds_.pack_start(kind_node_, false, false);
  kinds_.pack_start(kind_selector_, false, false);
  kinds_.pack_start(kind_block_, false, false);
  pack_start(kinds_, false, false);
  node_.set_tooltip_text(l.Text(TextId::kRuleNode));
  selector_.set_tooltip_text(l.Text(TextId::kRuleSelector));
  pack_start(node_, false, false);
  node_error_.get_style_context()->add_class("kivo-field-error");
  node_error_.set_halign(Gtk::ALIGN_START);
  pack_start(node_error_, false, false);
  pack_start(selector_, false, false);
  selector_error_.get_style_context()->add_class("kivo-field-error");
  selector_error_.set_halign(Gtk::ALIGN_START);
  pack_start(selector_error_, false, false);
  pack_start(match_all_, false, false);
  Hint(hint_, l.Text(TextId::kRuleConditionHint));
  conditions_box_.pack_start(divider_, false, false);
  conditions_box_.pack_start(hint_, false, false);
  conditions_box_.pack_start(list_, false, false);
  AddIcon(add_condition_, l.Text(TextId::kRuleCondition), "rule-add-condition");
  add_condition_.signal_clicked().connect([this] { form_.addCondition(); });
  conditions_box_.pack_start(add_condition_, false, false);
  pack_start(conditions_box_, false, false);
  pack_start(fallback_divider_, false, false);
  Hint(fallback_hint_, l.Text(TextId::kRuleFallbackHint));
  pack_start(fallback_hint_, false, false);
  pack_start(fallbacks_, false, false);
  AddIcon(add_fallback_, l.Text(TextId::kRuleFallback), "rule-add-fallback");
  add_fallback_.signal_clicked().connect([this] {
    form_.fallbacks().add();
    Refresh();
  });
  pack_start(add_fallback_, false, false);
  conn_ = form_.changed.connect([this] { Refresh(); });
  show_all();
  Refresh();
}

void RuleFormView::Refresh() {
  const auto& l = deps_.l10n;
  updating_ = true;
  name_error_.set_text(form_.nameError());
  ShowIf(name_error_, !form_.nameError().empty());
  const OutboundType kind = form_.kind();
  kind_node_.SetSelected(kind == OutboundType::node);
  kind_selector_.SetSelected(kind == OutboundType::selector);
  kind_block_.SetSelected(kind == OutboundType::block);
  node_.SetEntries(NodeEntries(form_.nodes(), l), NodeId(form_.chosenNode()));
  selector_.SetEntries(SelectorEntries(form_.selectors(), l), SelectorId(form_.chosenSelector()));
  ShowIf(node_, kind == OutboundType::node);
  node_error_.set_text(form_.nodeError());
  ShowIf(node_error_, kind == OutboundType::node && !form_.nodeError().empty());
  ShowIf(selector_, kind == OutboundType::selector);
  selector_error_.set_text(form_.selectorError());
  ShowIf(selector_error_, kind == OutboundType::selector && !form_.selectorError().empty());
  match_all_.SetActive(form_.matchAll());
  ShowIf(conditions_box_, !form_.matchAll());
  updating_ = false;
  conditions_.Sync(
      form_.conditions(),
      [this](const Condition* c) { deps_.loop.Post([this, c] { form_.removeCondition(c); }); }, {});
  // Fallback cards, bound to the section's cards.
  const auto& cards = form_.fallbacks().cards();
  std::erase_if(fallback_cards_, [&cards, this](auto& view) {
    const bool gone = std::none_of(cards.begin(), cards.end(),
                                   [&view](const auto& c) { return c.get() == &view->card(); });
    if (gone) fallbacks_.remove(*view);
    return gone;
  });
  for (size_t i = 0; i < cards.size(); ++i) {
    route_rule::FallbackCard* card = cards[i].get();
    auto at = std::find_if(fallback_cards_.begin(), fallback_cards_.end(),
                           [card](const auto& v) { return &v->card() == card; });
    FallbackCardView* view = nullptr;
    if (at == fallback_cards_.end()) {
      auto made = std::make_unique<FallbackCardView>(
          deps_, form_, *card, "fallback-" + std::to_string(++fallbacks_made_), [this, card] {
            form_.fallbacks().remove(card);
            Refresh();
          });
      view = made.get();
      fallbacks_.pack_start(*view, false, false);
      fallback_cards_.push_back(std::move(made));
    } else {
      view = at->get();
    }
    fallbacks_.reorder_child(*view, static_cast<int>(i));
    view->Refresh(static_cast<int>(i));
  }
}

runtime::Task<std::optional<route_rule::RuleConfig>> EditRule(
    widgets::EditorPlace place, ConditionEditorDeps deps, route_rule::RuleFormReads reads,
    std::optional<route_rule::RuleConfig> rule) {
  route_rule::RouteRuleForm form(deps.loop, rule ? &*rule : nullptr, std::move(reads));
  RuleFormView view(deps, form);
  const l10n::AppLocalizations& l10n = deps.l10n;
  std::function<void(widgets::AdaptiveContext<route_rule::RuleConfig>&)> on_save =
      [&form, &l10n](widgets::AdaptiveContext<route_rule::RuleConfig>& ctx) {
        std::optional<route_rule::RuleConfig> saved = form.formData(l10n);
        if (saved) ctx.Close(std::move(*saved));
      };
  widgets::AdaptiveOptions options;
  options.title = l10n.Text(rule ? TextId::kRuleEditRule : TextId::kRuleAddRouterRule);
  auto dialog =
      widgets::showMyAdaptiveDialog<route_rule::RuleConfig>(place, view, on_save, options);
  std::optional<route_rule::RuleConfig> result = co_await std::move(dialog);
  co_return result;
}

}  // namespace corvane::rule_form
