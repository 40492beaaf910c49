#include "ui/app/realm_server/hysteria_realm_setting.h"

#include "common/strings/strings.h"
#include "common/uuid/uuid.h"
#include "ui/common/hysteria_defaults.h"
#include "ui/utils/log.h"
#include "ui/utils/realm.h"

#include <utility>

namespace corvane::realm_server {

namespace hy = kivo::proxy::hysteria;
using l10n::TextId;
using runtime::Task;

namespace {

std::string Trimmed(const std::string& s) { return std::string(quarl::strings::TrimASCIISpace(s)); }

bool HasRealmAddr(const hy::Hysteria2ServerConfig& c) {
  return c.has_realm() && !c.realm().realm_addr().empty();
}

// The record of a store that cannot be read: what an empty store gives, written nowhere.
realm_server_config::LocalRealmServerConfig FreshRecord(const std::string& device_id,
                                                        const utils::RealmRendezvous& servers) {
  realm_server_config::LocalRealmServerConfig r;
  r.secret = quarl::uuid::New().String();
  r.hysteria = common::getDefaultHysteriaServerConfig();
  auto* realm = r.hysteria.mutable_realm();
  realm->mutable_port_mapping()->set_enabled(false);
  realm->set_realm_addr(utils::buildRealmAddr(quarl::uuid::New().String(),
                                              utils::realmSlugFromDeviceId(device_id),
                                              servers.makerRealmHost));
  return r;
}

}  // namespace

ServerPreview MakeServerPreview(const std::string& secret, const hy::Hysteria2ServerConfig& config) {
  ServerPreview p;
  const bool has_secret = !Trimmed(secret).empty();
  const std::string addr = config.has_realm() ? config.realm().realm_addr() : std::string();
  p.ready = !addr.empty() && has_secret;
  p.rows.push_back({TextId::kRsAuth, has_secret ? TextId::kRsConfigured : TextId::kRsNotSet, ""});
  if (auto parsed = utils::parseRealmAddr(addr)) {
    std::string where = parsed->host;
    if (parsed->port) where += ":" + *parsed->port;
    p.rows.push_back({TextId::kRsRendezvous, std::nullopt, where});
    p.rows.push_back({TextId::kRsRealmId, std::nullopt, parsed->realmId});
  } else {
    p.rows.push_back({TextId::kRsRealmUrl, TextId::kRsNotConfigured, ""});
  }
  if (config.has_realm() && config.realm().local_port() > 0) {
    p.rows.push_back({TextId::kRsLocalPort, std::nullopt,
                      std::to_string(config.realm().local_port())});
  }
  if (!config.tls_config().server_name().empty()) {
    p.rows.push_back({TextId::kRsTlsSni, std::nullopt, config.tls_config().server_name()});
  }
  if (config.has_obfs() && config.obfs().has_salamander() &&
      !config.obfs().salamander().password().empty()) {
    p.rows.push_back({TextId::kRsObfuscation, TextId::kRsSalamander, ""});
  }
  return p;
}

HysteriaRealmSettingCubit::HysteriaRealmSettingCubit(runtime::Loop& loop, RealmSettingPorts ports)
    : Cubit(loop, RealmSettingState{}), ports_(std::move(ports)) {}

void HysteriaRealmSettingCubit::Publish(RealmSettingState s) {
  s.preview = MakeServerPreview(s.secret, s.config);
  Emit(std::move(s));
}

Task<void> HysteriaRealmSettingCubit::Open() {
  const std::string device_id = ports_.prefs->uniqueDeviceId();
  const utils::RealmRendezvous servers = ports_.servers();
  auto loaded = co_await realm_server_config::loadLocalRealmServerConfig(Store(), device_id, servers);
  RealmSettingState s = State();
  s.loaded = true;
  if (loaded) {
    s.secret = loaded->secret;
    s.config = std::move(loaded->hysteria);
    s.load_error.reset();
  } else {
    utils::Logger().E("the realm server settings cannot be read", loaded.error().Message());
    realm_server_config::LocalRealmServerConfig fresh = FreshRecord(device_id, servers);
    s.secret = fresh.secret;
    s.config = std::move(fresh.hysteria);
    s.load_error = loaded.error().Message();
  }
  s.enabled = ports_.prefs->realmServerEnabled();
  s.device_name = ports_.prefs->realmDeviceName().value_or("");
  Publish(std::move(s));
  if (State().device_name.empty() && ports_.default_device_name) {
    std::string name = co_await ports_.default_device_name();
    // The user may have typed one meanwhile.
    if (State().device_name.empty()) {
      RealmSettingState next = State();
      next.device_name = std::move(name);
      Publish(std::move(next));
    }
  }
}

Task<void> HysteriaRealmSettingCubit::Save() {
  const RealmSettingState& s = State();
  const std::string secret = Trimmed(s.secret);
  if (s.enabled && secret.empty()) {
    ports_.page_snack(T(TextId::kRsConfigureServerFirst));
    co_return;
  }
  if (s.enabled && !HasRealmAddr(s.config)) {
    ports_.page_snack(T(TextId::kRsConfigureRealmBelow));
    co_return;
  }
  realm_server_config::LocalRealmServerConfig record{secret, s.config};
  const std::string name = Trimmed(s.device_name);
  quarl::Error err = co_await realm_server_config::saveLocalRealmServerConfig(Store(), record);
  if (err) {
    utils::Logger().E("saving the realm server settings failed", err.Message());
    ports_.page_snack(err.Message());
    co_return;
  }
  if (!name.empty()) ports_.prefs->setRealmDeviceName(name);
}

Task<void> HysteriaRealmSettingCubit::SetEnabled(bool on) {
  RealmSettingState s = State();
  s.enabled = on;
  Publish(std::move(s));
  ports_.prefs->setRealmServerEnabled(on);
  co_await Save();
}

Task<void> HysteriaRealmSettingCubit::ApplyEdit(std::string password, hy::Hysteria2ServerConfig config) {
  RealmSettingState s = State();
  s.secret = Trimmed(password);
  s.config = std::move(config);
  s.load_error.reset();
  Publish(std::move(s));
  co_await Save();
}

void HysteriaRealmSettingCubit::SetDeviceName(std::string name) {
  RealmSettingState s = State();
  s.device_name = std::move(name);
  Publish(std::move(s));
}

void HysteriaRealmSettingCubit::FinishDeviceName() {
  const std::string name = Trimmed(State().device_name);
  if (!name.empty()) ports_.prefs->setRealmDeviceName(name);
}

Task<std::optional<std::string>> HysteriaRealmSettingCubit::ShareLink() {
  const std::string secret = Trimmed(State().secret);
  if (secret.empty()) {
    ports_.root_snack(T(TextId::kRsConfigureServerFirst));
    co_return std::nullopt;
  }
  if (!HasRealmAddr(State().config)) {
    ports_.root_snack(T(TextId::kRsConfigureRealmUrlFirst));
    co_return std::nullopt;
  }
  kivo::inbound::ProxyInboundConfig inbound = realm_server_config::buildRealmServerInbound(
      realm_server_config::LocalRealmServerConfig{secret, State().config});
  auto clients = co_await ports_.inbound_to_outbound("RealmServer", std::move(inbound));
  if (!clients) {
    ports_.root_snack(T(TextId::kRsUploadFailed) + clients.error().Message());
    co_return std::nullopt;
  }
  if (clients->empty()) {
    ports_.root_snack(T(TextId::kRsConvertFailed));
    co_return std::nullopt;
  }
  auto links = co_await ports_.to_url(std::move(*clients));
  if (!links) {
    ports_.root_snack(T(TextId::kRsUploadFailed) + links.error().Message());
    co_return std::nullopt;
  }
  if (links->urls_size() > 0) co_return std::optional<std::string>(links->urls(0));
  std::string names;
  for (const auto& n : links->failed_nodes()) {
    if (!names.empty()) names += "\n";
    names += n;
  }
  utils::Logger().E("Failed to convert to url. " + names);
  ports_.root_snack(T(TextId::kRsToUrlFailed) + names);
  co_return std::nullopt;
}

Task<void> HysteriaRealmSettingCubit::Copy() {
  if (State().uploading || State().sharing) co_return;
  RealmSettingState s = State();
  s.sharing = true;
  Publish(std::move(s));
  std::optional<std::string> link = co_await ShareLink();
  if (link) {
    ports_.copy(*link);
    ports_.root_snack(T(TextId::kRsCopied));
  }
  RealmSettingState done = State();
  done.sharing = false;
  Publish(std::move(done));
}

Task<void> HysteriaRealmSettingCubit::ShowQr() {
  if (State().uploading || State().sharing) co_return;
  RealmSettingState s = State();
  s.sharing = true;
  Publish(std::move(s));
  std::optional<std::string> link = co_await ShareLink();
  if (link && ports_.show_qr) ports_.show_qr(*link);
  RealmSettingState done = State();
  done.sharing = false;
  Publish(std::move(done));
}

Task<void> HysteriaRealmSettingCubit::Upload(std::string cloud_password) {
  if (State().uploading || State().sharing) co_return;
  const std::string name = Trimmed(State().device_name);
  if (name.empty()) {
    ports_.root_snack(T(TextId::kRsEnterDeviceName));
    co_return;
  }
  if (!HasRealmAddr(State().config)) {
    ports_.root_snack(T(TextId::kRsConfigureRealmUrlFirst));
    co_return;
  }
  RealmSettingState s = State();
  s.uploading = true;
  Publish(std::move(s));
  std::optional<std::string> link = co_await ShareLink();
  if (link) {
    ports_.prefs->setRealmDeviceName(name);
    quarl::Error err =
        co_await ports_.update_realm_device_info(std::move(cloud_password), name, *link);
    ports_.root_snack(err ? T(TextId::kRsUploadFailed) + err.Message()
                          : T(TextId::kRsDeviceRegistered));
  }
  RealmSettingState done = State();
  done.uploading = false;
  Publish(std::move(done));
}

Task<void> HysteriaRealmSettingCubit::AutoConfigure() {
  if (State().auto_configuring) co_return;
  RealmSettingState s = State();
  s.auto_configuring = true;
  Publish(std::move(s));
  const std::string device_id = ports_.prefs->uniqueDeviceId();
  const utils::RealmRendezvous servers = ports_.servers();
  quarl::Result<realm_server_config::LocalRealmServerConfig> record =
      quarl::Err(quarl::errors::New("not built"));
  if (ports_.signed_in()) {
    auto built = realm_server_config::buildMakerRealmServerConfig(
        device_id, servers, ports_.fetch_realm_secret, ports_.generate_cert);
    record = co_await std::move(built);
  } else {
    auto built =
        realm_server_config::buildPublicRealmServerConfig(device_id, servers, ports_.generate_cert);
    record = co_await std::move(built);
  }
  quarl::Error err = record ? quarl::Error() : record.error();
  if (record) {
    RealmSettingState next = State();
    next.secret = record->secret;
    next.config = record->hysteria;
    next.load_error.reset();
    Publish(std::move(next));
    err = co_await realm_server_config::saveLocalRealmServerConfig(Store(), *record);
  }
  if (err) {
    ports_.root_snack(T(TextId::kRsAutoConfigureFailed) + err.Message());
  } else {
    if (ports_.restart) ports_.restart();
    ports_.root_snack(T(TextId::kRsServerConfigured));
  }
  RealmSettingState done = State();
  done.auto_configuring = false;
  Publish(std::move(done));
}

}  // namespace corvane::realm_server
