#pragma once

// The DNS screens on GTK: the DNS page of the routing page (servers and static records, chosen by
// two chips), the editors of servers, groups, records and DNS rules, and the DNS part of a route
// mode's page (its DNS rules and internal servers). The rules live in ui/app/routing/dns; these
// views draw the holders' states and hand the user's choices to them.

#include "ui/app/routing/dns/dns_cubits.h"
#include "ui/app/routing/dns/dns_forms.h"
#include "ui/app/routing/repo/db_helper.h"
#include "ui/widgets/adaptive_dialog.h"
#include "ui/widgets/card_grid.h"
#include "ui/widgets/chips.h"
#include "ui/widgets/scoped_connection.h"

#include <gtkmm.h>

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace corvane::dns_view {

struct DnsViewDeps {
  runtime::Loop& loop;
  repo::DbHelper& db;
  common::RootNotices& notices;
  const l10n::AppLocalizations& l10n;
  // Where editors open.
  std::function<widgets::EditorPlace()> place;
};

// The editors; each gives what Save built, or none when cancelled.
runtime::Task<std::optional<kivo::dns::DnsServerConfig>> showDnsServerForm(
    widgets::EditorPlace place, repo::DbHelper& db, std::string title,
    std::optional<database::DnsServer> row);
runtime::Task<std::optional<kivo::dns::ConcurrentDnsServer>> showConcurrentDnsServerForm(
    widgets::EditorPlace place, std::string title, std::vector<database::DnsServer> offered,
    std::optional<database::DnsServer> row);
runtime::Task<std::optional<kivo::dns::SerialDnsServer>> showSerialDnsServerForm(
    widgets::EditorPlace place, std::string title, std::vector<database::DnsServer> offered,
    std::optional<database::DnsServer> row);
runtime::Task<std::optional<kivo::dns::Record>> showDnsRecordForm(
    widgets::EditorPlace place, std::string title, std::optional<kivo::dns::Record> record);
// `domain_editor`, when given, builds the domain condition's editor over the rule's domains and
// domain sets and calls its argument after each change.
using DomainEditor =
    std::function<std::unique_ptr<Gtk::Widget>(kivo::dns::DnsRuleConfig&, std::function<void()>)>;
// The routing rules' domain panel (`set_picker::DomainPanel`) over a DNS rule's `domains` and
// `domain_tags`, scoped "dns-rule". Controls: "dns-rule-domain-<i>", "dns-rule-domain-collector-…", "dns-rule-domain-set-<i>",
// "dns-rule-domain-set-add".
DomainEditor RuleDomainEditorFor(runtime::Loop& loop, repo::DbHelper& db,
                                 const l10n::AppLocalizations& l10n);
runtime::Task<std::optional<kivo::dns::DnsRuleConfig>> showDnsRuleForm(
    widgets::EditorPlace place, repo::DnsRepo& repo, std::string title,
    std::optional<kivo::dns::DnsRuleConfig> rule, DomainEditor domain_editor = {});

class DnsServersView final : public Gtk::Box {
 public:
  explicit DnsServersView(const DnsViewDeps& d);
  ~DnsServersView() override;
  dns::DnsServersCubit& cubit() { return list_; }
  widgets::CardGrid& grid() { return grid_; }

 private:
  std::unique_ptr<Gtk::Widget> Card(size_t index);
  runtime::Task<void> Add(int sort);
  runtime::Task<void> Edit(database::DnsServer row, int sort);

  DnsViewDeps d_;
  dns::DnsServersCubit list_;
  Gtk::MenuButton add_;
  Gtk::Menu menu_;
  std::vector<std::unique_ptr<Gtk::MenuItem>> items_;
  widgets::CardGrid grid_;
  // The rows in card order: single, concurrent, serial; and which sort each is.
  std::vector<std::pair<int, database::DnsServer>> rows_;
  widgets::ScopedConnection conn_;
  runtime::Lifetime lifetime_;
};

class DnsRecordsView final : public Gtk::Box {
 public:
  explicit DnsRecordsView(const DnsViewDeps& d);
  ~DnsRecordsView() override;
  dns::DnsRecordsCubit& cubit();
  widgets::CardGrid& grid() { return grid_; }

 private:
  // The records are read when the list first shows: the page opens on the servers, and a long
  // record list would hold their first frame up.
  void Start();
  std::unique_ptr<Gtk::Widget> Card(size_t index);
  runtime::Task<void> Open(std::optional<database::DnsRecord> row);

  DnsViewDeps d_;
  std::unique_ptr<dns::DnsRecordsCubit> list_;
  Gtk::Button add_;
  Gtk::Label empty_;
  widgets::CardGrid grid_;
  widgets::ScopedConnection conn_;
  runtime::Lifetime lifetime_;
};

// The "DNS" segment of the routing page.
class DnsPageView final : public Gtk::Box {
 public:
  explicit DnsPageView(const DnsViewDeps& d);
  DnsServersView& servers() { return servers_; }
  DnsRecordsView& records() { return records_; }

 private:
  void Choose(int section);
  widgets::ChipWrap chips_;
  widgets::ChoiceChip server_chip_, record_chip_;
  Gtk::Stack stack_;
  DnsServersView servers_;
  DnsRecordsView records_;
};

// The DNS part of a route mode's page: the rules (read-only for a built-in mode, editable for a
// custom one) and the internal servers. `editor` holds the mode row; its change callback stores
// the mode. Below 600 the server chip of a rule stands under the rule's name. Without a
// `domain_editor` the rule form's domain panel holds `RuleDomainEditorFor`'s.
class ModeDnsView final : public Gtk::Box {
 public:
  ModeDnsView(const DnsViewDeps& d, dns::ModeDnsEditor& editor, bool editable,
              DomainEditor domain_editor = {});
  ~ModeDnsView() override;
  // Rebuilds from the editor's mode (after the owner handed a new row over).
  void Refresh();

 private:
  void Build();
  void OnWidth(int width);
  runtime::Task<void> AddRule();
  runtime::Task<void> EditRule(size_t index);

  DnsViewDeps d_;
  dns::ModeDnsEditor& editor_;
  bool editable_;
  DomainEditor domain_editor_;
  bool compact_ = false;
  Gtk::Label rules_title_, internal_title_;
  Gtk::Button add_rule_;
  Gtk::Box rules_{Gtk::ORIENTATION_VERTICAL, 0};
  Gtk::Box internal_{Gtk::ORIENTATION_HORIZONTAL, 10};
  std::vector<std::unique_ptr<Gtk::Widget>> parts_;
  std::unique_ptr<dns::DnsServerPickerCubit> picker_;
  widgets::ScopedConnection picker_conn_;
  runtime::Lifetime lifetime_;
};

}  // namespace corvane::dns_view
