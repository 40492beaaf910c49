#pragma once

// The settings of this TLS 1.3 client: what it verifies (roots, server name, the peer-verification
// callback that pinning plugs into), what it offers (the hello tmpl, ALPN), where its secrets go
// (key log), and whether it resumes (a session cache). `FromTLSConfig` takes them over from a
// configuration built for the libssl engine, so both clients follow one set of settings.

#include <openssl/x509.h>

#include <cstdint>
#include <functional>
#include <list>
#include <memory>
#include <mutex>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "common/errors/errors.h"
#include "transport/security/tls13/hello.h"

namespace quarl::tls {
class Config;
}  // namespace quarl::tls

namespace quarl::tls13 {

// A resumable session from a NewSessionTicket.
struct Session {
  uint16_t suite = 0;
  std::string ticket;
  std::string psk;  // the resumption PSK derived for this ticket
  uint32_t age_add = 0;
  uint32_t lifetime = 0;    // seconds
  int64_t received_ms = 0;  // Unix milliseconds
  std::string alpn;
  // The early data the ticket allows (its early_data extension; 0: none).
  uint32_t max_early_data = 0;
  // QUIC: the server's transport parameters as they came with this session; 0-RTT packets keep
  // within the limits they name (RFC 9000 section 7.4.1).
  std::string quic_transport_parameters;
};

// Sessions by key (configuration and server name), the least recently used dropped beyond the
// bound. A ticket is handed out once: TLS 1.3 tickets should not be reused (RFC 8446 C.4).
class SessionCache {
 public:
  explicit SessionCache(size_t capacity = 128) : capacity_(capacity) {}
  void Put(const std::string& key, std::shared_ptr<const Session> s);
  std::shared_ptr<const Session> Take(const std::string& key);
  size_t Size();

 private:
  using Entry = std::pair<std::string, std::shared_ptr<const Session>>;
  std::mutex mu_;
  size_t capacity_;
  std::list<Entry> lru_;  // most recently used first
  std::unordered_map<std::string, std::list<Entry>::iterator> map_;
};

// The process's session cache of this client.
std::shared_ptr<SessionCache> SharedSessionCache();

struct X509StoreFree {
  void operator()(X509_STORE* s) const { X509_STORE_free(s); }
};

struct ClientConfig {
  // The name sent (when not an IP address) and verified.
  std::string server_name;
  std::vector<std::string> alpn;
  // Skips chain and name verification; `verify_peer` still runs.
  bool insecure_skip_verify = false;
  std::shared_ptr<X509_STORE> roots;
  // The security level of the chain verification (key sizes and signature hashes), as libssl's.
  int security_level = 2;
  // Runs after the chain verification (or in its place when skipped) with the chain as the peer
  // sent it, leaf first, in DER. An error fails the handshake with that error.
  std::function<Error(const std::vector<std::string_view>& der_chain)> verify_peer;
  // Receives NSS key log lines (without the line end).
  std::function<void(std::string_view line)> key_log;
  // Sessions are stored and offered under session_key when set.
  std::shared_ptr<SessionCache> sessions;
  std::string session_key;
  HelloTemplate hello = DefaultHelloTemplate();
  // Signature schemes taken in the server's CertificateVerify besides those the hello offers: a
  // server that proves itself by a certificate of its own kind may sign with a scheme the
  // imitated browser never lists.
  std::vector<uint16_t> extra_verify_schemes;
  // The certificate (DER, leaf first) and its key that answer a server's CertificateRequest;
  // without one an empty certificate list goes back and the server decides.
  std::vector<std::string> certificate_chain;
  std::shared_ptr<EVP_PKEY> certificate_key;
  // Called once the first hello is built and before it is sent: it may read and change the hello
  // (its extensions, session id, ...) and must call Rebuild() after a change.
  std::function<Error(ClientHello&)> on_hello;
  // Application settings to send, by protocol, when a server takes them (an empty value when the
  // negotiated protocol has none here).
  std::vector<std::pair<std::string, std::string>> alps_settings;
  // Sources that tests and replays fix: random bytes, and the ephemeral key for a group.
  std::function<void(std::span<uint8_t>)> random;
  std::function<Result<std::shared_ptr<KeyExchange>>(uint16_t group)> key_for;
  // An ECHConfigList: when set, the hello above goes encrypted inside an outer hello that names
  // the chosen configuration's public name. A list without a usable configuration fails the
  // handshake before anything is sent.
  std::vector<uint8_t> ech_config_list;
  // Receives the configurations a server that refused ECH offered instead, once the outer
  // handshake has proved the public name (so they can be trusted for the next connection).
  std::function<void(const std::vector<uint8_t>& retry_configs)> on_ech_retry;
  // The most handshake message bytes accepted (certificate chains are the long ones).
  size_t max_handshake_message = 256 * 1024;
  // QUIC: the hello carries the connection's transport parameters and no legacy session id (so
  // no ChangeCipherSpec either), and ALPN must be agreed; the server's transport parameters are
  // required and KeyUpdate messages are refused.
  bool quic = false;
  // QUIC only: a resumed hello offers early data when its ticket allows it and was issued for one
  // of the ALPN protocols offered; the client's early traffic secret then follows the hello
  // (Level::kEarly). What is sent early can be replayed by an attacker, so only requests that
  // may run twice belong there.
  bool early_data = false;
};

// The settings of a libssl configuration for this client: roots, skip verification, pinning, key
// log, server name, ALPN list, and the shared session cache when session tickets are on.
std::shared_ptr<ClientConfig> FromTLSConfig(const tls::Config& config);

}  // namespace quarl::tls13
