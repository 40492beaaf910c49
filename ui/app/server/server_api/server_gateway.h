#pragma once

// The SSH settings of every call to one of the user's servers, with its host key pinned before any
// password or key leaves this device:
//
// - a record with `pubKey` sends it as the only key the connection accepts; a server that
//   presents another fails the call (the engine's "host key mismatch");
// - a record without one (a new address, a record from another device) first learns the key the
//   server presents by the key exchange alone, shows its SHA-256 fingerprint through
//   `HostKeyPrompt`, and only when the user accepts stores it in the record's `pubKey` and goes
//   on; a refusal fails with "Host key not accepted" and nothing else is sent.
//
// Two calls for one unpinned server at once ask the user once: the second waits for the answer.
// Loop thread only.

#include "common/errors/errors.h"
#include "ui/app/server/server_api/server_api_port.h"
#include "ui/data/database/records.h"
#include "ui/data/ssh_server/secure_storage.h"
#include "ui/runtime/completion.h"
#include "ui/runtime/task.h"

#include <map>
#include <memory>
#include <string>
#include <string_view>

namespace corvane::server_api {

inline constexpr std::string_view kHostKeyNotAccepted = "Host key not accepted";

class HostKeyPrompt {
 public:
  virtual ~HostKeyPrompt() = default;
  // Whether the user accepts `fingerprint` ("SHA256:...") for the server at `address`.
  virtual runtime::Task<bool> AcceptHostKey(std::string address, std::string fingerprint) = 0;
};

// The key exchange alone for `address`:`port`, with nothing to log in with; the key's wire form
// and fingerprint.
struct PresentedKey {
  std::string wire;
  std::string fingerprint;
};
runtime::Task<Result<PresentedKey>> FetchPresentedKey(ServerApiPort& api, std::string address,
                                                      uint32_t port);

class ServerGateway {
 public:
  ServerGateway(runtime::Loop& loop, ssh_server::SecureStorage& storage, ServerApiPort& api,
                HostKeyPrompt& prompt)
      : loop_(loop), storage_(storage), api_(api), prompt_(prompt) {}

  ServerApiPort& api() { return api_; }
  ssh_server::SecureStorage& storage() { return storage_; }

  runtime::Task<Result<ServerSshConfig>> Connect(database::SshServer row);

 private:
  runtime::Task<Result<ServerSshConfig>> Pin(database::SshServer row);

  runtime::Loop& loop_;
  ssh_server::SecureStorage& storage_;
  ServerApiPort& api_;
  HostKeyPrompt& prompt_;
  // Pinning under way, by storage key: later callers wait for its outcome.
  std::map<std::string, std::shared_ptr<runtime::SharedCompletion<Result<ServerSshConfig>>>>
      pinning_;
};

}  // namespace corvane::server_api
