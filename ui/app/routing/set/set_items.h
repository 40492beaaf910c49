#pragma once

// The items of one small set, without GTK, each following its database stream:
// - `DomainItemsCubit`: the domains of a small domain set, in the editor's groups. A domain added
//   or deleted by hand reaches a running core at once; imported ones at its next start.
// - `IpItemsCubit`: the CIDRs of a small IP set.
// - `AppItemsCubit`: the applications of an app set.
// Imports read a Clash rule file chosen through the file picker, have the core parse it and store
// what it holds in one transaction: all of it, or (with the error's text in a snack) nothing.
// `setName` follows the set the list selects.

#include "ui/app/controller/quarl_controller.h"
#include "ui/app/ports/ports.h"
#include "ui/app/routing/repo/repos.h"
#include "ui/common/notices.h"
#include "ui/quarl_api/api_client_port.h"
#include "ui/runtime/holders.h"

#include <array>
#include <optional>
#include <string>
#include <vector>

namespace corvane::rule_set {

// What the domain editor tells a running core.
class DomainCore {
 public:
  virtual ~DomainCore() = default;
  virtual runtime::Task<void> addGeoDomain(std::string set, kivo::common::geo::Domain domain) = 0;
  virtual runtime::Task<void> removeGeoDomain(std::string set,
                                              kivo::common::geo::Domain domain) = 0;
};

class ControllerDomainCore final : public DomainCore {
 public:
  explicit ControllerDomainCore(controller::QuarlController& controller)
      : controller_(controller) {}
  runtime::Task<void> addGeoDomain(std::string set, kivo::common::geo::Domain domain) override {
    return controller_.addGeoDomain(std::move(set), std::move(domain));
  }
  runtime::Task<void> removeGeoDomain(std::string set, kivo::common::geo::Domain domain) override {
    return controller_.removeGeoDomain(std::move(set), std::move(domain));
  }

 private:
  controller::QuarlController& controller_;
};

struct ItemDeps {
  repo::SetRepo& repo;
  common::RootNotices& notices;
  ports::FilePicker& files;
  quarl_api::ApiClientPort& api;
};

// The editor's groups in order: Plain, RootDomain, Full, Regex.
struct DomainItemsState {
  std::string setName;
  std::array<std::vector<database::GeoDomain>, 4> groups;
};

class DomainItemsCubit final : public runtime::Cubit<DomainItemsState> {
 public:
  static const std::array<kivo::common::geo::Domain::Type, 4>& GroupKinds();

  DomainItemsCubit(runtime::Loop& loop, ItemDeps deps, DomainCore& core, std::string setName);
  // Watches another set; the same name keeps the watch.
  void setName(const std::string& name);
  // The add dialog's result: stored, then (only once stored) told to a running core. A domain
  // the set holds already is refused by the database without a message.
  runtime::Task<void> addManual(std::optional<kivo::common::geo::Domain> domain);
  // Neither the delete nor the core's message is awaited.
  void remove(const database::GeoDomain& row);
  // Picks a file and imports its domains.
  void importFromFile();
  runtime::Task<void> importContent(std::string content);
  void Close() override;

 private:
  void Watch();
  runtime::Task<void> Remove(database::GeoDomain row);
  runtime::Task<void> TellRemoved(std::string set, kivo::common::geo::Domain domain);
  ItemDeps deps_;
  DomainCore& core_;
  database::WatchHandle watch_;
};

struct IpItemsState {
  std::string setName;
  std::vector<database::Cidr> rows;
};

class IpItemsCubit final : public runtime::Cubit<IpItemsState> {
 public:
  IpItemsCubit(runtime::Loop& loop, repo::SetRepo& repo, std::string setName);
  void setName(const std::string& name);
  // All in one transaction; a CIDR the set holds already stores none, without a message.
  runtime::Task<void> add(std::optional<std::vector<kivo::common::geo::CIDR>> cidrs);
  void remove(const database::Cidr& row);
  void Close() override;

 private:
  void Watch();
  runtime::Task<void> Remove(database::Cidr row);
  repo::SetRepo& repo_;
  database::WatchHandle watch_;
};

// The wide editor's groups in order: Keyword, Prefix, Exact.
struct AppItemsState {
  std::string setName;
  std::vector<database::App> rows;
  std::array<std::vector<database::App>, 3> groups;
};

class AppItemsCubit final : public runtime::Cubit<AppItemsState> {
 public:
  AppItemsCubit(runtime::Loop& loop, ItemDeps deps, std::string setName);
  void setName(const std::string& name);
  // An entry the set holds already is not added again, without a message.
  runtime::Task<void> addManual(std::optional<kivo::router::AppId> id);
  // Picks a program ("Select an application") and adds its full path as an Exact entry.
  void addProgramFile();
  void importFromFile();
  runtime::Task<void> importContent(std::string content);
  void remove(const database::App& row);
  void Close() override;

  // A list row's title: the stored name, else the value.
  static std::string Title(const database::App& row);

 private:
  void Watch();
  runtime::Task<void> Remove(int64_t id);
  ItemDeps deps_;
  database::WatchHandle watch_;
};

}  // namespace corvane::rule_set
