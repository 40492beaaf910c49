#pragma once

// The server side of the TLS 1.3 handshake (RFC 8446) without any I/O or record layer, in the
// shape of ClientHandshake: handshake bytes go in and out per encryption level, and traffic secrets
// come out as ordered events. A stream connection drives it through its record layer; QUIC drives
// it with its own packet protection (quic mode: transport parameters, no middlebox compatibility).
//
// Events, in order: kSend (ServerHello or a retry request at the initial level), kWriteSecret and
// kReadSecret of the handshake level, kSend (the encrypted flight), kWriteSecret of the
// application level; after the client's Finished, kReadSecret of the application level and kDone.
//
// Session tickets are off unless `session_tickets` asks for some: then that many go out after the
// handshake, sealed under `ticket_key`, and a client that offers one back resumes without a
// certificate (a fresh key exchange still runs: psk_dhe_ke only). Early data is QUIC's alone and
// off unless `early_data` is set: a resumed hello that offers it on the first identity of a ticket
// issued with it, for the same protocol and the same early-data context, within the ticket's
// lifetime and with an age close to the one the client claims, is taken once; the ticket is then
// spent (`ticket_guard`), so a replay of the same hello gets a full handshake's refusal of its
// early data instead.
// A retry request keeps no state in the server: its cookie carries the first hello's hash, sealed
// under the configuration's cookie key.

#include <openssl/evp.h>
#include <openssl/x509.h>

#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "common/errors/errors.h"
#include "transport/security/tls/ech.h"
#include "transport/security/tls13/handshake.h"
#include "transport/security/tls13/hello.h"
#include "transport/security/tls13/keys.h"

namespace quarl::tls13 {

struct PkeyFree {
  void operator()(EVP_PKEY* k) const { EVP_PKEY_free(k); }
};

// A certificate chain (DER, leaf first) and the leaf's private key.
struct CertifiedKey {
  std::vector<std::string> chain;
  std::shared_ptr<EVP_PKEY> key;
  // Reads a PEM chain and a PEM private key; the key must belong to the leaf.
  static Result<std::shared_ptr<const CertifiedKey>> FromPEM(std::string_view chain_pem,
                                                             std::string_view key_pem);
  // Whether the leaf is valid for the host name (its subject alternative names, as libssl checks).
  bool Matches(std::string_view host) const;
};

// What the server learnt from a client's hello, for the certificate choice.
struct ClientHelloInfo {
  std::string server_name;
  std::vector<uint16_t> signature_algorithms;
  std::vector<std::string> alpn;
};

// One ECH key of the server: the configuration it publishes and the HPKE private key.
struct ECHServerKey {
  tls::ECHConfig config;
  std::vector<uint8_t> private_key;
};

// Tickets whose early data was taken, until they expire: each is taken once (RFC 8446 section
// 8.1). Past its bound it refuses all early data rather than forget a ticket still valid.
class TicketGuard {
 public:
  explicit TicketGuard(size_t capacity = 65536) : capacity_(capacity) {}
  // Whether `id` is new (it is then recorded until `expires_ms`, Unix milliseconds).
  bool FirstUse(const std::string& id, int64_t expires_ms, int64_t now_ms);

 private:
  std::mutex mu_;
  size_t capacity_;
  std::map<std::string, int64_t> seen_;
};

struct ServerConfig {
  ServerConfig();

  // Takes the keys of an ECH key set list (and the retry configurations made of them); its
  // errors are "failed to unmarshal ECHKeySetList: ...".
  Error SetECHKeys(std::span<const uint8_t> key_set_list);

