#pragma once

// The DNS editors without GTK: the kinds of a single server, the server form, the concurrent and
// serial group forms, the static record form, the DNS rule form with its summary, and the edits
// of a route mode's DNS rules and internal servers. Forms check their inputs and build the message
// to store; they write nothing. Errors are text ids, chosen here and looked up by the views.

#include "kivo/dns/dns.pb.h"
#include "ui/data/database/records.h"
#include "ui/l10n/l10n.h"

#include <array>
#include <cstddef>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace corvane::dns {

// --- Kinds ---

// In the order of the server form's kind menu.
enum class DnsServerType { fake, plain, doh, tls, quic, go, empty };
inline constexpr std::array<DnsServerType, 7> kDnsServerTypes = {
    DnsServerType::fake, DnsServerType::plain, DnsServerType::doh,  DnsServerType::tls,
    DnsServerType::quic, DnsServerType::go,    DnsServerType::empty};
// "Fake", "UDP/TCP", "HTTPS", "TLS", "QUIC", "Go", "Empty": the same in every language.
std::string_view DnsServerTypeLabel(DnsServerType type);
// The kind of a stored single server; a row without a single-server message (a group), or one
// whose message has no case, is `plain`.
DnsServerType GetDnsServerType(const database::DnsServer& row);
DnsServerType GetDnsServerType(const kivo::dns::DnsServerConfig& config);

// The largest value the message's unsigned 32-bit fields take.
inline constexpr int64_t kMaxUint32 = 4294967295;

// --- Single server form ---

enum class DnsServerField { name, type, pool, lruSize, address, clientIp, cacheDuration };

// The form's inputs; they keep their text when the kind changes.
struct DnsServerFormFields {
  std::string name;
  std::string pool;
  std::string lruSize = "6666";
  // Shared by plain, DoH, TLS and QUIC.
  std::string address;
  std::string clientIp;
  std::string cacheDuration;
  std::vector<std::string> ipTags;
  bool useDefaultDns = false;
  std::optional<DnsServerType> type = DnsServerType::plain;
};

// The inputs filled from a stored row, as the edit form opens.
DnsServerFormFields DnsServerFormFieldsOf(const database::DnsServer& row);
// Whether the form shows `field` for the fields' kind (only shown inputs are checked).
bool DnsServerFieldShown(const DnsServerFormFields& fields, DnsServerField field);
// The check of one input (as it runs when the input changes); none when it passes. A field that is
// not shown passes.
std::optional<l10n::TextId> CheckDnsServerField(const DnsServerFormFields& fields,
                                                DnsServerField field);

struct DnsServerFormErrors {
  std::optional<l10n::TextId> name, type, pool, lruSize, address, clientIp, cacheDuration;
  std::optional<l10n::TextId> Of(DnsServerField field) const;
  bool Any() const;
};
DnsServerFormErrors ValidateDnsServerForm(const DnsServerFormFields& fields);
// The configuration to store, or the messages of the inputs that failed.
std::variant<kivo::dns::DnsServerConfig, DnsServerFormErrors> DnsServerFormData(
    const DnsServerFormFields& fields);

// The checks, also used on their own.
std::vector<std::string> SplitCsv(std::string_view text);
// Each piece "host:port" or "[ipv6]:port" with an address or domain host; no piece passes only
// when `optional`.
std::optional<l10n::TextId> ValidAddressPorts(std::string_view text, bool optional);
// An "https" URI with a host.
std::optional<l10n::TextId> ValidDohUrl(std::string_view text);

// --- Concurrent and serial group forms ---

enum class DnsGroupKind { concurrent, serial };

struct DnsGroupFormErrors {
  std::optional<l10n::TextId> name, interval;
  bool noMembers = false;
};

class DnsGroupForm {
 public:
  // `offered`: the servers that may become members (the list leaves out the edited group).
  DnsGroupForm(DnsGroupKind kind, std::vector<database::DnsServer> offered,
               const database::DnsServer* editing = nullptr);

  DnsGroupKind kind() const { return kind_; }
  std::string name;
  // The serial form only.
  std::string interval = "1";

  const std::vector<std::string>& members() const { return members_; }
  // The offered servers not yet chosen, in the offered order.
  std::vector<database::DnsServer> unselectedServers() const;
  // "name (kind label)" for each of `unselectedServers`.
  std::vector<std::string> menuEntries() const;
  bool canAdd() const { return !unselectedServers().empty(); }
  void add(const std::string& member) { members_.push_back(member); }
  void removeAt(size_t index);
  // A drag from `from` dropped before the row at `to` (as the list reports it): a later target
  // lands one earlier, where the row was dropped.
  void move(size_t from, size_t to);
  // Stable keys of the member rows: "concurrent-a-0".
  std::string rowKey(size_t index) const;

