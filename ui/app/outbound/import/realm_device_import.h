#pragma once

// "Realm device" of the add menu: one of the user's other devices, as the account's device list
// names it, becomes one node that reaches that device's realm server. The device's published
// address may be sealed under a password its owner shares by other means; it is asked for, and
// what it opens must be a realm address before anything is decoded, since the seal carries no
// check of its own. Storing is the node list's job: a failure before it is told leaves nothing.
// Loop thread only.

#include "common/errors/errors.h"
#include "ui/app/outbound/import/node_import.h"
#include "ui/data/realm_device/realm_device.h"
#include "ui/l10n/l10n.h"
#include "ui/quarl_api/api_client_port.h"
#include "ui/runtime/task.h"

#include <cstddef>
#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace corvane::node_import {

// Nodes from a device land in this group, whichever page the menu was opened on.
inline constexpr std::string_view kRealmDeviceGroup = "default";

struct RealmDeviceImportDeps {
  runtime::Loop& loop;
  // None: this run has no device list, and there is nothing to pick.
  realm_device::RealmDeviceService* devices = nullptr;
  quarl_api::ApiClientPort& api;
  // The messages (4 s each) and the node list.
  ImportUi& ui;
  ImportTargets& targets;
  const l10n::AppLocalizations& l10n;
  // "Add Realm Outbound" over the devices, the first one chosen at the start: the position of the
  // device chosen with "Add", none for "Cancel".
  std::function<runtime::Task<std::optional<size_t>>(std::vector<realm_device::RealmPeerDevice>)>
      pickDevice;
  // "Decryption password": the text entered, none when cancelled.
  std::function<runtime::Task<std::optional<std::string>>()> askPassword;
  // The address inside a sealed one, off the loop (the key chain takes milliseconds).
  std::function<runtime::Task<quarl::Result<std::string>>(std::string text, std::string password)>
      decrypt;
};

class RealmDeviceImport {
 public:
  explicit RealmDeviceImport(RealmDeviceImportDeps deps) : d_(std::move(deps)) {}

  // The menu entry: runs on its own; the task ends with the importer.
  void Start() { runtime::Spawn(d_.loop, lifetime_.Ref(), Run(), "import: realm device"); }

  // The whole import, from loading the list to the note "Added <name>".
  runtime::Task<void> Run();

 private:
  // The realm address of `device`, opened with the password when sealed; none when the import
  // stops here (cancelled, or a wrong password already told).
  runtime::Task<std::optional<std::string>> OpenAddress(realm_device::RealmPeerDevice device);
  void snack(std::string message);

  RealmDeviceImportDeps d_;
  runtime::Lifetime lifetime_;
};

}  // namespace corvane::node_import
