/*
 * Loads, saves, migrates and builds the record of this device's realm server, splitting it between
 * two stores: the Hysteria configuration goes to the preferences without private keys, and the
 * password and the keys go to the secure storage. Keys and certificates are matched again by
 * position on loading, so their order must survive every step. Loading runs the migration first,
 * then fills whatever is absent with defaults that stay in memory until a save. Wherever a secret
 * moves, the secure storage is written before the preferences change, so a failure in between
 * never loses the only copy. The builders make complete records but store nothing.
 */
#include "ui/data/realm_server_config/realm_server_config.h"

#include "common/uuid/uuid.h"
#include "ui/common/hysteria_defaults.h"
#include "ui/common/utils.h"
#include "ui/data/ssh_server/server_credentials.h"

#include <nlohmann/json.hpp>

#include <optional>
#include <utility>
#include <vector>

namespace corvane::realm_server_config {

namespace hy = kivo::proxy::hysteria;
using quarl::Err;
using quarl::Error;
using quarl::Result;
using runtime::Task;

namespace {

std::string Uuid() { return quarl::uuid::New().String(); }

// Has three outcomes: an error when the text is not Base64 or not a valid message, success holding
// nullopt when there is no text or it is empty, and success holding the configuration. Callers
// have to test both layers before using the value.
Result<std::optional<hy::Hysteria2ServerConfig>> DecodeStored(
    const pref_helper::PrefHelperExtension& prefs) {
  const std::string text = prefs.realmServerHysteriaConfigBase64().value_or("");
  if (text.empty()) return std::optional<hy::Hysteria2ServerConfig>();
  auto bytes = common::decodeBase64(text);
  if (!bytes) return Err(bytes.error());
  hy::Hysteria2ServerConfig c;
  if (!c.ParseFromString(*bytes)) {
    return Err(quarl::errors::New("the stored realm server configuration does not decode"));
  }
  return std::optional<hy::Hysteria2ServerConfig>(std::move(c));
}

// Returns one entry per certificate and keeps empty ones, so that index i belongs to certificate
// i. Two certificates of which only the second has a key give ["", "K2"].
std::vector<std::string> KeysOf(const hy::Hysteria2ServerConfig& c) {
  std::vector<std::string> keys;
  for (const auto& cert : c.tls_config().certificates()) keys.push_back(cert.key());
  return keys;
}

bool AnyKey(const std::vector<std::string>& keys) {
  for (const auto& k : keys) {
    if (!k.empty()) return true;
  }
  return false;
}

// Works on its own copy, so the caller's configuration keeps its keys. Asking for the mutable TLS
// part also creates it when it was absent.
hy::Hysteria2ServerConfig WithoutKeys(hy::Hysteria2ServerConfig c) {
  for (auto& cert : *c.mutable_tls_config()->mutable_certificates()) cert.clear_key();
  return c;
}

Result<std::vector<std::string>> ParseKeys(const std::string& text) {
  // With exceptions turned off, malformed text gives a discarded value, which is not an array and
  // so ends in the same error as JSON of the wrong kind.
  nlohmann::json j = nlohmann::json::parse(text, nullptr, false);
  if (!j.is_array()) return Err(quarl::errors::New("the stored realm server keys are damaged"));
  std::vector<std::string> keys;
  for (const auto& k : j) {
    // One bad entry rejects the whole list, because skipping it would shift the later keys onto
    // the wrong certificates.
    if (!k.is_string()) return Err(quarl::errors::New("the stored realm server keys are damaged"));
    keys.push_back(k.get<std::string>());
  }
  return keys;
}

void StoreConfigText(pref_helper::PrefHelperExtension& prefs, const hy::Hysteria2ServerConfig& c) {
  prefs.setRealmServerHysteriaConfigBase64(
      ssh_server::EncodeBase64(WithoutKeys(c).SerializeAsString()));
}

// Both arguments are references held across a suspension, so callers await the task within the
// same expression that creates it; that keeps a temporary key list alive until the write is done.
Task<Error> WriteKeys(ssh_server::SecureStorage& secrets, const std::vector<std::string>& keys) {
  // With no key left the entry is removed, as an old list would otherwise be paired with the new
  // certificates on the next load.
  if (!AnyKey(keys)) co_return co_await secrets.remove(std::string(kRealmServerTlsKeysKey));
  co_return co_await secrets.write(std::string(kRealmServerTlsKeysKey), nlohmann::json(keys).dump());
}

hy::RealmConfig RealmAt(std::string addr) {
  hy::RealmConfig realm;
  // Setting false explicitly makes the port mapping message present, so the realm says "off" and
  // does not merely leave the setting out.
  realm.mutable_port_mapping()->set_enabled(false);
  realm.set_realm_addr(std::move(addr));
  return realm;
}

Task<Result<LocalRealmServerConfig>> BuildOn(std::string device_id, std::string token,
                                             std::string host, CertMaker generate_cert) {
  LocalRealmServerConfig out;
  out.secret = Uuid();
  // The same domain goes into the certificate request and the server name, so that the two agree.
  const std::string domain = common::generateRealisticDomain();
  auto cert = co_await generate_cert(domain);
  if (!cert) co_return Err(cert.error());
  out.hysteria = common::getDefaultHysteriaServerConfig();
  auto* tls = out.hysteria.mutable_tls_config();
  tls->set_server_name(domain);
  auto* c = tls->add_certificates();
  c->set_certificate(cert->cert());
  c->set_key(cert->key());
  *out.hysteria.mutable_realm() =
      RealmAt(utils::buildRealmAddr(token, utils::realmSlugFromDeviceId(device_id), host));
  co_return out;
}

}  // namespace

// A password counts by its presence, even when it is empty. A configuration that does not decode
// gives false here, just as the migration passes over it.
bool realmServerSecretsInPreferences(const pref_helper::PrefHelperExtension& prefs) {
  if (prefs.realmServerAuth()) return true;
  auto decoded = DecodeStored(prefs);
  return decoded && *decoded && AnyKey(KeysOf(**decoded));
}

Task<Error> migrateRealmServerSecrets(RealmServerStore store) {
  if (std::optional<std::string> auth = store.prefs.realmServerAuth()) {
    auto stored = co_await store.secrets.read(std::string(kRealmServerAuthKey));
    if (!stored) co_return stored.error();
    // If an earlier run stopped between the write and the removal, both places hold the value;
    // this run then skips the write and only removes the preference. That makes the migration
    // repeatable.
    if (!*stored) {
      if (Error err = co_await store.secrets.write(std::string(kRealmServerAuthKey), *auth)) {
        co_return err;
      }
    }
    store.prefs.removeRealmServerAuth();
  }
  // A configuration that does not decode is left for loading to report.
  auto decoded = DecodeStored(store.prefs);
  // Nothing stored and not decodable both end as success, since neither leaves keys that could be
  // moved.
  if (!decoded || !*decoded) co_return Error();
  const std::vector<std::string> keys = KeysOf(**decoded);
  if (!AnyKey(keys)) co_return Error();
  auto stored = co_await store.secrets.read(std::string(kRealmServerTlsKeysKey));
  if (!stored) co_return stored.error();
  if (!*stored) {
    // Must succeed before the configuration is rewritten below, because that rewrite drops the
    // keys from the preferences.
    if (Error err = co_await WriteKeys(store.secrets, keys)) co_return err;
  }
  StoreConfigText(store.prefs, **decoded);
  co_return Error();
}

Task<Result<LocalRealmServerConfig>> loadLocalRealmServerConfig(RealmServerStore store,
                                                                std::string device_id,
                                                                utils::RealmRendezvous servers) {
  // Runs on every load, so the steps below find the password and the keys in the secure storage
  // only.
  if (Error err = co_await migrateRealmServerSecrets(store)) co_return Err(err);
  auto decoded = DecodeStored(store.prefs);
  if (!decoded) co_return Err(decoded.error());
  LocalRealmServerConfig out;
  out.hysteria = *decoded ? std::move(**decoded) : common::getDefaultHysteriaServerConfig();

  auto keys_text = co_await store.secrets.read(std::string(kRealmServerTlsKeysKey));
  if (!keys_text) co_return Err(keys_text.error());
  if (*keys_text) {
    auto keys = ParseKeys(**keys_text);
    if (!keys) co_return Err(keys.error());
    auto* certs = out.hysteria.mutable_tls_config()->mutable_certificates();
    // Stops at the shorter of the two lists: a certificate without a counterpart stays without a
    // key, and surplus keys are ignored.
    for (int i = 0; i < certs->size() && i < static_cast<int>(keys->size()); ++i) {
      if ((*certs)[i].key().empty()) (*certs)[i].set_key((*keys)[static_cast<size_t>(i)]);
    }
  }

  // Without an address the entire realm message is replaced, so its other settings, such as a STUN
  // timeout, go back to their defaults.
  if (!out.hysteria.has_realm() || out.hysteria.realm().realm_addr().empty()) {
    std::optional<std::string> last = store.prefs.realmDeviceRealmUrl();
    // Presence decides, not content: a stored empty address is used as it is, and only a missing
    // one leads to a fresh token on the maker's server.
    std::string addr = last ? *last
                            : utils::buildRealmAddr(Uuid(), utils::realmSlugFromDeviceId(device_id),
                                                    servers.makerRealmHost);
    *out.hysteria.mutable_realm() = RealmAt(std::move(addr));
  }

  auto secret = co_await store.secrets.read(std::string(kRealmServerAuthKey));
  if (!secret) co_return Err(secret.error());
  // A stored empty secret is kept. A generated one differs on each load until a save stores it.
  out.secret = *secret ? **secret : Uuid();
  co_return out;
}

Task<Error> saveLocalRealmServerConfig(RealmServerStore store, LocalRealmServerConfig config) {
  // The secrets first: a failed write leaves the stored configuration as it was.
  if (Error err = co_await store.secrets.write(std::string(kRealmServerAuthKey), config.secret)) {
    co_return err;
  }
  // The last step that can fail; the preferences are touched only after it.
  if (Error err = co_await WriteKeys(store.secrets, KeysOf(config.hysteria))) co_return err;
  store.prefs.removeRealmServerAuth();
  StoreConfigText(store.prefs, config.hysteria);
  // An empty address leaves the last known one in place for a later load to fall back on.
  if (!config.hysteria.realm().realm_addr().empty()) {
    store.prefs.setRealmDeviceRealmUrl(config.hysteria.realm().realm_addr());
  }
  co_return Error();
}

kivo::inbound::ProxyInboundConfig buildRealmServerInbound(const LocalRealmServerConfig& config) {
  kivo::inbound::ProxyInboundConfig inbound;
  inbound.set_tag(std::string(kRealmServerTag));
  auto* user = inbound.add_users();
  user->set_id(std::string(kRealmServerUser));
  user->set_secret(config.secret);
  inbound.mutable_protocol()->PackFrom(config.hysteria);
  return inbound;
}

Task<Result<LocalRealmServerConfig>> buildPublicRealmServerConfig(std::string device_id,
                                                                  utils::RealmRendezvous servers,
                                                                  CertMaker generate_cert) {
  co_return co_await BuildOn(std::move(device_id), servers.publicRealmToken,
                             servers.publicRealmHost, std::move(generate_cert));
}

Task<Result<LocalRealmServerConfig>> buildMakerRealmServerConfig(
    std::string device_id, utils::RealmRendezvous servers, RealmSecretFetch fetch_realm_secret,
    CertMaker generate_cert) {
  // Asked for first, so that a signed-out user gets the error before a certificate is generated.
  auto token = co_await fetch_realm_secret();
  if (!token) co_return Err(token.error());
  co_return co_await BuildOn(std::move(device_id), std::move(*token), servers.makerRealmHost,
                             std::move(generate_cert));
}

}  // namespace corvane::realm_server_config
