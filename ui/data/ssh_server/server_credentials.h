#pragma once

// The SSH settings of a call to one of the user's servers, from its row and its credential record
// in secure storage:
//
// - password login: the record's port, user and password, no key;
// - key login: the record's own `sshKey` with its passphrase, else the shared key named by
//   `globalSshKeyName` with that key's passphrase;
// - the pinned host key: the record's `pubKey` (Base64 of the key's SSH wire form), none when it
//   is empty.
//
// A key-file path in either record is never opened (see ssh_server_secure_storage.h).
//
// Errors: "Auth secret not found" (no record), "Common ssh key not found", "invalid common ssh
// key" (a shared key without key text), "invalid pinned host key" (a `pubKey` that is not Base64).

#include "common/errors/errors.h"
#include "kivo/api/api.pb.h"
#include "ui/data/database/records.h"
#include "ui/data/ssh_server/secure_storage.h"
#include "ui/data/ssh_server/ssh_server_secure_storage.h"
#include "ui/runtime/task.h"

#include <string>
#include <string_view>

namespace corvane::ssh_server {

inline constexpr std::string_view kAuthSecretNotFound = "Auth secret not found";
inline constexpr std::string_view kCommonKeyNotFound = "Common ssh key not found";
inline constexpr std::string_view kInvalidCommonKey = "invalid common ssh key";
inline constexpr std::string_view kStorageNotFound = "Storage not found";

struct ServerCredentials {
  SshServerSecureStorage record;
  kivo::api::ServerSshConfig ssh;
};

runtime::Task<Result<ServerCredentials>> LoadServerCredentials(SecureStorage& storage,
                                                               database::SshServer row);

// The record under the row's storage key; "Storage not found" when absent.
runtime::Task<Result<SshServerSecureStorage>> ReadServerRecord(SecureStorage& storage,
                                                               std::string storage_key);

// "SHA256:" and the unpadded Base64 of the SHA-256 of a key's SSH wire form, as `ssh-keygen -l`
// prints it.
std::string HostKeyFingerprint(std::string_view wire_key);
std::string EncodeBase64(std::string_view bytes);

}  // namespace corvane::ssh_server