  // The checks of Save.
  DnsGroupFormErrors Validate() const;
  std::optional<kivo::dns::ConcurrentDnsServer> ConcurrentData() const;
  std::optional<kivo::dns::SerialDnsServer> SerialData() const;

 private:
  DnsGroupKind kind_;
  std::vector<database::DnsServer> offered_;
  std::vector<std::string> members_;
};

// --- Static record form ---

struct DnsRecordFields {
  std::string domain;
  std::string ips;
  std::string proxiedDomain;
};
DnsRecordFields DnsRecordFieldsOf(const kivo::dns::Record& record);
struct DnsRecordErrors {
  std::optional<l10n::TextId> domain, ips;
  bool Any() const { return domain || ips; }
};
std::variant<kivo::dns::Record, DnsRecordErrors> DnsRecordFormData(const DnsRecordFields& fields);

// --- DNS rules ---

// The fourteen query types in menu order, with their shown names ("DnsType_A", ...).
const std::vector<kivo::dns::DnsType>& DnsTypes();
std::string DnsTypeName(kivo::dns::DnsType type);

// The summary rows of a rule's tile: "Match All", "Domain Set: a, b", "Type: DnsType_A".
std::vector<std::string> DnsRuleSummary(const kivo::dns::DnsRuleConfig& rule,
                                        const l10n::AppLocalizations& texts);
// The label of the chip that leads a rule's tile.
inline const std::string& LeadingDnsRuleLabel(const kivo::dns::DnsRuleConfig& rule) {
  return rule.dns_server_name();
}

class DnsRuleForm {
 public:
  explicit DnsRuleForm(const std::optional<kivo::dns::DnsRuleConfig>& rule = std::nullopt);

  std::string ruleName;

  const kivo::dns::DnsRuleConfig& working() const { return working_; }
  // For the domain condition editor, which edits `domains` and `domain_tags` in place; call
  // `updateNontrivial` after each change.
  kivo::dns::DnsRuleConfig& mutableWorking() { return working_; }
  void updateNontrivial();
  // Adds the type at the end when absent, removes it when present.
  void toggleType(kivo::dns::DnsType type);
  bool typesEnabled() const { return types_enabled_; }
  bool domainEnabled() const { return domain_enabled_; }
  int enabledConditions() const { return (types_enabled_ ? 1 : 0) + (domain_enabled_ ? 1 : 0); }

  // The rows of every DNS server, read once; the first named as the rule's server is selected
  // unless one already is.
  void serversLoaded(std::vector<database::DnsServer> rows);
  const std::vector<database::DnsServer>& servers() const { return servers_; }
  std::optional<size_t> selected() const { return selected_; }
  void select(size_t index);

  std::optional<l10n::TextId> nameError() const { return name_error_; }
  std::optional<l10n::TextId> serverError() const { return server_error_; }
  // The rule to store; none keeps the dialog open with the messages set.
  std::optional<kivo::dns::DnsRuleConfig> formData();

 private:
  kivo::dns::DnsRuleConfig working_;
  bool types_enabled_ = false;
  bool domain_enabled_ = false;
  std::vector<database::DnsServer> servers_;
  std::optional<size_t> selected_;
  std::optional<l10n::TextId> name_error_;
  std::optional<l10n::TextId> server_error_;
};

// The DNS side of a custom route mode's page: its rules and its internal servers, edited in place
// on the mode row; each change reports the mode to the owner, which stores it and tells the
// routing state.
class ModeDnsEditor {
 public:
  using Changed = std::function<void(const database::CustomRouteMode&)>;
  ModeDnsEditor(database::CustomRouteMode mode, Changed changed);

  const database::CustomRouteMode& mode() const { return mode_; }
  // The owner hands over the mode again when its row changes.
  void setMode(database::CustomRouteMode mode) { mode_ = std::move(mode); }

  // A new rule goes to the top.
  void addRule(kivo::dns::DnsRuleConfig rule);
  void replaceRule(size_t index, kivo::dns::DnsRuleConfig rule);
  void removeRule(size_t index);
  // From `from` to the drop position `to`: one less when it lies after `from`.
  void moveRule(size_t from, size_t to);

  // Appends, also a name the list already holds.
  void addInternalServer(const std::string& name);
  // Removes the first occurrence.
  void removeInternalServer(const std::string& name);

 private:
  void Report();
  database::CustomRouteMode mode_;
  Changed changed_;
};

}  // namespace corvane::dns
