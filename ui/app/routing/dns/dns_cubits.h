#pragma once

// The DNS lists without GTK:
// - `DnsServersCubit`: the servers of the three sorts, each following its database stream; adds,
//   edits and deletes after the name checks. An added or edited single server shows at once;
//   groups follow the stream.
// - `DnsRecordsCubit`: the static records, following the database.
// - `DnsServerPickerCubit`: the names a mode's internal servers may take: "Hijack", then every
//   stored server, read once.
// - `FakeDnsCubit`: the fake-DNS switch of the control panel.
// Results of the editors arrive here after the dialog closed (none when it was cancelled).

#include "kivo/dns/dns.pb.h"
#include "ui/app/controller/quarl_controller.h"
#include "ui/app/routing/repo/repos.h"
#include "ui/common/notices.h"
#include "ui/pref_helper/pref_helper.h"
#include "ui/runtime/holders.h"
#include "ui/tm/quarl_status.h"

#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace corvane::dns {

struct DnsServersState {
  std::vector<database::DnsServer> singles;
  std::vector<database::DnsServer> concurrent;
  std::vector<database::DnsServer> serial;
};

class DnsServersCubit final : public runtime::Cubit<DnsServersState> {
 public:
  DnsServersCubit(runtime::Loop& loop, repo::DnsRepo& repo, common::RootNotices& notices);

  // Every server: single ones, then concurrent, then serial groups, without `excludeName`.
  std::vector<database::DnsServer> allForSelection(
      const std::optional<std::string>& excludeName = std::nullopt) const;
  static bool isReservedName(const std::string& name);
  bool nameExists(const std::string& name,
                  const std::optional<std::string>& ignoreName = std::nullopt) const;

  runtime::Task<void> add(std::optional<kivo::dns::DnsServerConfig> config);
  runtime::Task<void> addConcurrent(std::optional<kivo::dns::ConcurrentDnsServer> group);
  runtime::Task<void> addSerial(std::optional<kivo::dns::SerialDnsServer> group);
  // `row` is the row that was tapped, whatever the streams delivered since.
  runtime::Task<void> edit(database::DnsServer row,
                           std::optional<kivo::dns::DnsServerConfig> config);
  runtime::Task<void> editConcurrent(database::DnsServer row,
                                     std::optional<kivo::dns::ConcurrentDnsServer> group);
  runtime::Task<void> editSerial(database::DnsServer row,
                                 std::optional<kivo::dns::SerialDnsServer> group);
  runtime::Task<void> remove(database::DnsServer row);

  void Close() override;

 private:
  // The snack of the first name check that fails; true when the name may be stored.
  bool CheckName(const std::string& name, const std::optional<std::string>& ignoreName);
  void Report(const char* what, const quarl::Error& err);
  // `stream` is 0, 1 or 2 (single, concurrent, serial); `set` puts its rows into a state.
  void Deliver(int stream, const std::function<void(DnsServersState&)>& set);

  // Until each stream has answered once, their rows gather here: the list is built once, whole,
  // rather than once per stream.
  DnsServersState first_;
  int answered_ = 0;  // a bit per stream

  repo::DnsRepo& repo_;
  common::RootNotices& notices_;
  database::WatchHandle singles_, concurrent_, serial_;
};

class DnsRecordsCubit final : public runtime::Cubit<std::vector<database::DnsRecord>> {
 public:
  DnsRecordsCubit(runtime::Loop& loop, repo::DnsRepo& repo, common::RootNotices& notices);

  runtime::Task<void> add(std::optional<kivo::dns::Record> record);
  runtime::Task<void> edit(database::DnsRecord row, std::optional<kivo::dns::Record> record);
  runtime::Task<void> remove(database::DnsRecord row);
  void Close() override;

 private:
  void Report(const char* what, const quarl::Error& err);
  repo::DnsRepo& repo_;
  common::RootNotices& notices_;
  database::WatchHandle watch_;
};

class DnsServerPickerCubit final : public runtime::Cubit<std::vector<std::string>> {
 public:
  DnsServerPickerCubit(runtime::Loop& loop, repo::DnsRepo& repo);

 private:
  runtime::Task<void> Load();
  repo::DnsRepo& repo_;
};

struct FakeDnsState {
  // Only in TUN mode.
  bool visible = false;
  bool enabled = true;
  bool operator==(const FakeDnsState&) const = default;
};

class FakeDnsCubit final : public runtime::Cubit<FakeDnsState> {
 public:
  // `inbound`: the inbound mode in force (the control panel's holder).
  FakeDnsCubit(runtime::Loop& loop, runtime::StateHolder<tm::InboundMode>& inbound,
               pref_helper::PrefHelperExtension& prefs, controller::QuarlController& controller,
               common::RootNotices& notices);
  ~FakeDnsCubit() override;

  // Stores the preference at once, then tells the core; a failure keeps the preference.
  runtime::Task<void> set(bool enable);
  void Close() override;

 private:
  pref_helper::PrefHelperExtension& prefs_;
  controller::QuarlController& controller_;
  common::RootNotices& notices_;
  sigc::connection inbound_;
};

}  // namespace corvane::dns
