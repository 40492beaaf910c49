#pragma once

// This device's realm server: a Hysteria 2 inbound that registers at a realm rendezvous server
// while the core runs, so the user's other devices reach it without an open port.
//
// Where it is kept: the Hysteria configuration in the preferences ("realmServerHysteriaConfigBase64",
// Base64 of its binary encoding) with its certificates but without their private keys, and the
// last realm address ("realmDeviceRealmUrl"). The clients' password and the private keys go to the
// secure storage, never to the preferences file; values an earlier run left in the preferences are
// moved there by `migrateRealmServerSecrets` (and by every load).
//
// Loop thread only.

#include "common/errors/errors.h"
#include "kivo/api/api.pb.h"
#include "kivo/inbound/inbound.pb.h"
#include "kivo/proxy/hysteria/hysteria.pb.h"
#include "ui/data/ssh_server/secure_storage.h"
#include "ui/pref_helper/pref_helper.h"
#include "ui/runtime/task.h"
#include "ui/utils/realm.h"

#include <functional>
#include <string>
#include <string_view>

namespace corvane::realm_server_config {

inline constexpr std::string_view kRealmServerTag = "realmServer";
inline constexpr std::string_view kRealmServerUser = "kivo";
// The names the secrets have in the secure storage.
inline constexpr std::string_view kRealmServerAuthKey = "realmServerAuth";
// A JSON array of the private keys, in the order of the configuration's certificates.
inline constexpr std::string_view kRealmServerTlsKeysKey = "realmServerTlsKeys";

struct LocalRealmServerConfig {
  // The password clients present: the secret of the inbound's only user.
  std::string secret;
  kivo::proxy::hysteria::Hysteria2ServerConfig hysteria;
};

struct RealmServerStore {
  pref_helper::PrefHelperExtension& prefs;
  ssh_server::SecureStorage& secrets;
};

// The stored record, completed where nothing is stored: the default Hysteria configuration, a
// realm address on the maker's server with a fresh token and the device's realm id (unless a
// last address is stored), a fresh secret. Nothing generated is written. A stored configuration
// that does not decode fails with the decoding error.
runtime::Task<quarl::Result<LocalRealmServerConfig>> loadLocalRealmServerConfig(
    RealmServerStore store, std::string device_id, utils::RealmRendezvous servers);

// Stores the secret and the keys first, then the configuration without its keys, then the
// realm address when there is one.
runtime::Task<quarl::Error> saveLocalRealmServerConfig(RealmServerStore store,
                                                       LocalRealmServerConfig config);

// Tag "realmServer", one user "kivo" with the record's secret, the Hysteria configuration as its
// protocol; no address or port (the realm and QUIC settings decide where it listens).
kivo::inbound::ProxyInboundConfig buildRealmServerInbound(const LocalRealmServerConfig& config);

using CertMaker =
    std::function<runtime::Task<quarl::Result<kivo::api::GenerateCertResponse>>(std::string)>;
using RealmSecretFetch = std::function<runtime::Task<quarl::Result<std::string>>()>;

// A complete record on the public rendezvous server with its fixed token: a fresh secret, a
// certificate for a plausible random domain, port mapping off.
runtime::Task<quarl::Result<LocalRealmServerConfig>> buildPublicRealmServerConfig(
    std::string device_id, utils::RealmRendezvous servers, CertMaker generate_cert);
// The same on the maker's server, with the signed-in account's realm secret as token; its
// failure ("Not authenticated", "Realm secret not found") comes first.
runtime::Task<quarl::Result<LocalRealmServerConfig>> buildMakerRealmServerConfig(
    std::string device_id, utils::RealmRendezvous servers, RealmSecretFetch fetch_realm_secret,
    CertMaker generate_cert);

// Moves "realmServerAuth" and the private keys inside "realmServerHysteriaConfigBase64" from the
// preferences to the secure storage; the preference goes (or is rewritten without the keys) only
// once the secure storage holds the value. A value already in the secure storage wins.
runtime::Task<quarl::Error> migrateRealmServerSecrets(RealmServerStore store);
// Whether the preferences hold a secret that the migration would move (read without touching
// the secure storage, so that a start with nothing to move does not open it).
bool realmServerSecretsInPreferences(const pref_helper::PrefHelperExtension& prefs);

}  // namespace corvane::realm_server_config
