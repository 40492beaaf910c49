#include "ui/app/routing/set/set_forms.h"

#include "ui/common/validators.h"

#include <arpa/inet.h>

#include <algorithm>

namespace corvane::rule_set {

using kivo::common::geo::CIDR;
using kivo::common::geo::Domain;
using kivo::router::AppId;

namespace {

void EraseFirst(google::protobuf::RepeatedPtrField<std::string>* list, const std::string& value) {
  auto at = std::find(list->begin(), list->end(), value);
  if (at != list->end()) list->erase(at);
}

std::vector<std::string> Lacking(const google::protobuf::RepeatedPtrField<std::string>& list,
                                 const std::vector<std::string>& candidates) {
  std::vector<std::string> out;
  for (const auto& c : candidates) {
    if (std::find(list.begin(), list.end(), c) == list.end()) out.push_back(c);
  }
  return out;
}

}  // namespace

// --- Clash rule URLs ---

bool ClashRuleUrls::Accepts(const std::string& text) const {
  if (text.empty()) return false;
  if (std::find(urls_.begin(), urls_.end(), text) != urls_.end()) return false;
  return common::isValidHttpHttpsUrl(text);
}

bool ClashRuleUrls::Add() {
  if (!Accepts(typed)) return false;
  urls_.push_back(typed);
  typed.clear();
  return true;
}

void ClashRuleUrls::Remove(size_t index) {
  if (index < urls_.size()) urls_.erase(urls_.begin() + static_cast<std::ptrdiff_t>(index));
}

void ClashRuleUrls::CommitTyped() {
  // A second Save after a refused first one finds the URL listed and adds nothing.
  if (Accepts(typed)) urls_.push_back(typed);
}

// --- Small domain set ---

SmallDomainSetForm::SmallDomainSetForm(const std::optional<database::AtomicDomainSet>& row) {
  if (!row) return;
  name = row->name;
  if (row->geositeConfig) {
    codes.assign(row->geositeConfig->codes().begin(), row->geositeConfig->codes().end());
    attributes.assign(row->geositeConfig->attributes().begin(),
                      row->geositeConfig->attributes().end());
  }
  inverse = row->inverse;
  useBloomFilter = row->useBloomFilter;
  urls = ClashRuleUrls(row->clashRuleUrls.value_or(std::vector<std::string>{}));
  geoUrl = row->geoUrl.value_or("");
}

void SmallDomainSetForm::AddCode() {
  if (codeTyped.empty()) return;
  codes.push_back(codeTyped);
  codeTyped.clear();
}

void SmallDomainSetForm::AddAttribute() {
  if (attributeTyped.empty()) return;
  attributes.push_back(attributeTyped);
  attributeTyped.clear();
}

void SmallDomainSetForm::RemoveCode(size_t index) {
  if (index < codes.size()) codes.erase(codes.begin() + static_cast<std::ptrdiff_t>(index));
}

void SmallDomainSetForm::RemoveAttribute(size_t index) {
  if (index < attributes.size()) {
    attributes.erase(attributes.begin() + static_cast<std::ptrdiff_t>(index));
  }
}

std::optional<database::AtomicDomainSet> SmallDomainSetForm::formData() {
  urls.CommitTyped();
  nameError.reset();
  if (name.empty()) {
    nameError = TextId::kSetNameEmpty;
    return std::nullopt;
  }
  // A code or attribute typed but not added is kept, and stays listed in the form.
  if (!codeTyped.empty()) codes.push_back(codeTyped);
  if (!attributeTyped.empty()) attributes.push_back(attributeTyped);
  database::AtomicDomainSet out;
  out.name = name;
  kivo::geo::GeositeConfig geosite;
  for (const auto& c : codes) geosite.add_codes(c);
  for (const auto& a : attributes) geosite.add_attributes(a);
  out.geositeConfig = std::move(geosite);
  out.inverse = inverse;
  out.useBloomFilter = useBloomFilter;
  out.geoUrl = geoUrl;
  out.clashRuleUrls = urls.urls();
  return out;
}

// --- Small IP set ---

SmallIpSetForm::SmallIpSetForm(const std::optional<database::AtomicIpSet>& row) {
  if (!row) return;
  name = row->name;
  if (row->geoIpConfig) {
    filepath = row->geoIpConfig->filepath();
    codes.assign(row->geoIpConfig->codes().begin(), row->geoIpConfig->codes().end());
  }
  inverse = row->inverse;
  urls = ClashRuleUrls(row->clashRuleUrls.value_or(std::vector<std::string>{}));
  geoUrl = row->geoUrl.value_or("");
}

void SmallIpSetForm::AddCode() {
  if (codeTyped.empty()) return;
  codes.push_back(codeTyped);
  codeTyped.clear();
}

void SmallIpSetForm::RemoveCode(size_t index) {
  if (index < codes.size()) codes.erase(codes.begin() + static_cast<std::ptrdiff_t>(index));
}

std::optional<database::AtomicIpSet> SmallIpSetForm::formData() {
  urls.CommitTyped();
  nameError.reset();
  if (name.empty()) {
    nameError = TextId::kSetNameEmpty;
    return std::nullopt;
  }
  if (!codeTyped.empty()) {
    codes.push_back(codeTyped);
    codeTyped.clear();
  }
  database::AtomicIpSet out;
  out.name = name;
  out.inverse = inverse;
  kivo::geo::GeoIPConfig geoip;
  geoip.set_filepath(filepath);
  for (const auto& c : codes) geoip.add_codes(c);
  out.geoIpConfig = std::move(geoip);
  out.clashRuleUrls = urls.urls();
  out.geoUrl = geoUrl;
  return out;
}

// --- Large sets ---

template <class Config>
GreatSetForm<Config>::GreatSetForm(const std::optional<Config>& config) {
  if (!config) return;
  working_.MergeFrom(*config);
  name = working_.name();
  oppositeName = working_.opposite_name();
}

template <class Config>
void GreatSetForm<Config>::Include(const std::string& set) {
  working_.add_in_names(set);
  EraseFirst(working_.mutable_ex_names(), set);
}

template <class Config>
void GreatSetForm<Config>::Exclude(const std::string& set) {
  working_.add_ex_names(set);
  EraseFirst(working_.mutable_in_names(), set);
}

template <class Config>
void GreatSetForm<Config>::RemoveIncluded(const std::string& set) {
  EraseFirst(working_.mutable_in_names(), set);
}

template <class Config>
void GreatSetForm<Config>::RemoveExcluded(const std::string& set) {
  EraseFirst(working_.mutable_ex_names(), set);
}

template <class Config>
std::vector<std::string> GreatSetForm<Config>::NotIncluded(
    const std::vector<std::string>& candidates) const {
  return Lacking(working_.in_names(), candidates);
}

template <class Config>
std::vector<std::string> GreatSetForm<Config>::NotExcluded(
    const std::vector<std::string>& candidates) const {
  return Lacking(working_.ex_names(), candidates);
}

template <class Config>
std::optional<Config> GreatSetForm<Config>::formData() {
  nameError.reset();
  if (name.empty()) {
    nameError = TextId::kSetNameEmpty;
    return std::nullopt;
  }
  working_.set_name(name);
  working_.set_opposite_name(oppositeName);
  return working_;
}

template class GreatSetForm<kivo::geo::GreatDomainSetConfig>;
template class GreatSetForm<kivo::geo::GreatIPSetConfig>;

// --- App set, "Add Set" ---

AppSetForm::AppSetForm(const std::optional<database::AppSet>& row) {
  if (!row) return;
  name = row->name;
  urls = ClashRuleUrls(row->clashRuleUrls.value_or(std::vector<std::string>{}));
}

std::optional<database::AppSet> AppSetForm::formData() {
  urls.CommitTyped();
  if (name.empty()) return std::nullopt;
  database::AppSet out;
  out.name = name;
  out.clashRuleUrls = urls.urls();
  return out;
}

std::optional<ClashRuleSetResult> ClashRuleSetForm::formData() {
  urls.CommitTyped();
  nameError.reset();
  if (name.empty()) {
    nameError = TextId::kSetNameEmpty;
    return std::nullopt;
  }
  if (urls.urls().empty()) return std::nullopt;
  return ClashRuleSetResult{urls.urls(), name};
}

// --- Item entries ---

const std::vector<Domain::Type>& DomainEntry::Kinds() {
  static const std::vector<Domain::Type> kinds = {Domain::Plain, Domain::Regex, Domain::RootDomain,
                                                  Domain::Full};
  return kinds;
}

std::optional<Domain> DomainEntry::Result() const {
  if (value.empty()) return std::nullopt;
  Domain d;
  d.set_type(type);
  d.set_value(value);
  return d;
}

IpEntryResult ParseIpEntry(const std::string& text) {
  IpEntryResult out;
  size_t start = 0;
  while (start <= text.size()) {
    size_t end = text.find('\n', start);
    if (end == std::string::npos) end = text.size();
    const std::string line = text.substr(start, end - start);
    start = end + 1;
    if (line.empty()) continue;
    const size_t slash = line.find('/');
    if (slash == std::string::npos ? !common::isValidIp(line) : !common::isValidCidr(line)) {
      out.error = slash == std::string::npos ? TextId::kSetInvalidIp : TextId::kSetInvalidCidr;
      out.cidrs.clear();
      return out;
    }
    const std::string address = line.substr(0, slash);
    CIDR cidr;
    unsigned char bytes[16];
    if (inet_pton(AF_INET, address.c_str(), bytes) == 1) {
      cidr.set_ip(std::string(reinterpret_cast<char*>(bytes), 4));
      cidr.set_prefix(32);
    } else if (inet_pton(AF_INET6, address.c_str(), bytes) == 1) {
      cidr.set_ip(std::string(reinterpret_cast<char*>(bytes), 16));
      cidr.set_prefix(128);
    } else {
      out.error = slash == std::string::npos ? TextId::kSetInvalidIp : TextId::kSetInvalidCidr;
      out.cidrs.clear();
      return out;
    }
    if (slash != std::string::npos) {
      cidr.set_prefix(static_cast<uint32_t>(std::stoul(line.substr(slash + 1))));
    }
    out.cidrs.push_back(std::move(cidr));
  }
  return out;
}

const std::vector<AppId::Type>& AppIdEntry::Kinds() {
  static const std::vector<AppId::Type> kinds = {AppId::Keyword, AppId::Prefix, AppId::Exact};
  return kinds;
}

std::string AppIdEntry::Hint(AppId::Type type) {
  switch (type) {
    case AppId::Prefix:
      return "/usr/bin/";
    case AppId::Exact:
      return "/usr/bin/ssh";
    default:
      return "ssh";
  }
}

std::optional<AppId> AppIdEntry::Result() const {
  if (value.empty()) return std::nullopt;
  AppId id;
  id.set_type(type);
  id.set_value(value);
  return id;
}

}  // namespace corvane::rule_set
