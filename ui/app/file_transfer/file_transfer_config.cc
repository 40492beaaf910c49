/*
 * Builds the Hysteria 2 inbound that receives files and turns it into a share link. A build has a
 * fixed order: the password is moved, read or made, the stored configuration is loaded, its
 * certificate is completed or made, the realm address is chosen, and only then is the
 * configuration stored again. The returned configuration carries the certificate's key, while the
 * copy in the preferences does not. The first error ends the build and goes to the caller. Asking
 * for a share link runs a whole build first, so it stores what a build stores.
 */
#include "ui/app/file_transfer/file_transfer_config.h"

#include "common/uuid/uuid.h"
#include "ui/common/hysteria_defaults.h"
#include "kivo/proxy/hysteria/hysteria.pb.h"
#include "ui/common/utils.h"
#include "ui/data/ssh_server/server_credentials.h"
#include "ui/utils/log.h"
#include "ui/utils/realm.h"

#include <glib.h>

#include <charconv>
#include <utility>
#include <vector>

namespace corvane::file_transfer {

namespace hy = kivo::proxy::hysteria;
using quarl::Err;
using quarl::Error;
using quarl::Result;
using runtime::Task;

namespace {

std::string Uuid() { return quarl::uuid::New().String(); }
// A UUID without its hyphens, 32 hex digits, used for fresh tokens and realm ids.
std::string UuidHex() { return utils::realmSlugFromDeviceId(Uuid()); }

// The whole text must be a number: "8443" gives 8443, while "84x" stops at the x and gives none,
// as does an absent or empty text.
std::optional<int> PortNumber(const std::optional<std::string>& text) {
  if (!text || text->empty()) return std::nullopt;
  int v = 0;
  auto [end, ec] = std::from_chars(text->data(), text->data() + text->size(), v);
  if (ec != std::errc() || end != text->data() + text->size()) return std::nullopt;
  return v;
}

// The senders' password, made and stored on first use.
Task<Result<std::string>> ReceiverAuth(FileTransferDeps& deps) {
  // The move comes first. Otherwise a password still in the preferences would be missed, a new one
  // made, and links already given to senders would no longer match.
  if (Error err = co_await migrateFileTransferSecrets(deps)) co_return Err(err);
  auto stored = co_await deps.secrets.read(std::string(kFileTransferAuthKey));
  if (!stored) co_return Err(stored.error());
  if (*stored && !(*stored)->empty()) co_return **stored;
  std::string made = Uuid();
  // Stored before it is used: if the write fails the build fails too, so no inbound opens with a
  // password that the next build would not know.
  if (Error err = co_await deps.secrets.write(std::string(kFileTransferAuthKey), made)) {
    co_return Err(err);
  }
  co_return made;
}

// The stored configuration, or the default one when none is stored. A stored text that no longer
// decodes is replaced (the realm id falls back to the device's own, so the address of a receiver
// that was never regenerated stays the same).
hy::Hysteria2ServerConfig StoredConfig(const pref_helper::PrefHelperExtension& prefs) {
  std::string text = prefs.fileTransferHysteriaConfigBase64().value_or("");
  if (!text.empty()) {
    auto bytes = common::decodeBase64(text);
    hy::Hysteria2ServerConfig c;
    if (bytes && c.ParseFromString(*bytes)) return c;
    utils::Logger().W("stored file transfer configuration is damaged, starting anew");
  }
  return common::getDefaultHysteriaServerConfig();
}

// Without a port the realm address is built with the host alone.
struct Endpoint {
  std::string host;
  std::optional<int> port;
};

// The first rule that applies wins: the user's host, then a default by sign-in state when nothing
// is stored, then the stored address. A stored port goes only with its own host.
Endpoint ChooseEndpoint(const utils::RealmRendezvous& servers,
                        const std::optional<utils::ParsedRealmAddr>& stored, bool signedIn,
                        const BuildOptions& options) {
  if (!options.realmHost.empty()) return {options.realmHost, options.realmPort};
  if (!stored) return {signedIn ? servers.makerRealmHost : servers.publicRealmHost, std::nullopt};
  // The maker's server takes the account's secret as its token, which needs a signed-in account,
  // so a signed-out device moves to the public server and drops the stored port.
  if (stored->host == servers.makerRealmHost && !signedIn) {
    return {servers.publicRealmHost, std::nullopt};
  }
  return {stored->host, PortNumber(stored->port)};
}

// The token follows the host. The two well-known servers are checked first, so a token from the
// stored address is not used for them. Elsewhere it is reused only on the same host and without a
// new realm id: "tok" stored for relay.example gives way to a random token when the host becomes
// other.example.
Task<Result<std::string>> ChooseToken(FileTransferDeps& deps, const utils::RealmRendezvous& servers,
                                      const std::optional<utils::ParsedRealmAddr>& stored,
                                      const Endpoint& endpoint, bool newRealmId) {
  if (endpoint.host == servers.publicRealmHost) co_return servers.publicRealmToken;
  if (endpoint.host == servers.makerRealmHost) {
    // Fetched on each build that uses this server, so the address follows the account's current
    // secret and not the one stored earlier.
    auto secret = co_await deps.realm.fetchRealmSecret();
    if (!secret) co_return Err(secret.error());
    co_return *secret;
  }
  if (!newRealmId && stored && stored->host == endpoint.host && !stored->token.empty()) {
    co_return stored->token;
  }
  co_return UuidHex();
}

}  // namespace

std::string fileTransferRealmId(std::string_view device_id) {
  return "ft" + utils::realmSlugFromDeviceId(device_id);
}

namespace {

// One preference moved: written to the secure storage (unless it holds a value already) before
// the preference goes, so that a failed write loses nothing.
Task<Error> MoveSecret(FileTransferDeps& deps, std::string key, std::optional<std::string> old) {
  if (!old) co_return Error();
  // An empty old value has nothing worth moving. It still reports success, which lets the caller
  // remove the preference.
  if (!old->empty()) {
    auto stored = co_await deps.secrets.read(key);
    if (!stored) co_return stored.error();
    if (!*stored || (*stored)->empty()) {
      if (Error err = co_await deps.secrets.write(key, *old)) co_return err;
    }
  }
  co_return Error();
}

}  // namespace

Task<Error> migrateFileTransferSecrets(FileTransferDeps& deps) {
  std::optional<std::string> auth = deps.prefs.fileTransferAuth();
  if (Error err = co_await MoveSecret(deps, std::string(kFileTransferAuthKey), auth)) {
    co_return err;
  }
  // Reached only after the move succeeded. If the share address then fails, the password is
  // already settled, and a repeated run finds no old value and passes over it.
  if (auth) deps.prefs.removeFileTransferAuth();
  std::optional<std::string> share = deps.prefs.fileTransferShareUrl();
  if (Error err = co_await MoveSecret(deps, std::string(kFileTransferShareUrlKey), share)) {
    co_return err;
  }
  // A blank value reads as none but is removed all the same.
  deps.prefs.removeFileTransferShareUrl();
  co_return Error();
}

Task<Result<kivo::inbound::ProxyInboundConfig>> buildFileTransferInbound(FileTransferDeps& deps,
                                                                         bool signedIn,
                                                                         BuildOptions options) {
  auto auth = co_await ReceiverAuth(deps);
  if (!auth) co_return Err(auth.error());

  hy::Hysteria2ServerConfig config = StoredConfig(deps.prefs);
  // Set on every build, so it overrides whatever the stored configuration says.
  config.set_ignore_client_bandwidth(true);

  // The certificate's key: kept in the secure storage, and in the preferences only by runs that
  // came before that rule.
  auto stored_key = co_await deps.secrets.read(std::string(kFileTransferTlsKeyKey));
  if (!stored_key) co_return Err(stored_key.error());
  auto* tls = config.mutable_tls_config();
  // A certificate that still carries its key is used as it is. One without a key gets it from the
  // secure storage, which is the usual path after the first build.
  if (tls->certificates_size() > 0 && tls->certificates(0).key().empty()) {
    if (*stored_key && !(*stored_key)->empty()) {
      tls->mutable_certificates(0)->set_key(**stored_key);
    } else {
      // A certificate without its key cannot serve: a new one is made below.
      tls->clear_certificates();
    }
  }
  if (tls->certificates_size() == 0) {
    std::string domain = common::generateRealisticDomain();
    auto cert = co_await deps.api.generateCert(domain);
    if (!cert) co_return Err(cert.error());
    // The server name is the same domain the certificate was made for; the two have to change
    // together.
    tls->set_server_name(domain);
    auto* c = tls->add_certificates();
    c->set_certificate(cert->cert());
    c->set_key(cert->key());
  }

  std::optional<utils::ParsedRealmAddr> stored;
  if (config.has_realm() && !config.realm().realm_addr().empty()) {
    stored = utils::parseRealmAddr(config.realm().realm_addr());
  }
  const utils::RealmRendezvous servers = deps.realm.servers();
  const Endpoint endpoint = ChooseEndpoint(servers, stored, signedIn, options);
  auto token = co_await ChooseToken(deps, servers, stored, endpoint, options.newRealmId);
  if (!token) co_return Err(token.error());
  std::string realm_id;
  // A new id is random because the one derived from the device id would come out the same each
  // time. The derived id is the fallback, which keeps the address stable when nothing usable is
  // stored.
  if (options.newRealmId) {
    realm_id = "ft" + UuidHex();
  } else if (stored && !stored->realmId.empty()) {
    realm_id = stored->realmId;
  } else {
    realm_id = fileTransferRealmId(deps.realm.deviceId());
  }
  // Starts from a blank message, so other realm settings in the stored configuration are dropped:
  // a stored stun_timeout of 7 comes out as 0.
  hy::RealmConfig realm;
  realm.set_realm_addr(
      utils::buildRealmAddr(*token, realm_id, endpoint.host, false, endpoint.port));
  realm.mutable_port_mapping()->set_enabled(false);
  *config.mutable_realm() = std::move(realm);

  // The key first: a failed write leaves the earlier stored configuration as it was.
  const std::string key = tls->certificates(0).key();
  // Skipped when the storage already holds this key, so a build that reuses its certificate writes
  // no key.
  if (!*stored_key || **stored_key != key) {
    if (Error err = co_await deps.secrets.write(std::string(kFileTransferTlsKeyKey), key)) {
      co_return Err(err);
    }
  }
  // A copy is stripped, because config itself must still hold the key when it is packed into the
  // inbound below.
  hy::Hysteria2ServerConfig kept = config;
  for (auto& c : *kept.mutable_tls_config()->mutable_certificates()) c.clear_key();
  deps.prefs.setFileTransferHysteriaConfigBase64(
      ssh_server::EncodeBase64(kept.SerializeAsString()));

  kivo::inbound::ProxyInboundConfig inbound;
  inbound.set_tag(std::string(kFileReceiveTag));
  auto* user = inbound.add_users();
  user->set_id(std::string(kFileReceiveUser));
  user->set_secret(*auth);
  inbound.mutable_protocol()->PackFrom(config);
  co_return inbound;
}

Task<Result<std::optional<std::string>>> resolveFileTransferShareUrl(FileTransferDeps& deps,
                                                                     bool signedIn,
                                                                     BuildOptions options) {
  // This is more than a query: with newRealmId set it replaces the stored address, and links made
  // earlier keep naming the old one.
  auto inbound = co_await buildFileTransferInbound(deps, signedIn, std::move(options));
  if (!inbound) co_return Err(inbound.error());
  auto clients = co_await deps.api.inboundConfigToOutboundConfig("FileTransfer", *inbound);
  if (!clients) co_return Err(clients.error());
  // No client, like no link further down, is a success with an empty value and not an error.
  if (clients->empty()) co_return std::optional<std::string>();
  kivo::outbound::OutboundHandlerConfig first = clients->front();
  hy::Hysteria2ClientConfig client;
  // UnpackTo returns false when the packed message is of another type.
  if (!first.protocol().UnpackTo(&client)) {
    co_return Err(quarl::errors::New("the file receiver's client is not a Hysteria 2 client"));
  }
  first.mutable_protocol()->PackFrom(client);
  std::vector<kivo::outbound::OutboundHandlerConfig> one;
  one.push_back(std::move(first));
  auto links = co_await deps.api.toUrl(std::move(one));
  if (!links) co_return Err(links.error());
  if (links->urls_size() == 0) co_return std::optional<std::string>();
  co_return std::optional<std::string>(links->urls(0));
}

std::string defaultFileTransferSaveDir(const std::string& documents_dir) {
  // GLib returns null when no such folder is set. The string belongs to GLib and must not be
  // freed; returning it makes a copy.
  const char* downloads = g_get_user_special_dir(G_USER_DIRECTORY_DOWNLOAD);
  if (downloads != nullptr && *downloads != '\0') return downloads;
  return documents_dir;
}

std::string resolvedFileTransferSaveDir(const FileTransferDeps& deps) {
  if (auto chosen = deps.prefs.fileTransferSaveDir()) return *chosen;
  // Calling an empty std::function would throw, so a missing default gives an empty path.
  return deps.default_save_dir ? deps.default_save_dir() : std::string();
}

}  // namespace corvane::file_transfer
