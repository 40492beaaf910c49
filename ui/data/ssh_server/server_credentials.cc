/*
 * Builds the SSH settings of a call from a server's row and its credential record, and prints host
 * keys as fingerprints. LoadServerCredentials reads and parses the record, then fills in the
 * login, the key and the pinned host key in that order. A second storage read happens only for a
 * key login whose record has no key text of its own. ReadServerRecord does just the first read,
 * with its own not-found text. Each failure ends the coroutine with an error, so half-filled
 * settings are not returned.
 */
#include "ui/data/ssh_server/server_credentials.h"

#include "ui/common/utils.h"

#include <openssl/evp.h>
#include <openssl/sha.h>

#include <utility>

namespace corvane::ssh_server {

std::string EncodeBase64(std::string_view bytes) {
  // Four characters for each three bytes begun, plus one for the NUL that EVP_EncodeBlock writes
  // at the end: 32 bytes need 4 * 11 + 1 = 45. The resize below cuts the NUL off.
  std::string out(4 * ((bytes.size() + 2) / 3) + 1, '\0');
  int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                          reinterpret_cast<const unsigned char*>(bytes.data()),
                          static_cast<int>(bytes.size()));
  out.resize(n < 0 ? 0 : static_cast<size_t>(n));
  return out;
}

std::string HostKeyFingerprint(std::string_view wire_key) {
  unsigned char digest[SHA256_DIGEST_LENGTH];
  SHA256(reinterpret_cast<const unsigned char*>(wire_key.data()), wire_key.size(), digest);
  // The 32-byte digest encodes to 44 characters ending in one '='; without it 43 are left.
  std::string b64 =
      EncodeBase64(std::string_view(reinterpret_cast<const char*>(digest), sizeof digest));
  while (!b64.empty() && b64.back() == '=') b64.pop_back();
  return "SHA256:" + b64;
}

runtime::Task<Result<SshServerSecureStorage>> ReadServerRecord(SecureStorage& storage,
                                                               std::string storage_key) {
  auto text = co_await storage.read(storage_key);
  if (!text) co_return quarl::Err(text.error());
  if (!*text) co_return quarl::Err(quarl::errors::New(std::string(kStorageNotFound)));
  co_return SshServerSecureStorage::fromText(**text);
}

runtime::Task<Result<ServerCredentials>> LoadServerCredentials(SecureStorage& storage,
                                                               database::SshServer row) {
  // The outer result fails when storage does; the inner optional is empty when nothing is stored
  // under the key.
  auto text = co_await storage.read(row.storageKey);
  if (!text) co_return quarl::Err(text.error());
  if (!*text) co_return quarl::Err(quarl::errors::New(std::string(kAuthSecretNotFound)));
  auto record = SshServerSecureStorage::fromText(**text);
  if (!record) co_return quarl::Err(record.error());

  ServerCredentials out;
  out.record = *record;
  auto& ssh = out.ssh;
  ssh.set_address(row.address);
  ssh.set_port(static_cast<uint32_t>(record->port));
  ssh.set_username(record->user);
  ssh.set_sudo_password(record->password.value_or(""));
  if (row.authMethod == database::AuthMethod::kSshKey) {
    if (record->sshKey && !record->sshKey->empty()) {
      ssh.set_ssh_key(*record->sshKey);
      ssh.set_ssh_key_passphrase(record->passphrase.value_or(""));
    } else {
      const std::string name = record->globalSshKeyName.value_or("");
      auto common_text = co_await storage.read(CommonSshKeyStorageKey(name));
      if (!common_text) co_return quarl::Err(common_text.error());
      if (!*common_text) co_return quarl::Err(quarl::errors::New(std::string(kCommonKeyNotFound)));
      // A shared key's record has only three members, but the server reader takes it, as absent
      // members get their defaults.
      auto common = SshServerSecureStorage::fromText(**common_text);
      if (!common) co_return quarl::Err(common.error());
      if (!common->sshKey || common->sshKey->empty()) {
        co_return quarl::Err(quarl::errors::New(std::string(kInvalidCommonKey)));
      }
      ssh.set_ssh_key(*common->sshKey);
      // The passphrase must come from the same record as the key, so the server's own one is not
      // used here.
      ssh.set_ssh_key_passphrase(common->passphrase.value_or(""));
    }
  }
  if (record->pubKey && !record->pubKey->empty()) {
    auto key = common::decodeBase64(*record->pubKey);
    if (!key) co_return quarl::Err(quarl::errors::New("invalid pinned host key"));
    ssh.set_server_pub_key(*key);
  }
  co_return out;
}

}  // namespace corvane::ssh_server