  // The chains on offer. Without `get_certificate`, the first whose leaf matches the server name
  // (with a usable signature scheme) is taken, else the first usable one.
  std::vector<std::shared_ptr<const CertifiedKey>> certificates;
  // Picks the chain for a hello (issued on the fly, say); null falls back to `certificates`.
  std::function<Result<std::shared_ptr<const CertifiedKey>>(const ClientHelloInfo&)>
      get_certificate;
  // The application protocols, in the server's order of preference. Empty: none is negotiated.
  std::vector<std::string> alpn;
  // The groups taken, in the server's order of preference.
  std::vector<uint16_t> groups = {kX25519MLKEM768, kX25519, kSecp256r1, kSecp384r1};
  std::vector<uint16_t> cipher_suites = {kAes128GcmSha256, kAes256GcmSha384,
                                         kChacha20Poly1305Sha256};
  // Signature schemes used when the client's list has none that fits the key: a server whose
  // clients check its certificate by other means (REALITY's Ed25519) signs with it regardless.
  std::vector<uint16_t> fallback_schemes;
  // Chooses by the order of `cipher_suites` instead of the client's.
  bool prefer_server_cipher_suites = false;
  // QUIC: the client's transport parameters are required and ours are sent, ALPN is required,
  // and the legacy session id must be empty (no middlebox compatibility mode).
  bool quic = false;
  std::string quic_transport_parameters;
  // Receives NSS key log lines (without the line end).
  std::function<void(std::string_view line)> key_log;
  // Seals the retry cookies; 32 random bytes by default, shared by the handshakes of a listener.
  std::string cookie_key;
  // Tickets sent after each full or resumed handshake (0: none, and offered ones are ignored),
  // their lifetime, and the key that seals them (32 random bytes by default).
  int session_tickets = 0;
  uint32_t ticket_lifetime_s = 24 * 3600;
  std::string ticket_key;
  // QUIC: takes early data as described above.
  bool early_data = false;
  std::shared_ptr<TicketGuard> ticket_guard = std::make_shared<TicketGuard>();
  size_t max_handshake_message = 64 * 1024;
  // Encrypted hellos are opened with these keys; a hello that does not open is served as the
  // outer hello, with `ech_retry_configs` (an ECHConfigList) in its encrypted extensions.
  std::vector<ECHServerKey> ech_keys;
  std::vector<uint8_t> ech_retry_configs;

  // Client certificates: with either set, a CertificateRequest goes out and a client that sends
  // none is refused. The chain is verified against `client_roots` for client authentication (as
  // libssl's server checks it), then `verify_client` runs with the chain as sent, leaf first, in
  // DER: alone it decides by its own means (pinning, say).
  std::shared_ptr<X509_STORE> client_roots;
  std::function<Error(const std::vector<std::string_view>& der_chain)> verify_client;
  // The signature schemes a client certificate may sign with, in our order of preference.
  std::vector<uint16_t> client_schemes = {0x0403, 0x0503, 0x0807, 0x0804, 0x0805,
                                          0x0806, 0x0809, 0x080a, 0x080b};

  // Sources and hooks that tests and replays fix: random bytes, the ephemeral key of a classic
  // group, the signature (content to sign in, signature out), the cookie's sealing and opening,
  // and the encrypted extensions before they are encoded.
  std::function<void(std::span<uint8_t>)> random;
  std::function<Result<std::shared_ptr<KeyExchange>>(uint16_t group)> key_for;
  std::function<Result<std::string>(uint16_t scheme, std::string_view content)> sign;
  std::function<std::string(std::string_view state)> seal_cookie;
  std::function<std::optional<std::string>(std::string_view cookie)> open_cookie;
  std::function<void(std::vector<Extension>&)> on_encrypted_extensions;
};

class ServerHandshake {
 public:
  explicit ServerHandshake(std::shared_ptr<const ServerConfig> config);
  ~ServerHandshake();
  ServerHandshake(const ServerHandshake&) = delete;
  ServerHandshake& operator=(const ServerHandshake&) = delete;

  // QUIC: this connection's transport parameters (they carry its connection ids), sent in place
  // of the configuration's. Before the first Provide.
  void SetTransportParameters(std::string tp) { local_tp_ = std::move(tp); }
  // QUIC: what early data depends on (the limits our transport parameters set); a ticket issued
  // under another context takes no early data. Before the first Provide.
  void SetEarlyDataContext(std::string context) { early_context_ = std::move(context); }
  // Handshake bytes received at `level`. After a failure every call fails the same way.
  Error Provide(Level level, std::string_view data);
  // Sends a KeyUpdate and switches to the next write secret; only once the handshake is done, and
  // never in quic mode (QUIC updates keys in its packets).
  Error UpdateKeys(bool request_peer);

  std::deque<Event>& Events() { return events_; }
  bool Done() const { return state_ == State::kDone; }
  bool Failed() const { return state_ == State::kFailed; }
  // The alert that the last failure calls for.
  uint8_t Alert() const { return alert_; }
  bool Drained(Level level) const { return in_[size_t(level)].empty(); }

