#include "ui/app/routing/dns/dns_cubits.h"

#include "ui/utils/log.h"

#include <algorithm>

namespace corvane::dns {

using l10n::TextId;
using quarl::Error;
using quarl::Result;
using runtime::Task;

namespace {

std::string Trimmed(const std::string& s) {
  const size_t b = s.find_first_not_of(" \t\n\r\f\v");
  if (b == std::string::npos) return "";
  const size_t e = s.find_last_not_of(" \t\n\r\f\v");
  return s.substr(b, e - b + 1);
}

std::optional<std::string> RootText(const common::RootNotices& notices, TextId id) {
  const l10n::AppLocalizations* texts = notices.rootLocalizations();
  if (texts == nullptr) texts = &l10n::AppLocalizations::Of(l10n::Language::en);
  return texts->Text(id);
}

template <class T>
Error ErrorOf(const Result<T>& r) {
  return r ? Error() : r.error();
}

}  // namespace

// --- Servers ---

DnsServersCubit::DnsServersCubit(runtime::Loop& loop, repo::DnsRepo& repo,
                                 common::RootNotices& notices)
    : Cubit(loop, {}), repo_(repo), notices_(notices) {
  using Rows = Result<std::vector<database::DnsServer>>;
  singles_ = repo_.getDnsServersStream([this](Rows rows) {
    if (!rows) return utils::Logger().E("dns servers stream", rows.error().Message());
    Deliver(0, [&rows](DnsServersState& s) { s.singles = std::move(*rows); });
  });
  concurrent_ = repo_.getConcurrentDnsServersStream([this](Rows rows) {
    if (!rows) return utils::Logger().E("concurrent dns servers stream", rows.error().Message());
    Deliver(1, [&rows](DnsServersState& s) { s.concurrent = std::move(*rows); });
  });
  serial_ = repo_.getSerialDnsServersStream([this](Rows rows) {
    if (!rows) return utils::Logger().E("serial dns servers stream", rows.error().Message());
    Deliver(2, [&rows](DnsServersState& s) { s.serial = std::move(*rows); });
  });
}

void DnsServersCubit::Deliver(int stream, const std::function<void(DnsServersState&)>& set) {
  constexpr int kAll = 0b111;
  if (answered_ == kAll) {
    DnsServersState next = State();
    set(next);
    Emit(std::move(next));
    return;
  }
  set(first_);
  answered_ |= 1 << stream;
  if (answered_ == kAll) Emit(std::move(first_));
}

void DnsServersCubit::Close() {
  singles_.Cancel();
  concurrent_.Cancel();
  serial_.Cancel();
  Cubit::Close();
}

std::vector<database::DnsServer> DnsServersCubit::allForSelection(
    const std::optional<std::string>& excludeName) const {
  std::vector<database::DnsServer> out;
  for (const auto* list : {&State().singles, &State().concurrent, &State().serial}) {
    for (const auto& row : *list) {
      if (excludeName && row.name == *excludeName) continue;
      out.push_back(row);
    }
  }
  return out;
}

bool DnsServersCubit::isReservedName(const std::string& name) {
  return Trimmed(name) == repo::kReservedDnsServerName;
}

bool DnsServersCubit::nameExists(const std::string& name,
                                 const std::optional<std::string>& ignoreName) const {
  if (ignoreName && name == *ignoreName) return false;
  for (const auto* list : {&State().singles, &State().concurrent, &State().serial}) {
    for (const auto& row : *list) {
      if (row.name == name) return true;
    }
  }
  return false;
}

bool DnsServersCubit::CheckName(const std::string& name,
                                const std::optional<std::string>& ignoreName) {
  if (isReservedName(name)) {
    notices_.snack(RootText(notices_, TextId::kDnsReservedName));
    return false;
  }
  if (nameExists(name, ignoreName)) {
    notices_.snack(RootText(notices_, TextId::kDnsDuplicateName));
    return false;
  }
  return true;
}

void DnsServersCubit::Report(const char* what, const Error& err) {
  utils::Logger().E(what, err.Message());
  notices_.snack(err.Message());
}

Task<void> DnsServersCubit::add(std::optional<kivo::dns::DnsServerConfig> config) {
  if (!config || !CheckName(config->name(), std::nullopt)) co_return;
  const std::string name = config->name();
  Result<database::DnsServer> row = co_await repo_.addDnsServer(name, *config);
  if (!row) co_return Report("add dns server", row.error());
  if (IsClosed()) co_return;
  // The stream may have delivered the new row already.
  DnsServersState next = State();
  const int64_t id = row->id;
  if (std::any_of(next.singles.begin(), next.singles.end(),
                  [id](const database::DnsServer& r) { return r.id == id; })) {
    co_return;
  }
  next.singles.push_back(std::move(*row));
  Emit(std::move(next));
}

Task<void> DnsServersCubit::addConcurrent(std::optional<kivo::dns::ConcurrentDnsServer> group) {
  if (!group || !CheckName(group->name(), std::nullopt)) co_return;
  const std::string name = group->name();
  Result<database::DnsServer> row = co_await repo_.addConcurrentDnsServer(name, *group);
  if (!row) Report("add concurrent dns server", row.error());
}

Task<void> DnsServersCubit::addSerial(std::optional<kivo::dns::SerialDnsServer> group) {
  if (!group || !CheckName(group->name(), std::nullopt)) co_return;
  const std::string name = group->name();
  Result<database::DnsServer> row = co_await repo_.addSerialDnsServer(name, *group);
  if (!row) Report("add serial dns server", row.error());
}

Task<void> DnsServersCubit::edit(database::DnsServer row,
                                 std::optional<kivo::dns::DnsServerConfig> config) {
  if (!config || !CheckName(config->name(), row.name)) co_return;
  const std::string name = config->name();
  Result<void> done = co_await repo_.updateDnsServer(row, *config, name);
  if (!done) co_return Report("update dns server", done.error());
  if (IsClosed()) co_return;
  DnsServersState next = State();
  for (auto& r : next.singles) {
    if (r.id != row.id) continue;
    r.name = name;
    r.dnsServer = std::move(*config);
    break;
  }
  Emit(std::move(next));
}

Task<void> DnsServersCubit::editConcurrent(database::DnsServer row,
                                           std::optional<kivo::dns::ConcurrentDnsServer> group) {
  if (!group || !CheckName(group->name(), row.name)) co_return;
  const std::string name = group->name();
  Result<void> done = co_await repo_.updateConcurrentDnsServer(row, *group, name);
  if (!done) Report("update concurrent dns server", done.error());
}

Task<void> DnsServersCubit::editSerial(database::DnsServer row,
                                       std::optional<kivo::dns::SerialDnsServer> group) {
  if (!group || !CheckName(group->name(), row.name)) co_return;
  const std::string name = group->name();
  Result<void> done = co_await repo_.updateSerialDnsServer(row, *group, name);
  if (!done) Report("update serial dns server", done.error());
}

Task<void> DnsServersCubit::remove(database::DnsServer row) {
  Result<void> done = co_await repo_.removeDnsServer(std::move(row));
  if (!done) Report("remove dns server", done.error());
}

// --- Records ---

DnsRecordsCubit::DnsRecordsCubit(runtime::Loop& loop, repo::DnsRepo& repo,
                                 common::RootNotices& notices)
    : Cubit(loop, {}), repo_(repo), notices_(notices) {
  watch_ = repo_.getDnsRecordsStream([this](Result<std::vector<database::DnsRecord>> rows) {
    if (!rows) return utils::Logger().E("dns records stream", rows.error().Message());
    Emit(std::move(*rows));
  });
}

void DnsRecordsCubit::Close() {
  watch_.Cancel();
  Cubit::Close();
}

void DnsRecordsCubit::Report(const char* what, const Error& err) {
  utils::Logger().E(what, err.Message());
  notices_.snack(err.Message());
}

Task<void> DnsRecordsCubit::add(std::optional<kivo::dns::Record> record) {
  if (!record) co_return;
  Result<database::DnsRecord> row = co_await repo_.addDnsRecord(std::move(*record));
  if (!row) Report("add dns record", row.error());
}

Task<void> DnsRecordsCubit::edit(database::DnsRecord row, std::optional<kivo::dns::Record> record) {
  if (!record) co_return;
  Result<void> done = co_await repo_.updateDnsRecord(std::move(row), std::move(*record));
  if (!done) Report("update dns record", done.error());
}

Task<void> DnsRecordsCubit::remove(database::DnsRecord row) {
  Result<void> done = co_await repo_.removeDnsRecord(std::move(row));
  if (!done) Report("remove dns record", done.error());
}

// --- Picker ---

DnsServerPickerCubit::DnsServerPickerCubit(runtime::Loop& loop, repo::DnsRepo& repo)
    : Cubit(loop, {std::string(repo::kReservedDnsServerName)}), repo_(repo) {
  Start(Load(), "dns server picker");
}

Task<void> DnsServerPickerCubit::Load() {
  Result<std::vector<database::DnsServer>> rows = co_await repo_.getDnsServers();
  if (!rows) co_return utils::Logger().E("dns server picker", rows.error().Message());
  std::vector<std::string> names = State();
  for (const auto& r : *rows) names.push_back(r.name);
  Emit(std::move(names));
}

// --- Fake DNS ---

FakeDnsCubit::FakeDnsCubit(runtime::Loop& loop, runtime::StateHolder<tm::InboundMode>& inbound,
                           pref_helper::PrefHelperExtension& prefs,
                           controller::QuarlController& controller, common::RootNotices& notices)
    : Cubit(loop, {inbound.State() == tm::InboundMode::tun, prefs.fakeDns()},
            runtime::HolderOptions{true}),
      prefs_(prefs),
      controller_(controller),
      notices_(notices) {
  inbound_ = inbound.Listen([this](const tm::InboundMode& mode) {
    Emit({mode == tm::InboundMode::tun, prefs_.fakeDns()});
  });
}

FakeDnsCubit::~FakeDnsCubit() { inbound_.disconnect(); }

void FakeDnsCubit::Close() {
  inbound_.disconnect();
  Cubit::Close();
}

Task<void> FakeDnsCubit::set(bool enable) {
  prefs_.setFakeDns(enable);
  Emit({State().visible, prefs_.fakeDns()});
  Error err = co_await controller_.setFakeDns(enable);
  if (err) {
    utils::Logger().E("setFakeDns error", err.Message());
    notices_.snack(RootText(notices_, TextId::kDnsFailedFakeDns));
  }
}

}  // namespace corvane::dns
