#pragma once

// The editing state of one routing rule, of its fallbacks and of a mode's rule list, without GTK.
// Views bind their controls to these objects and redraw on `changed`; everything runs on the
// loop thread.
//
// Identity matters here: a condition editor is bound to one `Condition` object, a fallback card
// to one `Fallback` message and a row of the rule list to one `RuleConfig` message, so that each
// keeps its own state while others are added, deleted or moved. The objects therefore stay where
// they are (conditions are held by pointer, protobuf keeps repeated messages by pointer) and
// moves swap pointers.

#include "kivo/router/router.pb.h"
#include "ui/app/routing/rule/mode_form.h"
#include "ui/data/database/outbound_handler.h"
#include "ui/data/database/records.h"
#include "ui/l10n/l10n.h"
#include "ui/runtime/task.h"

#include <sigc++/signal.h>

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace corvane::route_rule {

using Nodes = std::vector<database::OutboundHandler>;
using Selectors = std::vector<database::HandlerSelector>;

// The two reads a rule form starts; each ends on the loop, in any order.
struct RuleFormReads {
  std::function<runtime::Task<quarl::Result<Nodes>>()> nodes;
  std::function<runtime::Task<quarl::Result<Selectors>>()> selectors;
};

// The any-of list of one rule or fallback, one object per condition.
using ConditionList = std::vector<std::unique_ptr<Condition>>;
ConditionList MakeConditionList(std::vector<Condition> conditions);
// The conditions of `list` that are not empty, in order.
void StoreConditions(const ConditionList& list, google::protobuf::RepeatedPtrField<Condition>& out);

// One fallback card, writing its fallback in place. Starting a card already rewrites the
// fallback into the list form: neither tag gives Proxy, the older fields move into `conditions`.
class FallbackCard {
 public:
  explicit FallbackCard(Fallback& fallback);

  Fallback& fallback() { return fallback_; }
  const ConditionList& conditions() const { return conditions_; }

  bool nodeChosen() const { return !fallback_.outbound_tag().empty(); }
  bool selectorChosen() const { return !fallback_.selector_tag().empty(); }
  // Tapping an already selected chip changes nothing.
  void selectNodeKind();
  void selectSelectorKind();
  void chooseNode(const database::OutboundHandler& node);          // directHandler() for Direct
  void chooseSelector(const database::HandlerSelector& selector);  // proxySelector() for Proxy
  // The current entries among the lists read so far, or none.
  const database::OutboundHandler* currentNode(const Nodes* nodes) const;
  const database::HandlerSelector* currentSelector(const Selectors* selectors) const;

  bool ipToDomain() const { return fallback_.has_action() && fallback_.action().ip_to_domain(); }
  void setIpToDomain(bool on);
  void setMatchAll(bool on);
  void addCondition();
  void removeCondition(const Condition* condition);
  // What a condition editor calls after each edit inside one of this card's conditions.
  void syncConditions();

 private:
  Fallback& fallback_;
  ConditionList conditions_;
};

// The fallbacks of a rule's working copy.
class FallbackSection {
 public:
  explicit FallbackSection(RuleConfig& rule);
  const std::vector<std::unique_ptr<FallbackCard>>& cards() const { return cards_; }
  // A new fallback: Proxy, Match All on.
  FallbackCard& add();
  void remove(const FallbackCard* card);

 private:
  RuleConfig& rule_;
  std::vector<std::unique_ptr<FallbackCard>> cards_;
};

enum class OutboundType { node, selector, block };

class RouteRuleForm {
 public:
  // Opens on a deep copy of `rule` (a new rule when none); `rule` itself is never changed.
  RouteRuleForm(runtime::Loop& loop, const RuleConfig* rule, RuleFormReads reads);
  ~RouteRuleForm();

  // Redraw: after a read ends that the current kind shows, and after every change made here.
  sigc::signal<void()> changed;

  const std::string& name() const { return name_; }
  void setName(std::string name) { name_ = std::move(name); }
  OutboundType kind() const { return kind_; }
  void setKind(OutboundType kind);
  bool matchAll() const { return match_all_; }
  void setMatchAll(bool on);

  // None while the read is under way (or failed).
  const Nodes* nodes() const { return nodes_ ? &*nodes_ : nullptr; }
  const Selectors* selectors() const { return selectors_ ? &*selectors_ : nullptr; }
  // directHandler(), a node of `nodes()`, or none.
  const database::OutboundHandler* chosenNode() const { return chosen_node_; }
  const database::HandlerSelector* chosenSelector() const { return chosen_selector_; }
  void chooseNode(const database::OutboundHandler& node);
  void chooseSelector(const database::HandlerSelector& selector);
  const std::string& nameError() const { return name_error_; }
  const std::string& nodeError() const { return node_error_; }
  const std::string& selectorError() const { return selector_error_; }

  const ConditionList& conditions() const { return conditions_; }
  void addCondition();
  void removeCondition(const Condition* condition);

  FallbackSection& fallbacks() { return *fallbacks_; }
  // The working copy as it stands (fallbacks as the cards left them).
  const RuleConfig& working() const { return working_; }

  // Field validators of the condition editors (commit typed text on Save; false refuses). Kept
  // until the returned id is dropped through `removeValidator`.
  int addValidator(std::function<bool()> validator);
  void removeValidator(int id);

  // Save: the edited rule, or none with the messages set. Texts come in `language`.
  std::optional<RuleConfig> formData(const l10n::AppLocalizations& l10n);

 private:
  runtime::Task<void> ReadNodes();
  runtime::Task<void> ReadSelectors();

  runtime::Loop& loop_;
  RuleFormReads reads_;
  runtime::Lifetime life_;
  std::string name_;
  RuleConfig working_;
  ConditionList conditions_;
  bool match_all_ = false;
  OutboundType kind_ = OutboundType::node;
  std::optional<Nodes> nodes_;
  std::optional<Selectors> selectors_;
  const database::OutboundHandler* chosen_node_ = nullptr;
  const database::HandlerSelector* chosen_selector_ = nullptr;
  std::string name_error_, node_error_, selector_error_;
  std::unique_ptr<FallbackSection> fallbacks_;
  std::vector<std::pair<int, std::function<bool()>>> validators_;
  int next_validator_ = 0;
};

// The ordered rules of one mode, edited in place; every action is followed by exactly one call of
// `on_change` with the whole configuration.
class RuleList {
 public:
  RuleList(kivo::router::RouterConfig& config,
           std::function<void(const kivo::router::RouterConfig&)> on_change)
      : config_(&config), on_change_(std::move(on_change)) {}
  // When the host rebuilds with another message.
  void adopt(kivo::router::RouterConfig& config) { config_ = &config; }
  const kivo::router::RouterConfig& config() const { return *config_; }

  // A new rule stands first.
  void add(RuleConfig rule);
  // The saved rule is a new object in the old rule's place.
  void replace(int index, RuleConfig rule);
  void remove(int index);
  // A drag from `old_index` to `new_index`, counted before the removal.
  void move(int old_index, int new_index);

 private:
  kivo::router::RouterConfig* config_;
  std::function<void(const kivo::router::RouterConfig&)> on_change_;
};

}  // namespace corvane::route_rule