  // Whether the client asked for middlebox compatibility (a ChangeCipherSpec follows the
  // ServerHello on a stream).
  bool CompatMode() const { return compat_; }
  bool HelloRetried() const { return retried_; }
  // Whether the client resumed a ticket of ours, and whether its early data was taken.
  bool Resumed() const { return resumed_; }
  bool EarlyDataAccepted() const { return early_accepted_; }
  const Suite* CipherSuite() const { return suite_; }
  uint16_t KeyShareGroup() const { return group_; }
  uint16_t SignatureScheme() const { return scheme_; }
  const std::string& Alpn() const { return alpn_; }
  const std::string& ServerName() const { return server_name_; }
  // The client's quic_transport_parameters (quic mode).
  const std::string& PeerTransportParameters() const { return peer_tp_; }
  const Secrets& KeySchedule() const { return secrets_; }
  // Whether the client's hello was encrypted and opened: the handshake is the inner hello's.
  bool ECHAccepted() const { return ech_accepted_; }
  // The client's certificate chain (DER, leaf first), once verified; empty when none was asked.
  const std::vector<std::string>& PeerCertificates() const { return peer_chain_; }

 private:
  enum class State {
    kWaitHello,
    kWaitSecondHello,
    kWaitCertificate,
    kWaitCertificateVerify,
    kWaitFinished,
    kDone,
    kFailed
  };
  struct Hello;

  Error Fail(uint8_t alert, std::string text);
  Error Handle(Level level, std::string_view msg);
  Error HandleHello(std::string_view msg);
  Error Retry(const Hello& h, std::string_view msg, uint16_t group);
  Error Answer(const Hello& h, std::string_view msg, std::string_view share);
  Error HandleCertificate(std::string_view msg);
  Error HandleCertificateVerify(std::string_view msg);
  Error HandleFinished(std::string_view msg);
  Error HandlePostHandshake(std::string_view msg);
  void Send(Level level, std::string msg);
  void KeyLog(const char* label, const std::string& secret);
  void RandomBytes(std::span<uint8_t> out) const;
  // The ticket the hello offered first, opened and checked, with its binder verified (`bad` set
  // when the hello must be refused); nothing when it is not to be resumed.
  struct Ticket;
  std::optional<Ticket> Resumption(const Hello& h, std::string_view msg, bool& bad);
  std::string NewSessionTicket(uint8_t nonce);
  std::string SealCookie(std::string_view state) const;
  std::optional<std::string> OpenCookie(std::string_view cookie) const;
  // The inner hello of an outer one, as a handshake message; nothing when it does not open
  // (`bad` set when the hello must be refused instead).
  std::optional<std::string> OpenECH(std::string_view outer, bool& bad);
  std::string Confirmation(std::string_view label, const Transcript& t,
                           std::string_view zeroed_msg) const;

  std::shared_ptr<const ServerConfig> config_;
  State state_ = State::kWaitHello;
  Error failed_;
  uint8_t alert_ = alert::kInternalError;
  std::deque<Event> events_;
  std::string in_[4];

  bool compat_ = false;
  bool retried_ = false;
  uint16_t retry_group_ = 0;
  std::string client_random_;
  std::string server_name_;
  std::string alpn_;
  std::string peer_tp_;
  std::optional<std::string> local_tp_;
  std::string early_context_;
  bool resumed_ = false;
  bool early_accepted_ = false;
  const Suite* suite_ = nullptr;
  uint16_t group_ = 0;
  uint16_t scheme_ = 0;
  Transcript transcript_;
  Secrets secrets_;
  std::vector<std::string> peer_chain_;
  std::shared_ptr<EVP_PKEY> peer_key_;

  // ECH: whether the outer hello offered it, whether it was opened, the opened inner hello (the
  // hello views point into it), the HPKE context a second hello continues, and the inner
  // random the confirmations are keyed by.
  bool ech_offered_ = false;
  bool ech_accepted_ = false;
  std::string inner_hello_;
  std::string inner_random_;
  std::string hrr_confirmation_;
  uint8_t ech_config_id_ = 0;
  crypto::hpke::Suite ech_suite_;
  std::optional<crypto::hpke::Context> ech_ctx_;
};

}  // namespace quarl::tls13

namespace quarl::tls13 {

// The settings of a libssl server configuration for this server: its certificates (chosen by name
// as libssl's server chooses them, issued on the fly included), ALPN list and key log. `config`
// stays alive with the result. The ECH keys it holds are taken (their errors as SetECHKeys').
Result<std::shared_ptr<ServerConfig>> ServerFromTLSConfig(
    std::shared_ptr<const tls::Config> config);

}  // namespace quarl::tls13
