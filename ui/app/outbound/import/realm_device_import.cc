/*
 * Adds one node for another device of the user: Run loads the device list, lets the user pick,
 * gets the plain address from OpenAddress, has it decoded and passes the result to the node list.
 * Each step starts only after the one before succeeded. A cancelled dialog ends the import
 * silently; a failed load, decryption or decoding shows one message.
 */
#include "ui/app/outbound/import/realm_device_import.h"

#include "ui/utils/log.h"
#include "ui/utils/realm.h"

#include <chrono>

namespace corvane::node_import {
namespace {

template <class T>
using Task = runtime::Task<T>;
using l10n::TextId;

constexpr auto kNoteDuration = std::chrono::seconds(4);

}  // namespace

void RealmDeviceImport::snack(std::string message) {
  ImportSnack s;
  s.message = std::move(message);
  s.duration = kNoteDuration;
  d_.ui.ShowSnack(std::move(s));
}

Task<void> RealmDeviceImport::Run() {
  std::vector<realm_device::RealmPeerDevice> devices;
  // Without a device list the vector stays empty and ends in the same message as a list with no
  // devices.
  if (d_.devices) {
    auto list = co_await d_.devices->fetchRealmPeerDevices();
    if (!list) {
      co_return snack(d_.l10n.Text(TextId::kFtDevicesFailed) + list.error().Message());
    }
    devices = std::move(*list);
  }
  if (devices.empty()) co_return snack(d_.l10n.Text(TextId::kImportRealmNoDevices));
  if (!d_.pickDevice) co_return;
  std::optional<size_t> chosen = co_await d_.pickDevice(devices);
  // The position comes from a callback, so it is checked against the list before it is used as an
  // index.
  if (!chosen || *chosen >= devices.size()) co_return;
  realm_device::RealmPeerDevice device = devices[*chosen];

  std::optional<std::string> address = co_await OpenAddress(device);
  if (!address) co_return;
  auto decoded = co_await d_.api.decode(std::move(*address));
  if (!decoded) {
    utils::Logger().E("Failed to decode realm URL: ", decoded.error().Message());
    co_return snack(d_.l10n.Text(TextId::kImportRealmInvalidUrl));
  }
  // Decoding can succeed as a call and still yield no node.
  if (decoded->handlers_size() == 0) {
    // The answer's failed lines are the address itself, token and all: only their count.
    utils::Logger().E("No handlers found in result: ",
                      std::to_string(decoded->failed_nodes_size()) + " failed");
    co_return snack(d_.l10n.Text(TextId::kImportRealmInvalidUrl));
  }
  std::vector<kivo::outbound::HandlerConfig> configs(1);
  kivo::outbound::OutboundHandlerConfig* node = configs[0].mutable_outbound();
  *node = decoded->handlers(0);
  // Only the first handler is used, and the device's name replaces the tag the decoder gave it.
  node->set_tag(device.name);
  d_.targets.AddHandlers(std::move(configs), std::string(kRealmDeviceGroup));
  snack(d_.l10n.Text(TextId::kImportRealmAdded) + device.name);
}

// `device` is taken by value, so the coroutine's frame keeps it across the password dialog and the
// decryption.
Task<std::optional<std::string>> RealmDeviceImport::OpenAddress(
    realm_device::RealmPeerDevice device) {
  if (!device.isEncrypted()) co_return device.realmUrl;
  if (!d_.askPassword || !d_.decrypt) co_return std::nullopt;
  std::optional<std::string> password = co_await d_.askPassword();
  if (!password || password->empty()) co_return std::nullopt;
  auto plain = co_await d_.decrypt(device.realmUrl, *password);
  // A wrong password passes the padding check now and then and opens garbage: only a realm
  // address counts as opened.
  if (!plain || !utils::parseRealmAddr(*plain)) {
    // A failed decryption and an opened text that is no realm address get the same message.
    snack(d_.l10n.Text(TextId::kImportRealmWrongPassword));
    co_return std::nullopt;
  }
  co_return std::move(*plain);
}

}  // namespace corvane::node_import
