#pragma once

// What the set editors hold while a dialog is open, without GTK. The views write the fields as the
// user types and call the commands; `formData` is what Save reads: the value the dialog closes
// with, or none (the dialog stays open, with `nameError` under the name field). No form checks a
// name against other sets: the lists do that after the dialog closed.
//
// - `ClashRuleUrls`: a list of Clash rule file URLs and the URL being typed.
// - `SmallDomainSetForm`, `SmallIpSetForm`, `GreatSetForm<Config>` (large domain and IP sets),
//   `AppSetForm`, `ClashRuleSetForm` (one name and its URLs for a set of each kind).
// - `DomainEntry`, `IpEntry`, `AppIdEntry`: the fields of the dialogs that add one item to a set.

#include "kivo/common/geo/geo.pb.h"
#include "kivo/geo/geo.pb.h"
#include "kivo/router/router.pb.h"
#include "ui/data/database/records.h"
#include "ui/l10n/l10n.h"

#include <optional>
#include <string>
#include <vector>

namespace corvane::rule_set {

using l10n::TextId;

class ClashRuleUrls {
 public:
  ClashRuleUrls() = default;
  explicit ClashRuleUrls(std::vector<std::string> urls) : urls_(std::move(urls)) {}

  const std::vector<std::string>& urls() const { return urls_; }
  // Not empty, not listed yet and an https address whose host has a dot.
  bool Accepts(const std::string& text) const;
  // The add button: an accepted `typed` joins the list and the field empties; a refused one
  // stays in the field without a message.
  bool Add();
  void Remove(size_t index);
  // The embedding form's Save: an accepted `typed` joins the list; the field keeps its text.
  void CommitTyped();

  std::string typed;

 private:
  std::vector<std::string> urls_;
};

class SmallDomainSetForm {
 public:
  explicit SmallDomainSetForm(const std::optional<database::AtomicDomainSet>& row);

  void AddCode();
  void AddAttribute();
  void RemoveCode(size_t index);
  void RemoveAttribute(size_t index);
  std::optional<database::AtomicDomainSet> formData();

  std::string name, codeTyped, attributeTyped, geoUrl;
  std::vector<std::string> codes, attributes;
  ClashRuleUrls urls;
  bool useBloomFilter = false;
  bool inverse = false;
  // The set's domains, shown only; read once by whoever opens the form.
  std::vector<kivo::common::geo::Domain> domains;
  std::optional<TextId> nameError;
};

class SmallIpSetForm {
 public:
  explicit SmallIpSetForm(const std::optional<database::AtomicIpSet>& row);

  void AddCode();
  void RemoveCode(size_t index);
  std::optional<database::AtomicIpSet> formData();

  std::string name, codeTyped, geoUrl;
  // Has no field: saved as it was loaded.
  std::string filepath;
  std::vector<std::string> codes;
  ClashRuleUrls urls;
  bool inverse = false;
  // The set's CIDRs, shown only.
  std::vector<kivo::common::geo::CIDR> cidrs;
  std::optional<TextId> nameError;
};

// A large set: `GreatDomainSetConfig` or `GreatIPSetConfig`. Edits go to a copy; the caller's
// message is untouched until the list writes the result.
template <class Config>
class GreatSetForm {
 public:
  explicit GreatSetForm(const std::optional<Config>& config);

  // Appends to its own list and takes the first occurrence out of the other one.
  void Include(const std::string& set);
  void Exclude(const std::string& set);
  // The first occurrence only.
  void RemoveIncluded(const std::string& set);
  void RemoveExcluded(const std::string& set);
  // The names a menu offers from `candidates` (in their order): those its list lacks.
  std::vector<std::string> NotIncluded(const std::vector<std::string>& candidates) const;
  std::vector<std::string> NotExcluded(const std::vector<std::string>& candidates) const;
  std::optional<Config> formData();

  const Config& working() const { return working_; }
  std::string name, oppositeName;
  std::optional<TextId> nameError;

 private:
  Config working_;
};

using GreatDomainSetForm = GreatSetForm<kivo::geo::GreatDomainSetConfig>;
using GreatIpSetForm = GreatSetForm<kivo::geo::GreatIPSetConfig>;

class AppSetForm {
 public:
  explicit AppSetForm(const std::optional<database::AppSet>& row);
  // "Confirm": none while the name is empty (no message).
  std::optional<database::AppSet> formData();

  std::string name;
  ClashRuleUrls urls;
};

struct ClashRuleSetResult {
  std::vector<std::string> clashRuleUrls;
  std::string name;
};

class ClashRuleSetForm {
 public:
  // None without a name (with "Name cannot be empty") or without a URL (without a message).
  std::optional<ClashRuleSetResult> formData();

  std::string name;
  ClashRuleUrls urls;
  std::optional<TextId> nameError;
};

struct DomainEntry {
  // The order the "Type" menu offers.
  static const std::vector<kivo::common::geo::Domain::Type>& Kinds();
  // "Add": none while the field is empty; the value as typed.
  std::optional<kivo::common::geo::Domain> Result() const;

  std::string value;
  kivo::common::geo::Domain::Type type = kivo::common::geo::Domain::Plain;
};

struct IpEntryResult {
  std::optional<TextId> error;
  std::vector<kivo::common::geo::CIDR> cidrs;
};

// Every non-empty line (split at line feeds, not trimmed) is an address or a CIDR. The first
// failing line gives "Invalid IP" (no "/") or "Invalid CIDR". A bare address takes the full
// prefix; host bits stay as typed.
IpEntryResult ParseIpEntry(const std::string& text);

struct AppIdEntry {
  static const std::vector<kivo::router::AppId::Type>& Kinds();
  // The field's hint for the chosen kind.
  static std::string Hint(kivo::router::AppId::Type type);
  // "Add": none while the field is empty; the value as typed.
  std::optional<kivo::router::AppId> Result() const;

  std::string value;
  kivo::router::AppId::Type type = kivo::router::AppId::Keyword;
};

}  // namespace corvane::rule_set
