#pragma once

// The credential records kept in secure storage: one `SshServerSecureStorage` per server of the
// user's, under the key in its row's `storage_key`, and one `CommonSshKeySecureStorage` per shared
// SSH key, under "common_ssh_key_" + the key's name. Their JSON texts are also what cloud sync
// carries between devices, so the members, their order and their nulls are fixed:
//
//   {"port":22,"user":"root","password":null,"sshPassword":null,"sshKey":null,
//    "sshKeyPath":null,"passphrase":null,"pubKey":null,"globalSshKeyName":null}
//
// `sshKeyPath` is carried through unchanged but never read on this device: a path can only have
// come with a record from another device, and opening files that someone else named is not
// something a credential record may cause.

#include "common/errors/errors.h"

#include <nlohmann/json.hpp>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace corvane::ssh_server {

using quarl::Error;
using quarl::Result;

inline constexpr std::string_view kServerKeyPrefix = "server_";
inline constexpr std::string_view kCommonSshKeyPrefix = "common_ssh_key_";
inline constexpr std::string_view kBackupPasswordKey = "backupPassword";
inline constexpr std::string_view kSyncPasswordKey = "syncPassword";

struct SshServerSecureStorage {
  int64_t port = 22;
  std::string user;
  std::optional<std::string> password;
  std::optional<std::string> sshPassword;
  std::optional<std::string> sshKey;
  std::optional<std::string> sshKeyPath;
  std::optional<std::string> passphrase;
  std::optional<std::string> pubKey;
  std::optional<std::string> globalSshKeyName;

  bool operator==(const SshServerSecureStorage&) const = default;

  // All nine members in their order, null where unset.
  nlohmann::ordered_json toJson() const;
  // The compact text of `toJson`.
  std::string toText() const;
  // "port" absent or null gives 22, a fraction is cut; "user" absent or null gives "". Any other
  // member may be a text, null or absent; a member of another type fails. Unknown keys are
  // ignored.
  static Result<SshServerSecureStorage> fromJson(const nlohmann::json& j);
  static Result<SshServerSecureStorage> fromText(std::string_view text);
};

struct CommonSshKeySecureStorage {
  std::optional<std::string> sshKey;
  std::optional<std::string> sshKeyPath;
  std::optional<std::string> passphrase;

  bool operator==(const CommonSshKeySecureStorage&) const = default;

  nlohmann::ordered_json toJson() const;
  std::string toText() const;
};

// "server_" + name + "_" + `number` (0 to 999999, decimal).
std::string ServerStorageKey(std::string_view name, int number);
std::string CommonSshKeyStorageKey(std::string_view name);

}  // namespace corvane::ssh_server
