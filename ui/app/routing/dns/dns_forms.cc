#include "ui/app/routing/dns/dns_forms.h"

#include "ui/common/form_integer.h"
#include "ui/common/validators.h"

#include <algorithm>

namespace corvane::dns {

using l10n::TextId;
using Error = std::optional<l10n::TextId>;

namespace {

std::string_view Trim(std::string_view s) {
  const auto is_space = [](char c) {
    return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v';
  };
  while (!s.empty() && is_space(s.front())) s.remove_prefix(1);
  while (!s.empty() && is_space(s.back())) s.remove_suffix(1);
  return s;
}

std::string Join(const auto& items, std::string_view sep) {
  std::string out;
  for (const auto& item : items) {
    if (!out.empty()) out += sep;
    out += item;
  }
  return out;
}

Error Required(std::string_view text) {
  if (Trim(text).empty()) return TextId::kDnsFieldEmpty;
  return std::nullopt;
}

Error ValidPool(std::string_view text) {
  if (Error e = Required(text)) return e;
  for (const std::string& piece : SplitCsv(text)) {
    if (!common::isValidCidr(piece)) return TextId::kDnsInvalidCidr;
  }
  return std::nullopt;
}

// Integers as the forms read them; both message fields are unsigned 32-bit, so larger values are
// refused rather than cut.
Error ValidPositiveInt(std::string_view text) {
  if (Error e = Required(text)) return e;
  if (!common::ParseFormIntegerIn(text, 1, kMaxUint32)) return TextId::kDnsInvalidInterval;
  return std::nullopt;
}

Error ValidOptionalNonNegativeInt(std::string_view text) {
  if (Trim(text).empty()) return std::nullopt;
  if (!common::ParseFormIntegerIn(text, 0, kMaxUint32)) return TextId::kDnsInvalidInterval;
  return std::nullopt;
}

Error ValidQuicAddress(std::string_view text) {
  if (Error e = Required(text)) return e;
  if (!common::isValidAddressPort(Trim(text))) return TextId::kDnsInvalidAddress;
  return std::nullopt;
}

Error ValidClientIp(std::string_view text) {
  std::string_view t = Trim(text);
  if (!t.empty() && !common::isValidIp(t)) return TextId::kDnsInvalidIp;
  return std::nullopt;
}

uint32_t ReadUint32(std::string_view text) {
  return static_cast<uint32_t>(common::ParseFormIntegerIn(text, 0, kMaxUint32).value_or(0));
}

}  // namespace

// --- Kinds ---

std::string_view DnsServerTypeLabel(DnsServerType type) {
  switch (type) {
    case DnsServerType::fake:
      return "Fake";
    case DnsServerType::plain:
      return "UDP/TCP";
    case DnsServerType::doh:
      return "HTTPS";
    case DnsServerType::tls:
      return "TLS";
    case DnsServerType::quic:
      return "QUIC";
    case DnsServerType::go:
      return "Go";
    case DnsServerType::empty:
      return "Empty";
  }
  return "UDP/TCP";
}

DnsServerType GetDnsServerType(const kivo::dns::DnsServerConfig& c) {
  if (c.has_fake_dns_server()) return DnsServerType::fake;
  if (c.has_plain_dns_server()) return DnsServerType::plain;
  if (c.has_doh_dns_server()) return DnsServerType::doh;
  if (c.has_tls_dns_server()) return DnsServerType::tls;
  if (c.has_quic_dns_server()) return DnsServerType::quic;
  if (c.has_go_dns_server()) return DnsServerType::go;
  if (c.has_empty_dns_server()) return DnsServerType::empty;
  return DnsServerType::plain;
}

DnsServerType GetDnsServerType(const database::DnsServer& row) {
  if (!row.dnsServer) return DnsServerType::plain;
  return GetDnsServerType(*row.dnsServer);
}

// --- Single server form ---

std::vector<std::string> SplitCsv(std::string_view text) {
  std::vector<std::string> out;
  size_t start = 0;
  while (start <= text.size()) {
    size_t comma = text.find(',', start);
    if (comma == std::string_view::npos) comma = text.size();
    std::string_view piece = Trim(text.substr(start, comma - start));
    if (!piece.empty()) out.emplace_back(piece);
    start = comma + 1;
  }
  return out;
}

Error ValidAddressPorts(std::string_view text, bool optional) {
  const std::vector<std::string> pieces = SplitCsv(text);
  if (pieces.empty()) return optional ? Error() : Error(TextId::kDnsFieldEmpty);
  for (const std::string& piece : pieces) {
    auto parts = common::splitHostPort(piece);
    bool ok = parts.has_value() &&
              (common::isValidIp(parts->first) || common::isDomain(parts->first)) &&
              common::isValidPort(parts->second);
    if (!ok) return TextId::kDnsInvalidAddress;
  }
  return std::nullopt;
}

Error ValidDohUrl(std::string_view text) {
  if (Error e = Required(text)) return e;
  std::string_view t = Trim(text);
  constexpr std::string_view kScheme = "https://";
  if (t.substr(0, kScheme.size()) != kScheme) return TextId::kDnsInvalidUrl;
  for (char c : t) {
    if (static_cast<unsigned char>(c) <= ' ') return TextId::kDnsInvalidUrl;
  }
  std::string_view authority = t.substr(kScheme.size());
  authority = authority.substr(0, authority.find_first_of("/?#"));
  if (size_t at = authority.rfind('@'); at != std::string_view::npos) {
    authority = authority.substr(at + 1);
  }
  std::string_view host = authority;
  if (!host.empty() && host.front() == '[') {
    size_t close = host.find(']');
    if (close == std::string_view::npos) return TextId::kDnsInvalidUrl;
    std::string_view rest = host.substr(close + 1);
    if (!rest.empty() && rest.front() != ':') return TextId::kDnsInvalidUrl;
    host = host.substr(1, close - 1);
    if (!common::isValidIp(host)) return TextId::kDnsInvalidUrl;
  } else {
    size_t colon = host.find(':');
    std::string_view port = colon == std::string_view::npos ? "" : host.substr(colon + 1);
    host = host.substr(0, colon);
    if (colon != std::string_view::npos && !port.empty() && !common::isValidPort(port)) {
      return TextId::kDnsInvalidUrl;
    }
  }
  if (host.empty()) return TextId::kDnsInvalidUrl;
  return std::nullopt;
}

DnsServerFormFields DnsServerFormFieldsOf(const database::DnsServer& row) {
  DnsServerFormFields f;
  f.name = row.name;
  f.type = GetDnsServerType(row);
  if (!row.dnsServer) return f;
  const kivo::dns::DnsServerConfig& c = *row.dnsServer;
  f.ipTags.assign(c.ip_tags().begin(), c.ip_tags().end());
  f.clientIp = c.client_ip();
  if (c.cache_duration() != 0) f.cacheDuration = std::to_string(c.cache_duration());
  if (c.has_fake_dns_server()) {
    std::vector<std::string> cidrs;
    for (const auto& pool : c.fake_dns_server().pool_configs()) cidrs.push_back(pool.cidr());
    f.pool = Join(cidrs, ",");
    if (c.fake_dns_server().pool_configs_size() > 0) {
      f.lruSize = std::to_string(c.fake_dns_server().pool_configs(0).lru_size());
    }
  } else if (c.has_plain_dns_server()) {
    f.useDefaultDns = c.plain_dns_server().use_default_dns();
    f.address = Join(c.plain_dns_server().addresses(), ",");
  } else if (c.has_doh_dns_server()) {
    f.address = c.doh_dns_server().url();
  } else if (c.has_tls_dns_server()) {
    f.address = Join(c.tls_dns_server().addresses(), ",");
  } else if (c.has_quic_dns_server()) {
    f.address = c.quic_dns_server().address();
  }
  return f;
}

bool DnsServerFieldShown(const DnsServerFormFields& f, DnsServerField field) {
  if (field == DnsServerField::name || field == DnsServerField::type) return true;
  if (!f.type) return false;
  const DnsServerType t = *f.type;
  switch (field) {
    case DnsServerField::pool:
    case DnsServerField::lruSize:
      return t == DnsServerType::fake;
    case DnsServerField::address:
      return t == DnsServerType::plain || t == DnsServerType::doh || t == DnsServerType::tls ||
             t == DnsServerType::quic;
    case DnsServerField::clientIp:
      return t != DnsServerType::fake && t != DnsServerType::empty && t != DnsServerType::go;
    case DnsServerField::cacheDuration:
      return t != DnsServerType::fake && t != DnsServerType::empty;
    default:
      return true;
  }
}

Error CheckDnsServerField(const DnsServerFormFields& f, DnsServerField field) {
  if (!DnsServerFieldShown(f, field)) return std::nullopt;
  switch (field) {
    case DnsServerField::name:
      return Required(f.name);
    case DnsServerField::type:
      return f.type ? Error() : Error(TextId::kDnsFieldEmpty);
    case DnsServerField::pool:
      return ValidPool(f.pool);
    case DnsServerField::lruSize:
      return ValidPositiveInt(f.lruSize);
    case DnsServerField::address:
      switch (*f.type) {
        case DnsServerType::plain:
          return ValidAddressPorts(f.address, f.useDefaultDns);
        case DnsServerType::tls:
          return ValidAddressPorts(f.address, false);
        case DnsServerType::doh:
          return ValidDohUrl(f.address);
        case DnsServerType::quic:
          return ValidQuicAddress(f.address);
        default:
          return std::nullopt;
      }
    case DnsServerField::clientIp:
      return ValidClientIp(f.clientIp);
    case DnsServerField::cacheDuration:
      return ValidOptionalNonNegativeInt(f.cacheDuration);
  }
  return std::nullopt;
}

std::optional<l10n::TextId> DnsServerFormErrors::Of(DnsServerField field) const {
  switch (field) {
    case DnsServerField::name:
      return name;
    case DnsServerField::type:
      return type;
    case DnsServerField::pool:
      return pool;
    case DnsServerField::lruSize:
      return lruSize;
    case DnsServerField::address:
      return address;
    case DnsServerField::clientIp:
      return clientIp;
    case DnsServerField::cacheDuration:
      return cacheDuration;
  }
  return std::nullopt;
}

bool DnsServerFormErrors::Any() const {
  return name || type || pool || lruSize || address || clientIp || cacheDuration;
}

DnsServerFormErrors ValidateDnsServerForm(const DnsServerFormFields& f) {
  DnsServerFormErrors e;
  e.name = CheckDnsServerField(f, DnsServerField::name);
  e.type = CheckDnsServerField(f, DnsServerField::type);
  e.pool = CheckDnsServerField(f, DnsServerField::pool);
  e.lruSize = CheckDnsServerField(f, DnsServerField::lruSize);
  e.address = CheckDnsServerField(f, DnsServerField::address);
  e.clientIp = CheckDnsServerField(f, DnsServerField::clientIp);
  e.cacheDuration = CheckDnsServerField(f, DnsServerField::cacheDuration);
  return e;
}

std::variant<kivo::dns::DnsServerConfig, DnsServerFormErrors> DnsServerFormData(
    const DnsServerFormFields& f) {
  DnsServerFormErrors errors = ValidateDnsServerForm(f);
  if (errors.Any() || !f.type) return errors;
  kivo::dns::DnsServerConfig c;
  c.set_name(std::string(Trim(f.name)));
  const std::vector<std::string> addresses = SplitCsv(f.address);
  switch (*f.type) {
    case DnsServerType::fake: {
      const uint32_t lru = ReadUint32(f.lruSize);
      auto* fake = c.mutable_fake_dns_server();
      for (const std::string& cidr : SplitCsv(f.pool)) {
        auto* pool = fake->add_pool_configs();
        pool->set_cidr(cidr);
        pool->set_lru_size(lru);
      }
      return c;
    }
    case DnsServerType::plain:
      for (const auto& a : addresses) c.mutable_plain_dns_server()->add_addresses(a);
      c.mutable_plain_dns_server()->set_use_default_dns(f.useDefaultDns);
      break;
    case DnsServerType::tls:
      for (const auto& a : addresses) c.mutable_tls_dns_server()->add_addresses(a);
      break;
    case DnsServerType::doh:
      c.mutable_doh_dns_server()->set_url(std::string(Trim(f.address)));
      break;
    case DnsServerType::quic:
      c.mutable_quic_dns_server()->set_address(std::string(Trim(f.address)));
      break;
    case DnsServerType::go:
      c.mutable_go_dns_server();
      break;
    case DnsServerType::empty:
      c.mutable_empty_dns_server();
      break;
  }
  // Carried as the inputs hold them, also where the kind does not show the input.
  c.set_client_ip(std::string(Trim(f.clientIp)));
  c.set_cache_duration(ReadUint32(f.cacheDuration));
  for (const auto& tag : f.ipTags) c.add_ip_tags(tag);
  return c;
}

// --- Group forms ---

DnsGroupForm::DnsGroupForm(DnsGroupKind kind, std::vector<database::DnsServer> offered,
                           const database::DnsServer* editing)
    : kind_(kind), offered_(std::move(offered)) {
  if (editing == nullptr) return;
  if (kind == DnsGroupKind::concurrent && editing->concurrentDnsServer) {
    name = editing->concurrentDnsServer->name();
    members_.assign(editing->concurrentDnsServer->dns_servers().begin(),
                    editing->concurrentDnsServer->dns_servers().end());
  } else if (kind == DnsGroupKind::serial && editing->serialDnsServer) {
    name = editing->serialDnsServer->name();
    members_.assign(editing->serialDnsServer->dns_servers().begin(),
                    editing->serialDnsServer->dns_servers().end());
    interval = std::to_string(editing->serialDnsServer->interval());
  }
}

std::vector<database::DnsServer> DnsGroupForm::unselectedServers() const {
  std::vector<database::DnsServer> out;
  for (const auto& s : offered_) {
    if (std::find(members_.begin(), members_.end(), s.name) == members_.end()) out.push_back(s);
  }
  return out;
}

std::vector<std::string> DnsGroupForm::menuEntries() const {
  std::vector<std::string> out;
  for (const auto& s : unselectedServers()) {
    out.push_back(s.name + " (" + std::string(DnsServerTypeLabel(GetDnsServerType(s))) + ")");
  }
  return out;
}

void DnsGroupForm::removeAt(size_t index) {
  if (index < members_.size()) members_.erase(members_.begin() + static_cast<ptrdiff_t>(index));
}

void DnsGroupForm::move(size_t from, size_t to) {
  if (from >= members_.size() || to > members_.size()) return;
  if (to > from) --to;
  std::string m = std::move(members_[from]);
  members_.erase(members_.begin() + static_cast<ptrdiff_t>(from));
  members_.insert(members_.begin() + static_cast<ptrdiff_t>(to), std::move(m));
}

std::string DnsGroupForm::rowKey(size_t index) const {
  std::string prefix = kind_ == DnsGroupKind::concurrent ? "concurrent-" : "serial-";
  return prefix + (index < members_.size() ? members_[index] : "") + "-" + std::to_string(index);
}

DnsGroupFormErrors DnsGroupForm::Validate() const {
  DnsGroupFormErrors e;
  if (Trim(name).empty()) e.name = TextId::kDnsFieldRequired;
  if (kind_ == DnsGroupKind::serial) {
    if (Trim(interval).empty()) {
      e.interval = TextId::kDnsFieldRequired;
    } else if (!common::ParseFormIntegerIn(interval, 0, kMaxUint32)) {
      // A negative interval or one past the unsigned 32-bit field is no interval either.
      e.interval = TextId::kDnsInvalidInterval;
    }
  }
  e.noMembers = members_.empty();
  return e;
}

std::optional<kivo::dns::ConcurrentDnsServer> DnsGroupForm::ConcurrentData() const {
  DnsGroupFormErrors e = Validate();
  if (e.name || e.interval || e.noMembers) return std::nullopt;
  kivo::dns::ConcurrentDnsServer g;
  for (const auto& m : members_) g.add_dns_servers(m);
  g.set_name(std::string(Trim(name)));
  return g;
}

std::optional<kivo::dns::SerialDnsServer> DnsGroupForm::SerialData() const {
  DnsGroupFormErrors e = Validate();
  if (e.name || e.interval || e.noMembers) return std::nullopt;
  kivo::dns::SerialDnsServer g;
  for (const auto& m : members_) g.add_dns_servers(m);
  g.set_interval(ReadUint32(interval));
  g.set_name(std::string(Trim(name)));
  return g;
}

// --- Records ---

DnsRecordFields DnsRecordFieldsOf(const kivo::dns::Record& r) {
  return {r.domain(), Join(r.ip(), ", "), r.proxied_domain()};
}

std::variant<kivo::dns::Record, DnsRecordErrors> DnsRecordFormData(const DnsRecordFields& f) {
  DnsRecordErrors e;
  if (f.domain.empty()) e.domain = TextId::kDnsFieldEmpty;
  const std::vector<std::string> ips = SplitCsv(f.ips);
  for (const auto& ip : ips) {
    if (!common::isValidIp(ip)) {
      e.ips = TextId::kDnsInvalidIp;
      break;
    }
  }
  if (e.Any()) return e;
  kivo::dns::Record r;
  r.set_domain(f.domain);
  for (const auto& ip : ips) r.add_ip(ip);
  r.set_proxied_domain(f.proxiedDomain);
  return r;
}

// --- Rules ---

const std::vector<kivo::dns::DnsType>& DnsTypes() {
  static const std::vector<kivo::dns::DnsType> types = [] {
    std::vector<kivo::dns::DnsType> out;
    for (int v = kivo::dns::DnsType_MIN; v <= kivo::dns::DnsType_MAX; ++v) {
      out.push_back(static_cast<kivo::dns::DnsType>(v));
    }
    return out;
  }();
  return types;
}

std::string DnsTypeName(kivo::dns::DnsType type) { return kivo::dns::DnsType_Name(type); }

std::vector<std::string> DnsRuleSummary(const kivo::dns::DnsRuleConfig& rule,
                                        const l10n::AppLocalizations& texts) {
  std::vector<std::string> out;
  if (rule.domains().empty() && rule.domain_tags().empty() && rule.included_types().empty()) {
    out.push_back(texts.Text(TextId::kDnsMatchAll));
  }
  if (!rule.domain_tags().empty()) {
    out.push_back(texts.Text(TextId::kDnsDomainSet) + ": " + Join(rule.domain_tags(), ", "));
  }
  if (!rule.included_types().empty()) {
    std::vector<std::string> names;
    for (int t : rule.included_types()) names.push_back(DnsTypeName(kivo::dns::DnsType(t)));
    out.push_back(texts.Text(TextId::kDnsTypeCaption) + ": " + Join(names, ", "));
  }
  return out;
}

DnsRuleForm::DnsRuleForm(const std::optional<kivo::dns::DnsRuleConfig>& rule) {
  if (rule) {
    ruleName = rule->rule_name();
    working_.MergeFrom(*rule);
  }
  updateNontrivial();
}

void DnsRuleForm::updateNontrivial() {
  types_enabled_ = !working_.included_types().empty();
  domain_enabled_ = !working_.domains().empty() || !working_.domain_tags().empty();
}

void DnsRuleForm::toggleType(kivo::dns::DnsType type) {
  auto* types = working_.mutable_included_types();
  auto it = std::find(types->begin(), types->end(), static_cast<int>(type));
  if (it != types->end()) {
    types->erase(it);
  } else {
    types->Add(type);
  }
  updateNontrivial();
}

void DnsRuleForm::serversLoaded(std::vector<database::DnsServer> rows) {
  servers_ = std::move(rows);
  if (selected_) {
    // The selection came before the rows; nothing to match.
    if (*selected_ >= servers_.size()) selected_.reset();
    return;
  }
  for (size_t i = 0; i < servers_.size(); ++i) {
    if (servers_[i].name == working_.dns_server_name()) {
      selected_ = i;
      break;
    }
  }
}

void DnsRuleForm::select(size_t index) {
  if (index >= servers_.size()) return;
  selected_ = index;
  server_error_.reset();
}

std::optional<kivo::dns::DnsRuleConfig> DnsRuleForm::formData() {
  name_error_ = ruleName.empty() ? Error(TextId::kDnsEnterRuleName) : Error();
  if (name_error_) return std::nullopt;
  if (!selected_) {
    server_error_ = TextId::kDnsSelectAtLeastOne;
    return std::nullopt;
  }
  kivo::dns::DnsRuleConfig out = working_;
  out.set_dns_server_name(servers_[*selected_].name);
  out.set_rule_name(ruleName);
  return out;
}

// --- A mode's DNS ---

ModeDnsEditor::ModeDnsEditor(database::CustomRouteMode mode, Changed changed)
    : mode_(std::move(mode)), changed_(std::move(changed)) {}

void ModeDnsEditor::Report() {
  if (changed_) changed_(mode_);
}

void ModeDnsEditor::addRule(kivo::dns::DnsRuleConfig rule) {
  auto* rules = mode_.dnsRules.mutable_rules();
  *rules->Add() = std::move(rule);
  for (int i = rules->size() - 1; i > 0; --i) rules->SwapElements(i, i - 1);
  Report();
}

void ModeDnsEditor::replaceRule(size_t index, kivo::dns::DnsRuleConfig rule) {
  if (index >= static_cast<size_t>(mode_.dnsRules.rules_size())) return;
  *mode_.dnsRules.mutable_rules(static_cast<int>(index)) = std::move(rule);
  Report();
}

void ModeDnsEditor::removeRule(size_t index) {
  auto* rules = mode_.dnsRules.mutable_rules();
  if (index >= static_cast<size_t>(rules->size())) return;
  rules->erase(rules->begin() + static_cast<ptrdiff_t>(index));
  Report();
}

void ModeDnsEditor::moveRule(size_t from, size_t to) {
  auto* rules = mode_.dnsRules.mutable_rules();
  const size_t n = static_cast<size_t>(rules->size());
  if (from >= n || to > n) return;
  if (to > from) --to;
  kivo::dns::DnsRuleConfig moved = std::move(*rules->Mutable(static_cast<int>(from)));
  rules->erase(rules->begin() + static_cast<ptrdiff_t>(from));
  *rules->Add() = std::move(moved);
  for (int i = rules->size() - 1; i > static_cast<int>(to); --i) rules->SwapElements(i, i - 1);
  Report();
}

void ModeDnsEditor::addInternalServer(const std::string& name) {
  mode_.internalDnsServers.push_back(name);
  Report();
}

void ModeDnsEditor::removeInternalServer(const std::string& name) {
  auto& list = mode_.internalDnsServers;
  auto it = std::find(list.begin(), list.end(), name);
  if (it == list.end()) return;
  list.erase(it);
  Report();
}

}  // namespace corvane::dns
