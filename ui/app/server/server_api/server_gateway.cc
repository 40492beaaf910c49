#include "ui/app/server/server_api/server_gateway.h"

#include "ui/data/ssh_server/server_credentials.h"
#include "ui/utils/log.h"

#include <utility>

namespace corvane::server_api {

runtime::Task<Result<PresentedKey>> FetchPresentedKey(ServerApiPort& api, std::string address,
                                                      uint32_t port) {
  // Only where to dial: the key exchange needs no user, password or key, so none goes along.
  ServerSshConfig probe;
  probe.set_address(std::move(address));
  probe.set_port(port);
  auto wire = co_await api.getServerPublicKey(std::move(probe));
  if (!wire) co_return quarl::Err(wire.error());
  if (wire->empty()) co_return quarl::Err(quarl::errors::New("the server presented no host key"));
  PresentedKey out;
  out.fingerprint = ssh_server::HostKeyFingerprint(*wire);
  out.wire = std::move(*wire);
  co_return out;
}

runtime::Task<Result<ServerSshConfig>> ServerGateway::Connect(database::SshServer row) {
  auto creds = co_await ssh_server::LoadServerCredentials(storage_, row);
  if (!creds) co_return quarl::Err(creds.error());
  if (!creds->ssh.server_pub_key().empty()) co_return std::move(creds->ssh);
  if (auto it = pinning_.find(row.storageKey); it != pinning_.end()) {
    auto shared = it->second;
    co_return co_await shared->Wait();
  }
  auto shared = std::make_shared<runtime::SharedCompletion<Result<ServerSshConfig>>>(loop_);
  const std::string key = row.storageKey;
  pinning_[key] = shared;
  Result<ServerSshConfig> pinned = co_await Pin(std::move(row));
  pinning_.erase(key);
  shared->Complete(pinned);
  co_return pinned;
}

runtime::Task<Result<ServerSshConfig>> ServerGateway::Pin(database::SshServer row) {
  auto creds = co_await ssh_server::LoadServerCredentials(storage_, row);
  if (!creds) co_return quarl::Err(creds.error());
  auto presented = co_await FetchPresentedKey(api_, row.address, creds->ssh.port());
  if (!presented) co_return quarl::Err(presented.error());
  bool accepted = co_await prompt_.AcceptHostKey(row.address, presented->fingerprint);
  if (!accepted) co_return quarl::Err(quarl::errors::New(std::string(kHostKeyNotAccepted)));
  // Read again: the record may have been saved while the user looked at the fingerprint.
  auto record = co_await ssh_server::ReadServerRecord(storage_, row.storageKey);
  if (!record) co_return quarl::Err(record.error());
  record->pubKey = ssh_server::EncodeBase64(presented->wire);
  if (Error err = co_await storage_.write(row.storageKey, record->toText())) {
    co_return quarl::Err(err);
  }
  utils::Logger().I("Pinned the host key of " + row.address + ": " + presented->fingerprint);
  creds->ssh.set_server_pub_key(presented->wire);
  co_return std::move(creds->ssh);
}

}  // namespace corvane::server_api
