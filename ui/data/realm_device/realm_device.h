#pragma once

// This device's entry in the account's device list at the hosted backend, and the entries of the
// user's other devices: the realm URL of each device's realm server and the share address of its
// file receiver, each plain or encrypted under a password the owner shares by other means.
//
// One row per user and device in "device_id_tokens" (columns user_id, device_id, name, realm_url,
// file_transfer_url, updated_at). The first publication from this device goes through the backend
// function "insert-deviceIdToken", later ones update the row; "deviceIdRefreshTime" (shared with
// sync) says whether the row was registered from here.
//
// Every backend failure reaches the caller unchanged. Without a signed-in user the lists are
// empty and nothing is sent. Loop thread only.

#include "common/errors/errors.h"
#include "ui/pref_helper/pref_helper.h"
#include "ui/runtime/task.h"

#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace corvane::realm_device {

using quarl::Error;
using quarl::Result;

inline constexpr std::string_view kRegisterFunction = "insert-deviceIdToken";

// A row as a list reads it: the device, its label, and the one URL column asked for.
struct DeviceRow {
  std::string device_id;
  std::optional<std::string> name;
  std::optional<std::string> url;
};

// What the service needs of the hosted backend.
class RealmDeviceBackend {
 public:
  virtual ~RealmDeviceBackend() = default;
  // The signed-in user's id and access token; none when nobody is signed in.
  struct Session {
    std::string user_id;
    std::string access_token;
  };
  virtual std::optional<Session> currentSession() const = 0;
  // POSTs `body` (JSON text) to the function `name` with `authorization` as its header.
  virtual runtime::Task<Result<int>> invokeFunction(std::string name, std::string authorization,
                                                    std::string body) = 0;
  // Sets the columns of the JSON object `fields` on the row of this user and device.
  virtual runtime::Task<Error> updateDeviceRow(std::string user_id, std::string device_id,
                                               std::string fields) = 0;
  // "device_id, name, <column>" of the user's rows whose `column` is not null, in the backend's
  // order; a value that is neither text nor null fails the whole list.
  virtual runtime::Task<Result<std::vector<DeviceRow>>> selectDeviceRows(std::string user_id,
                                                                         std::string column) = 0;
};

struct RealmPeerDevice {
  std::string name;
  std::string realmUrl;
  bool isEncrypted() const;
};

struct FileTransferPeerDevice {
  std::string deviceId;
  std::string name;
  std::string fileTransferUrl;
  bool isEncrypted() const;
};

struct RealmDevicePorts {
  RealmDeviceBackend* backend = nullptr;
  pref_helper::PrefHelperExtension* prefs = nullptr;
  // The wall clock: "deviceIdRefreshTime" and the rows' "updated_at".
  std::function<std::chrono::system_clock::time_point()> wall_clock;
  // This device's label when the user gave none (`defaultRealmDeviceName`, which reads files:
  // the application runs it on the blocking pool).
  std::function<runtime::Task<std::string>()> default_name;
  // Encryption of a published URL under a password (`encryptRealmUrl`; blocks for the key chain).
  std::function<runtime::Task<Result<std::string>>(std::string url, std::string password)> encrypt;
};

class RealmDeviceService {
 public:
  explicit RealmDeviceService(RealmDevicePorts ports);

  const std::string& deviceId() const { return device_id_; }

  // Stores the label and the realm URL (signed in or not), then publishes the URL, encrypted
  // when the password (untrimmed) is not empty.
  runtime::Task<Error> updateRealmDeviceInfo(std::string password, std::string name,
                                             std::string realmUrl);
  // Publishes the trimmed share address, encrypted when the trimmed password is not empty.
  runtime::Task<Error> updateFileTransferUrl(std::string url, std::string password,
                                             std::string name);
  runtime::Task<Error> deleteFileTransferUrl();
  runtime::Task<Result<bool>> hasPublishedFileTransferUrl();
  runtime::Task<Result<std::vector<FileTransferPeerDevice>>> fetchFileTransferPeerDevices();
  runtime::Task<Result<std::vector<RealmPeerDevice>>> fetchRealmPeerDevices();

 private:
  // The registration request: "deviceId", "fcmToken", "name" and `url_key` with `url`.
  runtime::Task<Error> Register(const RealmDeviceBackend::Session& session, std::string name,
                                std::string url_key, std::string url);

  RealmDevicePorts ports_;
  std::string device_id_;
};

}  // namespace corvane::realm_device
