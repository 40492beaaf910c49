#pragma once

// The rule form on GTK over `RouteRuleForm`, with its fallback cards and condition editors, and
// the adaptive dialog that edits one rule ("Add Router Rule" / "Edit Rule").
//
// Controls: "rule-name", "rule-kind-node", "rule-kind-selector", "rule-kind-block", "rule-node",
// "rule-selector", "rule-match-all", "rule-add-condition", "rule-add-fallback"; conditions are
// scoped "rule-c<k>", fallback cards "fallback-<k>" ("-node", "-selector", "-delete",
// "-node-choice", "-selector-choice", "-ip-to-domain", "-match-all", "-add-condition") with
// their conditions scoped "fallback-<k>-c<j>", where k and j count the cards made by the form.

#include "ui/app/routing/rule/form/condition_editor_view.h"
#include "ui/app/routing/rule/rule_form.h"
#include "ui/widgets/adaptive_dialog.h"
#include "ui/widgets/chips.h"
#include "ui/widgets/form_fields.h"

#include <gtkmm.h>

#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace corvane::rule_form {

// The condition cards of one list, bound to their `Condition` objects.
class ConditionCards {
 public:
  ConditionCards(ConditionEditorDeps deps, Gtk::Box& box, std::string scope,
                 route_rule::RouteRuleForm* form)
      : deps_(deps), box_(box), scope_(std::move(scope)), form_(form) {}
  // Makes a card for each new condition, drops the cards of gone ones, renumbers the rest.
  void Sync(const route_rule::ConditionList& list, std::function<void(const Condition*)> remove,
            std::function<void()> on_change);
  ConditionEditorView* CardOf(const Condition* c);
  size_t size() const { return cards_.size(); }

 private:
  ConditionEditorDeps deps_;
  Gtk::Box& box_;
  std::string scope_;
  route_rule::RouteRuleForm* form_;
  int made_ = 0;
  std::vector<std::pair<const Condition*, std::unique_ptr<ConditionEditorView>>> cards_;
};

class FallbackCardView final : public Gtk::Box {
 public:
  FallbackCardView(ConditionEditorDeps deps, route_rule::RouteRuleForm& form,
                   route_rule::FallbackCard& card, std::string scope,
                   std::function<void()> on_delete);
  route_rule::FallbackCard& card() { return card_; }
  void Refresh(int position);

 private:
  void Changed();

  ConditionEditorDeps deps_;
  route_rule::RouteRuleForm& form_;
  route_rule::FallbackCard& card_;
  std::string scope_;
  int position_ = 0;
  Gtk::Box head_{Gtk::ORIENTATION_HORIZONTAL, 8};
  Gtk::Label title_;
  widgets::ChoiceChip node_chip_, selector_chip_;
  Gtk::Button delete_;
  widgets::DropDown node_, selector_;
  widgets::SwitchRow ip_to_domain_;
  Gtk::Label ip_to_domain_hint_;
  widgets::SwitchRow match_all_;
  Gtk::Box conditions_box_{Gtk::ORIENTATION_VERTICAL, 8};
  widgets::TextDivider divider_;
  Gtk::Label hint_;
  Gtk::Box list_{Gtk::ORIENTATION_VERTICAL, 8};
  Gtk::Button add_condition_;
  ConditionCards cards_;
  bool updating_ = false;
};

class RuleFormView final : public Gtk::Box {
 public:
  RuleFormView(ConditionEditorDeps deps, route_rule::RouteRuleForm& form);
  ConditionCards& conditions() { return conditions_; }

 private:
  void Refresh();

  ConditionEditorDeps deps_;
  route_rule::RouteRuleForm& form_;
  Gtk::Label name_caption_;
  Gtk::Entry name_;
  Gtk::Label name_error_;
  Gtk::Box kinds_{Gtk::ORIENTATION_HORIZONTAL, 5};
  widgets::ChoiceChip kind_node_, kind_selector_, kind_block_;
  widgets::DropDown node_, selector_;
  Gtk::Label node_error_, selector_error_;
  widgets::SwitchRow match_all_;
  Gtk::Box conditions_box_{Gtk::ORIENTATION_VERTICAL, 8};
  widgets::TextDivider divider_;
  Gtk::Label hint_;
  Gtk::Box list_{Gtk::ORIENTATION_VERTICAL, 8};
  Gtk::Button add_condition_;
  widgets::TextDivider fallback_divider_;
  Gtk::Label fallback_hint_;
  Gtk::Box fallbacks_{Gtk::ORIENTATION_VERTICAL, 8};
  Gtk::Button add_fallback_;
  ConditionCards conditions_;
  std::vector<std::unique_ptr<FallbackCardView>> fallback_cards_;
  int fallbacks_made_ = 0;
  bool updating_ = false;
  sigc::connection conn_;
};

// The dialog on one rule: a copy of `rule` (a new rule when none) in the rule form; the saved
// rule, or none when the dialog was cancelled or closed.
runtime::Task<std::optional<route_rule::RuleConfig>> EditRule(
    widgets::EditorPlace place, ConditionEditorDeps deps, route_rule::RuleFormReads reads,
    std::optional<route_rule::RuleConfig> rule);

}  // namespace corvane::rule_form
