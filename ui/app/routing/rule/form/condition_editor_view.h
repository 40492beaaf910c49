#pragma once

// The editor of one all-of condition: a card with its number, the flags, the network chips and
// eight panels, each editing one group of matchers of the `Condition` in place. It stores
// nothing; after every change it calls the caller's hook. A card is bound to one `Condition`
// object for its life, so it keeps its open panels while other cards come and go.
//
// Controls are named "<scope>-…" where the caller's scope is stable for the card's life:
// "<scope>-delete", "-fake-ip", "-no-domain", "-ipv6", "-tcp", "-udp", "-icmp", "-panel-<0..7>",
// and inside the panels "-inbound-field", "-inbound-add", "-domain-…", "-ip-field", "-ip-add",
// "-src-ip-field", "-src-ip-add", "-app-type", "-app-field", "-app-add", "-app-set-add",
// "-set-name-field", "-set-name-add", "-resolve-domain", "-sniff", "-all-sniff", "-all-resolve",
// "-src-port-field", "-src-port-add", "-dst-port-field", "-dst-port-add", "-protocol-<name>";
// list chips "<scope>-<list>-<index>".

#include "kivo/router/router.pb.h"
#include "ui/app/routing/rule/mode_form.h"
#include "ui/app/routing/rule/rule_form.h"
#include "ui/l10n/l10n.h"
#include "ui/runtime/task.h"

#include <gtkmm.h>

#include <array>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace corvane::repo {
class DbHelper;
}

namespace corvane::rule_form {

using route_rule::Condition;

struct ConditionEditorDeps {
  runtime::Loop& loop;
  const l10n::AppLocalizations& l10n;
  // The set pickers and the app sets; none: the pickers are left out.
  repo::DbHelper* sets = nullptr;
};

class ConditionEditorView final : public Gtk::Box {
 public:
  static constexpr int kPanels = 8;

  // `form`, when given, gets the validators that commit typed set names, apps and inbounds on
  // Save.
  ConditionEditorView(ConditionEditorDeps deps, Condition& condition, std::string scope,
                      int position, bool deletable, std::function<void()> on_delete,
                      std::function<void()> on_change, route_rule::RouteRuleForm* form);
  ~ConditionEditorView() override;

  Condition& condition() { return condition_; }
  void SetPosition(int position, bool deletable);
  bool PanelOpen(int panel) const { return panels_[panel].get_expanded(); }
  int EnabledCount() const;
  bool WarningShown() const { return warning_.get_visible(); }

 private:
  struct ListRow;
  void OnChanged();
  void RefreshNow();
  Gtk::Box& Panel(int i);
  void BuildInbound();
  void BuildDomain();
  void BuildIp(bool source);
  void BuildApp();
  void BuildAll();
  void BuildPorts();
  void BuildProtocols();
  Gtk::Button& AddButton(const std::string& name, std::function<void()> on_press);
  Gtk::CheckButton& Check(Gtk::Box& box, const std::string& name, const std::string& label,
                          std::function<bool()> get, std::function<void(bool)> set);
  Gtk::FlowBox& Chips(Gtk::Box& box);
  void FillChips(Gtk::FlowBox& wrap, const std::string& list,
                 google::protobuf::RepeatedPtrField<std::string>& values);
  bool Commit(Gtk::Entry& entry, google::protobuf::RepeatedPtrField<std::string>& list);
  static runtime::Task<void> LoadAppSets(repo::DbHelper* db, ConditionEditorView* view);

  ConditionEditorDeps deps_;
  Condition& condition_;
  std::string scope_;
  std::function<void()> on_delete_, on_change_;
  route_rule::RouteRuleForm* form_;
  int validator_ = 0;
  std::map<route_rule::ConditionSection, bool> nontrivial_;
  bool updating_ = false;

  Gtk::Box title_row_{Gtk::ORIENTATION_HORIZONTAL, 8};
  Gtk::Label title_;
  Gtk::Button delete_;
  Gtk::Label explain_, count_, warning_;
  Gtk::FlowBox flags_;
  Gtk::Box network_row_{Gtk::ORIENTATION_HORIZONTAL, 8};
  Gtk::Label network_label_;
  std::array<std::unique_ptr<Gtk::ToggleButton>, 3> networks_;
  std::array<Gtk::Expander, kPanels> panels_;
  std::array<Gtk::Box, kPanels> bodies_;
  std::vector<std::unique_ptr<Gtk::Widget>> owned_;
  std::vector<std::function<void()>> refreshers_;
  std::vector<Gtk::CheckButton*> checks_;
  std::vector<std::function<bool()>> check_values_;
  Gtk::Entry inbound_entry_, ip_entry_, src_ip_entry_, app_entry_, set_name_entry_, src_port_entry_,
      dst_port_entry_;
  kivo::router::AppId::Type app_type_ = kivo::router::AppId::Keyword;
  std::optional<std::vector<std::string>> app_sets_;
  Gtk::MenuButton* app_set_add_ = nullptr;
  Gtk::Menu app_set_menu_;
  runtime::Lifetime lifetime_;
};

}  // namespace corvane::rule_form
