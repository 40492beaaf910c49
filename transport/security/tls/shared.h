#pragma once

// The parts of a built configuration that libssl's callbacks reach, shared between the builder
// (config.cc) and the connection (conn.cc). Not for use outside this package.

#include <openssl/ssl.h>

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <string>
#include <unordered_map>
#include <vector>

#include "common/errors/errors.h"
#include "transport/security/tls/config.h"

namespace quarl::tls::detail {

// The key log sink: lines in the NSS key log format, one write each.
struct KeyLog {
  explicit KeyLog(int f) : fd(f) {}
  ~KeyLog();
  void Write(const char* line);
  std::mutex mu;
  int fd;
};

// One certificate a server can present.
struct CertEntry {
  ~CertEntry();
  X509* leaf = nullptr;
  EVP_PKEY* key = nullptr;
  STACK_OF(X509) * chain = nullptr;  // the certificates behind the leaf
  std::vector<std::string> names;    // subject common name and DNS names
  int64_t not_after = 0;             // Unix seconds
  bool has_leaf = false;
  bool issued = false;
};
using CertPtr = std::shared_ptr<const CertEntry>;

// The server's certificate list, its index from names, and the CAs that issue on the fly.
struct ServerCerts {
  mutable std::shared_mutex mu;
  std::vector<CertPtr> list;
  std::unordered_map<std::string, CertPtr> index;
  std::vector<kivo::transport::security::tls::Certificate> issue_cas;

  void RebuildIndexLocked();
  // The certificate for a client hello naming `name`; with issuing CAs this may issue one.
  Result<CertPtr> Select(const std::string& name);
  Result<CertPtr> GetCertificate(const std::string& name);
};

struct Shared {
  ~Shared();
  SSL_CTX* ctx = nullptr;
  X509_STORE* client_roots = nullptr;  // verifies client certificates
  std::vector<std::string> pins;
  bool verify_client_certificate = false;
  std::shared_ptr<KeyLog> key_log;
  std::shared_ptr<ServerCerts> certs;  // never null
  uint64_t id = 0;                     // keeps sessions of different configurations apart
};

// What a connection tells the callbacks, and what they tell it back.
struct ConnHooks {
  std::shared_ptr<const Config> config;
  // The reason the last handshake failed, when a callback of ours refused it.
  Error error;
  std::string session_key;  // empty: no resumption
  // A TLS 1.3 client's application traffic secrets, from the key log lines libssl produces.
  std::string client_app_secret;
  std::string server_app_secret;
};

// The ex_data index of ConnHooks on SSL objects.
int HooksIndex();
ConnHooks* HooksOf(const SSL* ssl);

// The shared client session cache: at most this many sessions, the least recently used dropped.
inline constexpr size_t kSessionCacheSize = 128;
// Takes a reference of its own; null when none.
SSL_SESSION* GetSession(const std::string& key);
void PutSession(const std::string& key, SSL_SESSION* s);  // takes over the caller's reference
size_t SessionCount();

}  // namespace quarl::tls::detail
