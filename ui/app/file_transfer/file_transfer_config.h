#pragma once

// The receiving side of a file transfer: the temporary Hysteria 2 server inbound that the core
// opens while this device receives, registered at a realm rendezvous server, and the share address
// a sender dials it by.
//
// What persists between runs: the inbound's configuration (Base64 of the encoded
// `Hysteria2ServerConfig`, preference "fileTransferHysteriaConfigBase64") so that a receiver keeps
// its address and certificate, and the last share address. The secrets do not go to the
// preferences file: the senders' password ("fileTransferAuth") and the private key of the
// receiver's certificate are kept in the secure storage, and the stored configuration holds the
// certificate without its key. A secret an earlier run left in the preferences is moved on the
// first build and removed there.
//
// Loop thread only; every function that reaches the core or the secure storage is a task.

#include "common/errors/errors.h"
#include "kivo/inbound/inbound.pb.h"
#include "ui/data/ssh_server/secure_storage.h"
#include "ui/pref_helper/pref_helper.h"
#include "ui/quarl_api/api_client_port.h"
#include "ui/runtime/task.h"
#include "ui/utils/realm.h"

#include <functional>
#include <optional>
#include <string>
#include <string_view>

namespace corvane::file_transfer {

inline constexpr std::string_view kFileReceiveTag = "fileReceive";
inline constexpr std::string_view kFileReceiveUser = "kivo";
// The names the secrets have in the secure storage.
inline constexpr std::string_view kFileTransferAuthKey = "fileTransferAuth";
inline constexpr std::string_view kFileTransferTlsKeyKey = "fileTransferTlsKey";
// The last share address: a sender's link, which holds the senders' password.
inline constexpr std::string_view kFileTransferShareUrlKey = "fileTransferShareUrl";

// This device's id (preference "unique_device_id"), the rendezvous servers of the run, and the
// signed-in account's realm secret for the maker's server (its failure's text is shown).
class RealmServices {
 public:
  virtual ~RealmServices() = default;
  virtual std::string deviceId() = 0;
  virtual utils::RealmRendezvous servers() = 0;
  virtual runtime::Task<quarl::Result<std::string>> fetchRealmSecret() = 0;
};

// What building the receiver needs of the application: the core's API, the preferences, the
// secure storage, and the realm services (this device's id, the rendezvous servers of the run,
// the account's realm secret).
struct FileTransferDeps {
  quarl_api::ApiClientPort& api;
  pref_helper::PrefHelperExtension& prefs;
  ssh_server::SecureStorage& secrets;
  RealmServices& realm;
  // The folder received files go to when the user chose none (`defaultFileTransferSaveDir`).
  std::function<std::string()> default_save_dir;
};

struct BuildOptions {
  // A fresh realm id (and, off the two well-known servers, a fresh token).
  bool newRealmId = false;
  // A rendezvous server chosen by the user; empty keeps the stored or default one.
  std::string realmHost;
  std::optional<int> realmPort;
};

// "ft" and the device id without hyphens.
std::string fileTransferRealmId(std::string_view device_id);

// The receiving inbound: tag "fileReceive", one user "kivo" whose secret is the senders' password
// (made on first use), the stored Hysteria 2 configuration (or the default one) with a
// self-signed certificate, made by the core on the first build and reused after, and a realm
// address on the chosen rendezvous server. The configuration is stored again on every build.
runtime::Task<quarl::Result<kivo::inbound::ProxyInboundConfig>> buildFileTransferInbound(
    FileTransferDeps& deps, bool signedIn, BuildOptions options);
// Without options, as plain functions: a default argument built in a `co_await` expression is
// destroyed twice by g++ 12.
inline runtime::Task<quarl::Result<kivo::inbound::ProxyInboundConfig>> buildFileTransferInbound(
    FileTransferDeps& deps, bool signedIn) {
  return buildFileTransferInbound(deps, signedIn, BuildOptions());
}

// The share address of the receiving inbound as a sender's link, through the core; none when the
// core offers no client for it or no link.
runtime::Task<quarl::Result<std::optional<std::string>>> resolveFileTransferShareUrl(
    FileTransferDeps& deps, bool signedIn, BuildOptions options);
inline runtime::Task<quarl::Result<std::optional<std::string>>> resolveFileTransferShareUrl(
    FileTransferDeps& deps, bool signedIn) {
  return resolveFileTransferShareUrl(deps, signedIn, BuildOptions());
}

// The user's downloads folder (XDG), else `documents_dir`.
std::string defaultFileTransferSaveDir(const std::string& documents_dir);
// The chosen folder when one is stored, else the default.
std::string resolvedFileTransferSaveDir(const FileTransferDeps& deps);

// Moves the senders' password and the last share address that an earlier run kept in the
// preferences into the secure storage and removes them there; a stored value wins when both
// exist. Run at start; the builds run it too.
runtime::Task<quarl::Error> migrateFileTransferSecrets(FileTransferDeps& deps);

}  // namespace corvane::file_transfer
