/*
 * Holds the editing state of a rule and its fallbacks and turns it back into a stored rule.
 * `RouteRuleForm` works on its own copy, `working_`, and `FallbackSection` wraps that copy's
 * fallbacks in cards that write straight into their messages, whereas the rule's own edits stay in
 * members until `formData` checks and writes them. Loaded nodes and selectors arrive later through
 * coroutines and complete the current choice. `RuleList` edits the rules of a config in place and
 * reports after each change. Much of this relies on addresses: conditions, cards, fallback
 * messages and the fixed entries are recognised by pointer.
 */
#include "ui/app/routing/rule/rule_form.h"

#include <algorithm>
#include <string>
#include <utility>

namespace corvane::route_rule {

using l10n::TextId;

// Each condition gets its own heap object, so its address stays the same while the list grows or
// shrinks, and it can serve as the key for removal.
ConditionList MakeConditionList(std::vector<Condition> conditions) {
  ConditionList out;
  for (auto& c : conditions) out.push_back(std::make_unique<Condition>(std::move(c)));
  return out;
}

// Replaces the whole content of `out` and keeps the order. Empty conditions are skipped: a list of
// empty, `ipv6`, empty stores just the `ipv6` one.
void StoreConditions(const ConditionList& list,
                     google::protobuf::RepeatedPtrField<Condition>& out) {
  out.Clear();
  for (const auto& c : list) {
    if (!conditionIsEmpty(*c)) *out.Add() = *c;
  }
}

namespace {

// The starting state of a form without conditions. If left unfilled it is stored as nothing.
ConditionList OneEmpty() {
  ConditionList out;
  out.push_back(std::make_unique<Condition>());
  return out;
}

// Compares addresses, so of two equal conditions the one meant is removed. The object is destroyed
// here and `condition` must not be used afterwards; an unknown pointer changes nothing.
void RemoveFrom(ConditionList& list, const Condition* condition) {
  auto at = std::find_if(list.begin(), list.end(),
                         [condition](const auto& c) { return c.get() == condition; });
  if (at != list.end()) list.erase(at);
}

}  // namespace

// ---- fallbacks ----

FallbackCard::FallbackCard(Fallback& fallback) : fallback_(fallback) {
  // A fallback with neither tag is given the proxy selector in the message itself, so merely
  // opening it changes what will be saved.
  if (fallback_.selector_tag().empty() && fallback_.outbound_tag().empty()) {
    fallback_.set_selector_tag(std::string(kProxySelectorTag));
  }
  // Has to come before `syncConditions`, which clears the older forms that are read here.
  conditions_ = MakeConditionList(loadConditionsFromFallback(fallback_));
  if (fallback_.match_all()) conditions_ = OneEmpty();
  syncConditions();
}

void FallbackCard::selectNodeKind() {
  // Returning early keeps a node already picked; going on would reset it to the direct outbound.
  if (nodeChosen()) return;
  fallback_.clear_selector_tag();
  fallback_.set_outbound_tag(std::string(kDirectTag));
}

void FallbackCard::selectSelectorKind() {
  if (selectorChosen()) return;
  fallback_.clear_outbound_tag();
  fallback_.set_selector_tag(std::string(kProxySelectorTag));
}

// The direct entry is recognised by address. A copy of it would be stored under its id, as "-1",
// instead of "direct".
void FallbackCard::chooseNode(const database::OutboundHandler& node) {
  fallback_.set_outbound_tag(&node == &directHandler() ? std::string(kDirectTag)
                                                       : std::to_string(node.id));
}

void FallbackCard::chooseSelector(const database::HandlerSelector& selector) {
  fallback_.set_selector_tag(&selector == &proxySelector() ? std::string(kProxySelectorTag)
                                                           : selector.name);
}

// Returns a pointer into `nodes`, valid as long as that container is unchanged. The direct entry
// resolves even before the nodes are loaded; otherwise null means not loaded or no node with that
// id.
const database::OutboundHandler* FallbackCard::currentNode(const Nodes* nodes) const {
  const std::string& tag = fallback_.outbound_tag();
  if (tag == kDirectTag) return &directHandler();
  if (nodes == nullptr) return nullptr;
  for (const auto& n : *nodes) {
    if (std::to_string(n.id) == tag) return &n;
  }
  return nullptr;
}

const database::HandlerSelector* FallbackCard::currentSelector(const Selectors* selectors) const {
  const std::string& tag = fallback_.selector_tag();
  if (tag == kProxySelectorTag) return &proxySelector();
  if (selectors == nullptr) return nullptr;
  for (const auto& s : *selectors) {
    if (s.name == tag) return &s;
  }
  return nullptr;
}

void FallbackCard::setIpToDomain(bool on) { fallback_.mutable_action()->set_ip_to_domain(on); }

// Switching on throws the conditions away, so switching off again starts from one empty condition.
// The rule's own `setMatchAll` differs: it keeps them until saving.
void FallbackCard::setMatchAll(bool on) {
  fallback_.set_match_all(on);
  if (on) conditions_ = OneEmpty();
  syncConditions();
}

void FallbackCard::addCondition() {
  conditions_.push_back(std::make_unique<Condition>());
  syncConditions();
}

void FallbackCard::removeCondition(const Condition* condition) {
  RemoveFrom(conditions_, condition);
  syncConditions();
}

// Rewrites the message from `conditions_`, which are separate objects, so an edit made inside one
// of them reaches the fallback only through this call. It can be repeated without further effect.
void FallbackCard::syncConditions() {
  clearLegacyFallbackConditionFields(fallback_);
  fallback_.clear_conditions();
  if (!fallback_.match_all()) StoreConditions(conditions_, *fallback_.mutable_conditions());
}

FallbackSection::FallbackSection(RuleConfig& rule) : rule_(rule) {
  // Each card keeps a reference to its message. That holds because a repeated message field stores
  // pointers, so adding or removing other elements does not move it.
  for (auto& f : *rule_.mutable_fallbacks()) cards_.push_back(std::make_unique<FallbackCard>(f));
}

FallbackCard& FallbackSection::add() {
  Fallback* f = rule_.add_fallbacks();
  // Set before the card is built, because the card's constructor reads it. The constructor then
  // also fills in the proxy selector as target.
  f->set_match_all(true);
  cards_.push_back(std::make_unique<FallbackCard>(*f));
  return *cards_.back();
}

void FallbackSection::remove(const FallbackCard* card) {
  auto at =
      std::find_if(cards_.begin(), cards_.end(), [card](const auto& c) { return c.get() == card; });
  if (at == cards_.end()) return;
  auto* list = rule_.mutable_fallbacks();
  for (int i = 0; i < list->size(); ++i) {
    // Finds the message by address, since cards carry no index. The card must still exist here, so
    // it is erased last; after that `card` is dangling.
    if (list->Mutable(i) == &(*at)->fallback()) {
      list->DeleteSubrange(i, 1);
      break;
    }
  }
  cards_.erase(at);
}

// ---- the rule form ----

RouteRuleForm::RouteRuleForm(runtime::Loop& loop, const RuleConfig* rule, RuleFormReads reads)
    : loop_(loop), reads_(std::move(reads)) {
  // No rule means a new one: the name stays empty, so `formData` refuses to save until one is
  // entered.
  if (rule == nullptr) {
    conditions_ = OneEmpty();
  } else {
    name_ = rule->rule_name();
    // Copying the whole rule lets fields the form does not edit survive the save.
    working_ = *rule;
    conditions_ = MakeConditionList(loadConditionsFromRuleConfig(*rule));
    match_all_ = rule->match_all();
    if (match_all_) conditions_ = OneEmpty();
    // A selector tag decides the kind even when an outbound tag is set too. Tags other than the
    // fixed ones stay unresolved until the matching read finishes.
    if (!rule->selector_tag().empty()) {
      kind_ = OutboundType::selector;
      if (rule->selector_tag() == kProxySelectorTag) chosen_selector_ = &proxySelector();
    }
    if (rule->outbound_tag() == kDirectTag) chosen_node_ = &directHandler();
    if (rule->selector_tag().empty() && rule->outbound_tag().empty()) kind_ = OutboundType::block;
  }
  // Must follow the assignment to `working_`, as the cards refer to the fallbacks inside it.
  fallbacks_ = std::make_unique<FallbackSection>(working_);
  if (reads_.nodes) runtime::Spawn(loop_, life_.Ref(), ReadNodes(), "rule form nodes");
  if (reads_.selectors) runtime::Spawn(loop_, life_.Ref(), ReadSelectors(), "rule form selectors");
}

RouteRuleForm::~RouteRuleForm() = default;

runtime::Task<void> RouteRuleForm::ReadNodes() {
  quarl::Result<Nodes> nodes = co_await reads_.nodes();
  if (!nodes) co_return;
  nodes_ = std::move(*nodes);
  // The kind is tested after the await, because the user may have changed it while the read was
  // running.
  if (kind_ != OutboundType::node) co_return;
  // Looks the stored tag up only if nothing is chosen yet, so a choice made during the read, or
  // the direct entry, is not overwritten.
  if (chosen_node_ == nullptr) {
    for (const auto& n : *nodes_) {
      if (std::to_string(n.id) == working_.outbound_tag()) {
        // Points into `nodes_`, so the container must not be replaced or resized while this choice
        // is in use.
        chosen_node_ = &n;
        break;
      }
    }
  }
  changed.emit();
}

runtime::Task<void> RouteRuleForm::ReadSelectors() {
  quarl::Result<Selectors> selectors = co_await reads_.selectors();
  if (!selectors) co_return;
  selectors_ = std::move(*selectors);
  if (kind_ != OutboundType::selector) co_return;
  if (chosen_selector_ == nullptr) {
    for (const auto& s : *selectors_) {
      if (s.name == working_.selector_tag()) {
        chosen_selector_ = &s;
        break;
      }
    }
  }
  changed.emit();
}

// Both the chosen node and the chosen selector are kept, so switching back restores the earlier
// choice; `formData` uses the one that belongs to the current kind.
void RouteRuleForm::setKind(OutboundType kind) {
  kind_ = kind;
  changed.emit();
}

void RouteRuleForm::setMatchAll(bool on) {
  match_all_ = on;
  changed.emit();
}

void RouteRuleForm::chooseNode(const database::OutboundHandler& node) {
  // Stores the address, not a copy, so `node` must outlive its use by the form.
  chosen_node_ = &node;
  node_error_.clear();
  changed.emit();
}

void RouteRuleForm::chooseSelector(const database::HandlerSelector& selector) {
  chosen_selector_ = &selector;
  selector_error_.clear();
  changed.emit();
}

void RouteRuleForm::addCondition() {
  conditions_.push_back(std::make_unique<Condition>());
  changed.emit();
}

void RouteRuleForm::removeCondition(const Condition* condition) {
  RemoveFrom(conditions_, condition);
  changed.emit();
}

// Returns the id to pass to `removeValidator`. Ids keep counting up and are not reused after a
// removal.
int RouteRuleForm::addValidator(std::function<bool()> validator) {
  validators_.emplace_back(++next_validator_, std::move(validator));
  return next_validator_;
}

void RouteRuleForm::removeValidator(int id) {
  std::erase_if(validators_, [id](const auto& v) { return v.first == id; });
}

// Checks first, then writes the target, name and conditions into `working_` and returns a copy of
// it. The form stays usable afterwards, since the cards' messages remain in `working_`. Any failed
// check yields no value.
std::optional<RuleConfig> RouteRuleForm::formData(const l10n::AppLocalizations& l10n) {
  // Every validator runs (each commits its own field), even after one has failed.
  bool ok = true;
  name_error_ = name_.empty() ? l10n.Text(TextId::kRulePleaseEnterName) : std::string();
  ok = name_error_.empty();
  // Iterates over a copy, so a validator may add or remove validators without invalidating the
  // loop.
  const auto validators = validators_;
  // `validate()` stands on the left of `&&`; the other way round, a false `ok` would skip the
  // call.
  for (const auto& [id, validate] : validators) ok = validate() && ok;
  for (const auto& card : fallbacks_->cards()) card->syncConditions();
  // Emitted before the early return so that listeners learn of the new name error, or of its
  // removal, in either case.
  changed.emit();
  if (!ok) return std::nullopt;
  switch (kind_) {
    case OutboundType::node:
      working_.clear_selector_tag();
      if (chosen_node_ == nullptr) {
        node_error_ = l10n.Text(TextId::kRuleSelectNode);
        changed.emit();
        return std::nullopt;
      }
      working_.set_outbound_tag(chosen_node_ == &directHandler()
                                    ? std::string(kDirectTag)
                                    : std::to_string(chosen_node_->id));
      break;
    case OutboundType::block:
      working_.clear_outbound_tag();
      working_.clear_selector_tag();
      break;
    case OutboundType::selector:
      working_.clear_outbound_tag();
      if (chosen_selector_ == nullptr) {
        selector_error_ = l10n.Text(TextId::kRuleSelectSelector);
        changed.emit();
        return std::nullopt;
      }
      working_.set_selector_tag(chosen_selector_ == &proxySelector()
                                    ? std::string(kProxySelectorTag)
                                    : chosen_selector_->name);
      break;
  }
  working_.set_rule_name(name_);
  // Also resets `match_all`, so it has to come before the branch that may set it to true.
  clearLegacyRuleConditionFields(working_);
  working_.clear_conditions();
  if (match_all_) {
    working_.set_match_all(true);
  } else {
    StoreConditions(conditions_, *working_.mutable_conditions());
  }
  return working_;
}

// ---- the rule list ----

namespace {

// Moves the element at `from` to `to` by swapping pointers, so every message keeps its address.
void Shift(google::protobuf::RepeatedPtrField<RuleConfig>& rules, int from, int to) {
  // At most one of the two loops runs. From 3 to 0 it swaps 3-2, 2-1 and 1-0, so the elements in
  // between move by one and keep their order.
  for (int i = from; i > to; --i) rules.SwapElements(i, i - 1);
  for (int i = from; i < to; ++i) rules.SwapElements(i, i + 1);
}

}  // namespace

void RuleList::add(RuleConfig rule) {
  auto& rules = *config_->mutable_rules();
  *rules.Add() = std::move(rule);
  // The new rule is appended and then carried to the front, so it ends up at index 0 and the
  // others follow in their old order.
  Shift(rules, rules.size() - 1, 0);
  on_change_(*config_);
}

void RuleList::replace(int index, RuleConfig rule) {
  auto& rules = *config_->mutable_rules();
  if (index < 0 || index >= rules.size()) return;
  *rules.Add() = std::move(rule);
  Shift(rules, rules.size() - 1, index);
  // With three rules and index 1, the new rule is appended at 3 and shifted to 1, which pushes the
  // old one to 2, that is `index + 1`. The old message is destroyed; the others keep their
  // addresses.
  rules.DeleteSubrange(index + 1, 1);
  on_change_(*config_);
}

void RuleList::remove(int index) {
  auto& rules = *config_->mutable_rules();
  if (index < 0 || index >= rules.size()) return;
  rules.DeleteSubrange(index, 1);
  on_change_(*config_);
}

void RuleList::move(int old_index, int new_index) {
  auto& rules = *config_->mutable_rules();
  if (old_index < 0 || old_index >= rules.size()) return;
  // `new_index` is a gap counted before the element is taken out, so moving down needs one less:
  // in a list of three, moving 0 to gap 3 ends at index 2.
  if (old_index < new_index) --new_index;
  // Cannot get an empty range, since the check on `old_index` has already ruled out an empty list.
  new_index = std::clamp(new_index, 0, rules.size() - 1);
  Shift(rules, old_index, new_index);
  on_change_(*config_);
}

}  // namespace corvane::route_rule
