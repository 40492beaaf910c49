#pragma once

// The hosted backend over HTTPS: password sign-in, the sync functions and the two sync tables.
// The access token lives in memory only (the caller keeps the session in secure storage when it
// keeps it at all) and is never logged; a failed request's error names the status and the path,
// never a body. Loop thread; the requests run on the UI's I/O thread.

#include "ui/data/realm_device/realm_device.h"
#include "ui/data/sync_service/sync_service.h"
#include "ui/runtime/io_thread.h"

#include <optional>
#include <string>

namespace corvane::backend {

using quarl::Error;
using quarl::Result;
using sync_service::BackendSession;
using sync_service::User;

struct BackendConfig {
  // The backend's base address ("https://host:port"), a setting.
  std::string url;
  // The public key the backend asks of every client, sent as "apikey" when set.
  std::string api_key;
};

class BackendClient final : public sync_service::SyncBackend,
                            public realm_device::RealmDeviceBackend {
 public:
  BackendClient(runtime::IoThread& io, BackendConfig config);

  // Signs in; the session is kept for the requests that follow.
  runtime::Task<Result<User>> signInWithPassword(std::string email, std::string password);
  // Has the backend mail a one-time code to `email` (making the account when new).
  runtime::Task<Error> signInWithOtp(std::string email);
  // Signs in with the mailed code.
  runtime::Task<Result<User>> verifyOtp(std::string email, std::string code);
  // The backend's authorization page for `provider` ("google", "azure"): the code flow with the
  // proof key's S256 `challenge`, returning to "kivo://login-callback/".
  std::string authorizeUrl(std::string_view provider, std::string_view challenge) const;
  // Signs in with the code the callback link carried and the proof key's verifier.
  runtime::Task<Result<User>> exchangeCodeForSession(std::string code, std::string verifier);
  // Ends the session at the backend; the local session goes in any case.
  runtime::Task<Error> logOut();
  void SetSession(std::optional<BackendSession> session) { session_ = std::move(session); }

  // Calls the database function `name` ("get_fetch_secret", "reset_fetch_secret") as the
  // signed-in user; its text answer.
  runtime::Task<Result<std::string>> callTextFunction(std::string name);

  // The object storage's bucket `bucket`, as the signed-in user; paths are "folder/name".
  runtime::Task<Error> uploadObject(std::string bucket, std::string path, std::string bytes);
  runtime::Task<Result<std::string>> downloadObject(std::string bucket, std::string path);
  // The names in `folder`, at most 100, sorted by name.
  runtime::Task<Result<std::vector<std::string>>> listObjects(std::string bucket,
                                                               std::string folder);
  runtime::Task<Error> removeObjects(std::string bucket, std::vector<std::string> paths);

  std::optional<BackendSession> session() const override { return session_; }
  runtime::Task<Result<int>> invokeFunction(std::string name, std::string authorization,
                                            std::string body) override;
  runtime::Task<Result<std::vector<std::string>>> takeSyncOperations(
      std::string user_id, std::string device_id) override;
  runtime::Task<Error> updateDeviceIdToken(std::string user_id, std::string device_id,
                                           std::string updated_at,
                                           std::optional<std::string> fcm_token) override;

  // realm_device::RealmDeviceBackend: the device list's rows.
  std::optional<Session> currentSession() const override;
  runtime::Task<Error> updateDeviceRow(std::string user_id, std::string device_id,
                                       std::string fields) override;
  runtime::Task<Result<std::vector<realm_device::DeviceRow>>> selectDeviceRows(
      std::string user_id, std::string column) override;

 private:
  runtime::Task<Result<User>> TakeSession(std::string path, std::string body, std::string email);

  runtime::IoThread& io_;
  BackendConfig config_;
  std::optional<BackendSession> session_;
};

inline constexpr std::string_view kLoginCallback = "kivo://login-callback/";

// `text` with every byte outside [A-Za-z0-9-._~] as %XX, for a query value.
std::string QueryEscape(std::string_view text);

}  // namespace corvane::backend
