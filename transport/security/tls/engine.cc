/*
 * Turns a connection into a TLS client connection, using a fresh copy of the engine's base
 * configuration. GetClientConn first applies the caller's options, then lets ApplyECH choose an
 * ECH list by server name, and last picks one of three client implementations. Lists that servers
 * send back are kept in retries_, shared between connections under its mutex, and used for later
 * connections to the same name.
 */
#include "transport/security/tls/engine.h"

#include "common/log/log.h"
#include "transport/security/tls/conn.h"
#include "transport/security/tls/uclient.h"
#include "transport/security/tls13/conn.h"

namespace quarl::tls {

namespace pb = kivo::transport::security::tls;

Result<std::shared_ptr<Engine>> NewEngine(const TlsConfig& config,
                                          std::shared_ptr<i::ECHResolver> dns_server,
                                          BuildOptions build) {
  QUARL_ASSIGN_OR_RETURN(auto c, GetTLSConfig(&config, {}, build));
  return std::make_shared<Engine>(config, std::move(c), std::move(dns_server));
}

// Edits go to a copy, so one connection's options do not reach the next. Configured values win
// over options. With an imitation set, the caller's ALPN is taken only under TAKE_PRIORITY;
// otherwise an empty list becomes h2 and http/1.1.
Result<std::shared_ptr<Config>> Engine::GetTLSConfig(std::vector<security::Option> opts) {
  auto copy = std::make_shared<Config>(*tls_config_);
  std::vector<Option> edits;
  for (const auto& o : opts) {
    if (const auto* d = std::get_if<security::OptionWithDestination>(&o)) {
      if (copy->server_name.empty()) edits.push_back(WithDestination(d->Dest));
    } else if (const auto* a = std::get_if<security::OptionWithALPN>(&o)) {
      if (!copy->next_protos.empty()) continue;
      bool take = config_.imitate().empty() ||
                  config_.force_alpn() == pb::TRANSPORT_PREFERENCE_TAKE_PRIORITY;
      if (take) edits.push_back(WithNextProtocol(a->ALPNs));
    }
  }
  // Each edit checks its own condition again, so of several the first wins.
  for (const auto& e : edits) e(*copy);
  if (copy->next_protos.empty()) copy->next_protos = {"h2", "http/1.1"};
  return copy;
}

// Sources are tried in order: a list the server sent earlier, the configured list, then DNS.
// config is held by reference across the lookup, so the caller must keep it alive until this
// finishes.
boost::asio::awaitable<void> Engine::ApplyECH(Config& config) const {
  const std::string& list = config_.ech_config();
  if (list.empty() && !config_.enable_ech()) co_return;
  {
    // The block releases the lock before the co_await below; a mutex must not stay held while the
    // coroutine is suspended.
    std::lock_guard lock(retries_->mu);
    if (auto it = retries_->by_name.find(config.server_name); it != retries_->by_name.end()) {
      config.ech_config_list = it->second;
      co_return;
    }
  }
  if (!list.empty()) {
    config.ech_config_list.assign(list.begin(), list.end());
    co_return;
  }
  if (!config_.enable_ech()) co_return;
  if (!dns_server_) {
    log::Error("dns server is not set");
    co_return;
  }
  if (config.server_name.empty()) {
    log::Error("server name is not set");
    co_return;
  }
  Context ctx = context::Background();
  std::string domain = config.server_name;
  auto found = co_await dns_server_->LookupECH(std::move(ctx), std::move(domain));
  if (!found) {
    log::Error("failed to lookup ECH config", log::Err(found.error()),
               log::F("domain", config.server_name));
    co_return;
  }
  config.ech_config_list = std::move(*found);
}

boost::asio::awaitable<Result<std::shared_ptr<buf::Conn>>> Engine::GetClientConn(
    std::shared_ptr<buf::Conn> conn, std::vector<security::Option> opts) {
  auto config = GetTLSConfig(std::move(opts));
  if (!config) co_return Err(config.error());
  // Has to follow GetTLSConfig, since an option may supply the server name that ApplyECH looks up.
  co_await ApplyECH(**config);
  if (!(*config)->ech_config_list.empty()) {
    (*config)->on_ech_retry = [retries = retries_,
                               name = (*config)->server_name](const std::vector<uint8_t>& list) {
      log::Info("the server replaced its ECH configuration; the next connection uses the new one",
                log::F("server name", name));
      std::lock_guard lock(retries->mu);
      retries->by_name[name] = list;
    };
  }
  // The choice rests on the settings, not on whether a list was found. An imitation goes to
  // GetUClient with or without ECH.
  if (config_.imitate().empty() && (!config_.ech_config().empty() || config_.enable_ech())) {
    auto client = tls13::FromTLSConfig(**config);
    co_return std::shared_ptr<buf::Conn>(tls13::Conn::Client(std::move(conn), std::move(client)));
  }
  if (!config_.imitate().empty()) {
    auto u = co_await GetUClient(config_, std::move(conn), std::move(*config));
    if (!u) co_return Err(u.error());
    co_return std::shared_ptr<buf::Conn>(std::move(*u));
  }
  co_return std::shared_ptr<buf::Conn>(Conn::Client(std::move(conn), std::move(*config)));
}

}  // namespace quarl::tls
