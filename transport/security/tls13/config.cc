/*
 * Holds resumable sessions in a mutex-guarded cache and translates a libssl-based configuration
 * into this client's settings. The cache pairs a recency list with a map of iterators into it, and
 * both change together under the lock. Translated configurations share one process-wide cache,
 * kept apart by their session keys.
 */
#include "transport/security/tls13/config.h"

#include <openssl/ssl.h>

#include "transport/security/tls/config.h"

namespace quarl::tls13 {

void SessionCache::Put(const std::string& key, std::shared_ptr<const Session> s) {
  // Declared before the lock, so a replaced session is released after the mutex is unlocked.
  std::shared_ptr<const Session> dropped;
  std::lock_guard lock(mu_);
  if (auto it = map_.find(key); it != map_.end()) {
    dropped = std::move(it->second->second);
    it->second->second = std::move(s);
    // Splicing moves the node without invalidating the iterator held in the map.
    lru_.splice(lru_.begin(), lru_, it->second);
    return;
  }
  lru_.emplace_front(key, std::move(s));
  map_[key] = lru_.begin();
  if (lru_.size() > capacity_) {
    // The map entry goes first because its key is read from the list node.
    map_.erase(lru_.back().first);
    lru_.pop_back();
  }
}

std::shared_ptr<const Session> SessionCache::Take(const std::string& key) {
  std::lock_guard lock(mu_);
  auto it = map_.find(key);
  if (it == map_.end()) return nullptr;
  auto s = std::move(it->second->second);
  // The list node is erased through the map entry, so that entry must go last.
  lru_.erase(it->second);
  map_.erase(it);
  return s;
}

size_t SessionCache::Size() {
  std::lock_guard lock(mu_);
  return lru_.size();
}

std::shared_ptr<SessionCache> SharedSessionCache() {
  // The pointer is never deleted, so the cache outlives static destruction at exit.
  static auto* c = new std::shared_ptr<SessionCache>(std::make_shared<SessionCache>(128));
  return *c;
}

std::shared_ptr<ClientConfig> FromTLSConfig(const tls::Config& config) {
  auto c = std::make_shared<ClientConfig>();
  c->server_name = config.server_name;
  c->alpn = config.next_protos;
  c->insecure_skip_verify = config.insecure_skip_verify;
  c->ech_config_list = config.ech_config_list;
  c->on_ech_retry = config.on_ech_retry;
  if (SSL_CTX* ctx = config.Ctx()) {
    c->security_level = SSL_CTX_get_security_level(ctx);
    X509_STORE* store = SSL_CTX_get_cert_store(ctx);
    // SSL_CTX_get_cert_store lends its store, so a reference is taken here for X509StoreFree to
    // drop.
    if (store != nullptr && X509_STORE_up_ref(store) == 1) {
      c->roots = std::shared_ptr<X509_STORE>(store, X509StoreFree());
    }
  }
  const auto& pins = tls::PinnedChains(config);
  if (!pins.empty()) {
    // Captures the pins by value, since the callback can outlive this call.
    c->verify_peer = [pins](const std::vector<std::string_view>& chain) {
      return tls::VerifyPeerCert(pins, chain);
    };
  }
  if (auto sink = tls::KeyLogSink(config)) {
    c->key_log = [sink](std::string_view line) { sink(std::string(line).c_str()); };
  }
  if (!config.session_tickets_disabled && !config.server_name.empty()) {
    c->sessions = SharedSessionCache();
    // For id 7 and name a.test the key is "7\na.test", so configurations with different ids do not
    // share tickets.
    c->session_key = std::to_string(tls::ConfigId(config)) + '\n' + config.server_name;
  }
  return c;
}

}  // namespace quarl::tls13
