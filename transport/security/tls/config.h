#pragma once

// TLS configurations on libssl, for clients and servers: trusted roots, certificates (also issued
// on the fly from configured CAs), pinning of the peer's chain, session resumption, the key log.
//
// A `Config` is a small value: the parts that cost to build (the SSL_CTX with its roots,
// certificates and callbacks) are built once by `GetTLSConfig` and shared read only by every copy;
// what a connection may change (server name, ALPN list) lives in the copy itself. So per-connection
// options never leak into other connections, and a copy costs a few strings.

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "common/errors/errors.h"
#include "common/net/address.h"
#include "kivo/transport/security/tls/tls.pb.h"

typedef struct ssl_ctx_st SSL_CTX;
typedef struct x509_store_st X509_STORE;

typedef struct evp_pkey_st EVP_PKEY;

namespace quarl::tls {

using TlsConfig = kivo::transport::security::tls::TlsConfig;

namespace detail {
struct Shared;
}  // namespace detail

class Config {
 public:
  // The server name sent and verified (client), or the default name (server); empty: none.
  std::string server_name;
  // ALPN list, in preference order; empty: no ALPN.
  std::vector<std::string> next_protos;
  // Skips the verification of the peer's chain and name (pinning still applies).
  bool insecure_skip_verify = false;
  bool session_tickets_disabled = true;
  // The ECHConfigList the client encrypts its hello to (client); empty: no ECH.
  std::vector<uint8_t> ech_config_list;
  // Client: where a refusing server's retry configurations go (see tls13::ClientConfig).
  std::function<void(const std::vector<uint8_t>& retry_configs)> on_ech_retry;
  // The ECH key set list the server decrypts hellos with (server, checked); empty: no ECH.
  std::vector<uint8_t> ech_key_set;

  // The shared libssl context (never null in a built configuration).
  SSL_CTX* Ctx() const;
  const std::shared_ptr<const detail::Shared>& SharedState() const { return shared_; }

 private:
  friend struct Builder;
  std::shared_ptr<const detail::Shared> shared_;
};

// An edit applied while a configuration is built.
using Option = std::function<void(Config&)>;
// Sets the ALPN list when the configuration has none yet.
Option WithNextProtocol(std::vector<std::string> protos);
// Sets the server name to the destination's address (an IP address as text, without brackets, or
// the domain) when the configuration has none yet.
Option WithDestination(const net::Destination& dst);

// Where the TlsConfig came from. Paths in it (key log, certificate and key files) are honoured only
// from a configuration the user wrote: one that came from a subscription or a share link must not
// make the core read or write files of the user's choosing.
struct BuildOptions {
  bool user_written = true;
};

// Builds a configuration from `config` (null: the system roots and nothing else).
Result<std::shared_ptr<Config>> GetTLSConfig(const TlsConfig* config,
                                             const std::vector<Option>& opts = {},
                                             BuildOptions build = {});

// A new store of every certificate of every PEM text; "failed to append cert" when a text holds
// none. The caller frees it (X509_STORE_free).
Result<X509_STORE*> CertsToCertPool(const std::vector<std::string>& pems);

// The hash of a chain as the peer sent it, leaf first (DER certificates): SHA-256 of the leaf,
// then for each further certificate SHA-256 of the running hash followed by that certificate's
// SHA-256. Empty for an empty chain.
std::string GenerateCertChainHash(const std::vector<std::string_view>& der_chain);

// Pinning: no error when `pins` is empty or one equals the chain's hash; else "peer cert is
// unrecognized: <hash in Base64>".
Error VerifyPeerCert(const std::vector<std::string>& pins,
                     const std::vector<std::string_view>& der_chain);

// What another client of the same settings takes over: the pinned chain hashes, the key log sink
// (empty when there is none), and an identity that keeps the sessions of configurations apart.
const std::vector<std::string>& PinnedChains(const Config& c);
std::function<void(const char* line)> KeyLogSink(const Config& c);
uint64_t ConfigId(const Config& c);

// A server's certificate for a hello naming `name` (empty: none named), chosen as libssl's
// server chooses it: the name index, a wildcard, certificates issued on the fly, else the first.
// The chain is DER, leaf first; `key` stays valid as long as the returned value. None (an empty
// chain) when the configuration has no certificate.
struct ServerCertificate {
  std::vector<std::string> chain;
  std::shared_ptr<EVP_PKEY> key;
};
Result<ServerCertificate> SelectServerCertificate(const Config& c, const std::string& name);

// A writer of lines in the NSS key log format to the file at `path`, opened for appending, created
// for its owner alone and never through a symbolic link (it holds session secrets); each line is
// one locked write. The system's error when the file cannot be opened.
Result<std::function<void(std::string_view line)>> OpenKeyLogWriter(const std::string& path);

// The most certificates issued on the fly that one server configuration keeps; the oldest issued
// one goes first beyond it. Configured certificates never count.
inline constexpr size_t kMaxIssuedCertificates = 1024;

// Server configurations with issuing CAs: the names with a certificate in the index, and the
// number of certificates issued and still held (for tests and diagnostics).
std::vector<std::string> IndexedNames(const Config& c);
size_t IssuedCount(const Config& c);

}  // namespace quarl::tls
