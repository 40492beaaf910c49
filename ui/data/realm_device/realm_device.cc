#include "ui/data/realm_device/realm_device.h"
#include "ui/utils/local_time.h"

#include "common/strings/strings.h"
#include "ui/utils/realm_url_crypto.h"

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include <ctime>
#include <utility>

namespace corvane::realm_device {

using runtime::Task;
// The registration body's keys go in a fixed order.
using Json = nlohmann::ordered_json;

bool RealmPeerDevice::isEncrypted() const { return utils::isEncryptedRealmUrl(realmUrl); }
bool FileTransferPeerDevice::isEncrypted() const {
  return utils::isEncryptedRealmUrl(fileTransferUrl);
}


RealmDeviceService::RealmDeviceService(RealmDevicePorts ports)
    : ports_(std::move(ports)), device_id_(ports_.prefs->uniqueDeviceId()) {}

Task<Error> RealmDeviceService::Register(const RealmDeviceBackend::Session& session,
                                         std::string name, std::string url_key, std::string url) {
  Json body = Json::object();
  body["deviceId"] = device_id_;
  if (auto token = ports_.prefs->fcmToken()) {
    body["fcmToken"] = *token;
  } else {
    body["fcmToken"] = nullptr;
  }
  body["name"] = std::move(name);
  body[url_key] = std::move(url);
  std::string text = body.dump();
  auto r = co_await ports_.backend->invokeFunction(std::string(kRegisterFunction),
                                                   "Bearer " + session.access_token,
                                                   std::move(text));
  if (!r) co_return r.error();
  co_return Error();
}

Task<Error> RealmDeviceService::updateRealmDeviceInfo(std::string password, std::string name,
                                                      std::string realmUrl) {
  ports_.prefs->setRealmDeviceName(name);
  // The share link carries the clients' password in its query; the preferences file keeps only
  // the realm address before it (the password lives in the secure storage).
  ports_.prefs->setRealmDeviceRealmUrl(realmUrl.substr(0, realmUrl.find_first_of("?#")));
  auto session = ports_.backend->currentSession();
  if (!session) co_return Error();
  std::string published = realmUrl;
  if (!password.empty()) {
    auto encrypted = co_await ports_.encrypt(realmUrl, password);
    if (!encrypted) co_return encrypted.error();
    published = std::move(*encrypted);
  }
  const auto now = ports_.wall_clock();
  if (!ports_.prefs->deviceIdRefreshTime()) {
    if (Error err = co_await Register(*session, name, "realmUrl", published)) co_return err;
  } else {
    Json fields = Json::object();
    fields["user_id"] = session->user_id;
    fields["device_id"] = device_id_;
    fields["name"] = name;
    fields["realm_url"] = published;
    fields["updated_at"] = utils::LocalIsoTime(now);
    std::string text = fields.dump();
    Error err = co_await ports_.backend->updateDeviceRow(session->user_id, device_id_,
                                                         std::move(text));
    if (err) co_return err;
  }
  ports_.prefs->setDeviceIdUpdateTime(now);
  co_return Error();
}

Task<Error> RealmDeviceService::updateFileTransferUrl(std::string url, std::string password,
                                                      std::string name) {
  auto session = ports_.backend->currentSession();
  const std::string trimmed(quarl::strings::TrimASCIISpace(url));
  if (!session || trimmed.empty()) co_return Error();
  std::string published = trimmed;
  if (!quarl::strings::TrimASCIISpace(password).empty()) {
    auto encrypted = co_await ports_.encrypt(trimmed, password);
    if (!encrypted) co_return encrypted.error();
    published = std::move(*encrypted);
  }
  const std::string trimmed_name(quarl::strings::TrimASCIISpace(name));
  if (!trimmed_name.empty()) ports_.prefs->setRealmDeviceName(trimmed_name);
  std::string label = ports_.prefs->realmDeviceName().value_or("");
  if (!ports_.prefs->realmDeviceName()) label = co_await ports_.default_name();
  const auto now = ports_.wall_clock();
  if (!ports_.prefs->deviceIdRefreshTime()) {
    if (Error err = co_await Register(*session, label, "fileTransferUrl", published)) co_return err;
    ports_.prefs->setDeviceIdUpdateTime(now);
    co_return Error();
  }
  Json fields = Json::object();
  fields["name"] = label;
  fields["file_transfer_url"] = published;
  fields["updated_at"] = utils::LocalIsoTime(now);
  std::string text = fields.dump();
  co_return co_await ports_.backend->updateDeviceRow(session->user_id, device_id_,
                                                     std::move(text));
}

Task<Error> RealmDeviceService::deleteFileTransferUrl() {
  auto session = ports_.backend->currentSession();
  if (!session) co_return Error();
  Json fields = Json::object();
  fields["file_transfer_url"] = nullptr;
  fields["updated_at"] = utils::LocalIsoTime(ports_.wall_clock());
  std::string text = fields.dump();
  co_return co_await ports_.backend->updateDeviceRow(session->user_id, device_id_,
                                                     std::move(text));
}

Task<Result<bool>> RealmDeviceService::hasPublishedFileTransferUrl() {
  auto session = ports_.backend->currentSession();
  if (!session) co_return false;
  auto rows = co_await ports_.backend->selectDeviceRows(session->user_id, "file_transfer_url");
  if (!rows) co_return quarl::Err(rows.error());
  for (const DeviceRow& row : *rows) {
    if (row.device_id == device_id_) co_return row.url.has_value() && !row.url->empty();
  }
  co_return false;
}

Task<Result<std::vector<FileTransferPeerDevice>>>
RealmDeviceService::fetchFileTransferPeerDevices() {
  std::vector<FileTransferPeerDevice> out;
  auto session = ports_.backend->currentSession();
  if (!session) co_return out;
  auto rows = co_await ports_.backend->selectDeviceRows(session->user_id, "file_transfer_url");
  if (!rows) co_return quarl::Err(rows.error());
  for (DeviceRow& row : *rows) {
    if (row.device_id == device_id_ || !row.url || row.url->empty()) continue;
    std::string name = row.name ? std::move(*row.name) : row.device_id;
    out.push_back(FileTransferPeerDevice{std::move(row.device_id), std::move(name),
                                         std::move(*row.url)});
  }
  co_return out;
}

Task<Result<std::vector<RealmPeerDevice>>> RealmDeviceService::fetchRealmPeerDevices() {
  std::vector<RealmPeerDevice> out;
  auto session = ports_.backend->currentSession();
  if (!session) co_return out;
  auto rows = co_await ports_.backend->selectDeviceRows(session->user_id, "realm_url");
  if (!rows) co_return quarl::Err(rows.error());
  for (DeviceRow& row : *rows) {
    if (row.device_id == device_id_ || !row.url) continue;
    std::string name = row.name ? std::move(*row.name) : row.device_id;
    out.push_back(RealmPeerDevice{std::move(name), std::move(*row.url)});
  }
  co_return out;
}

}  // namespace corvane::realm_device
