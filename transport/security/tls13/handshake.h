#pragma once

// The client side of the TLS 1.3 handshake (RFC 8446) without any I/O or record layer: handshake
// bytes go in and out per encryption level, and traffic secrets come out as events, in the order
// in which the record layer (or QUIC) must act on them. The record layer of Conn drives it over a
// stream; a QUIC connection can drive it the same way with its own packet protection.
//
// Events, in order: kSend (handshake bytes to send at a level), kReadSecret and kWriteSecret (the
// traffic secret of a level and direction, from then on), kDone (the handshake is complete).

#include <cstdint>
#include <deque>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "common/errors/errors.h"
#include "transport/security/tls13/config.h"
#include "transport/security/tls13/fingerprint.h"
#include "transport/security/tls13/hello.h"
#include "transport/security/tls13/keys.h"

typedef struct x509_st X509;

namespace quarl::tls13 {

enum class Level : uint8_t { kInitial = 0, kEarly = 1, kHandshake = 2, kApplication = 3 };

struct Event {
  enum Kind : uint8_t { kSend, kReadSecret, kWriteSecret, kDone };
  Kind kind;
  Level level;
  std::string data;  // handshake bytes or the traffic secret
};

// Alert descriptions.
namespace alert {
inline constexpr uint8_t kCloseNotify = 0;
inline constexpr uint8_t kUnexpectedMessage = 10;
inline constexpr uint8_t kBadRecordMac = 20;
inline constexpr uint8_t kRecordOverflow = 22;
inline constexpr uint8_t kHandshakeFailure = 40;
inline constexpr uint8_t kBadCertificate = 42;
inline constexpr uint8_t kUnsupportedCertificate = 43;
inline constexpr uint8_t kCertificateExpired = 45;
inline constexpr uint8_t kCertificateUnknown = 46;
inline constexpr uint8_t kIllegalParameter = 47;
inline constexpr uint8_t kUnknownCa = 48;
inline constexpr uint8_t kDecodeError = 50;
inline constexpr uint8_t kDecryptError = 51;
inline constexpr uint8_t kProtocolVersion = 70;
inline constexpr uint8_t kInternalError = 80;
inline constexpr uint8_t kMissingExtension = 109;
inline constexpr uint8_t kCertificateRequired = 116;
inline constexpr uint8_t kUnsupportedExtension = 110;
inline constexpr uint8_t kNoApplicationProtocol = 120;
inline constexpr uint8_t kEchRequired = 121;
// The alert's name as libssl writes it ("handshake failure", ...).
std::string Name(uint8_t description);
// The alert for a failed chain verification (an X509_V_ERR_* code).
uint8_t ForVerify(int code);
}  // namespace alert

// Carried by the error of a handshake whose encrypted hello the server refused: the outer
// handshake was verified against the configuration's public name and then ended with
// ech_required. `retry_configs` is the ECHConfigList the server offered instead (empty when it sent
// none); a new connection may use it.
struct ECHRejection {
  std::vector<uint8_t> retry_configs;
};

// The secrets of the key schedule (for the key log, tests and exporters).
struct Secrets {
  std::string early, handshake, master, resumption_master;
  std::string client_handshake, server_handshake, client_app, server_app, exporter;
};

class ClientHandshake {
 public:
  explicit ClientHandshake(std::shared_ptr<const ClientConfig> config);
  ~ClientHandshake();
  ClientHandshake(const ClientHandshake&) = delete;
  ClientHandshake& operator=(const ClientHandshake&) = delete;

  // QUIC: this connection's transport parameters (they carry its connection ids). Before Start.
  void SetTransportParameters(std::string tp) { local_tp_ = std::move(tp); }
  // Builds the hello, runs the hello hook and queues the hello.
  Error Start();
  // Handshake bytes received at `level`. After a failure every call fails the same way.
  Error Provide(Level level, std::string_view data);
  // Sends a KeyUpdate and switches to the next write secret; `request_peer` asks the peer to do
  // the same. Only once the handshake is done, and never in quic mode.
  Error UpdateKeys(bool request_peer);

  std::deque<Event>& Events() { return events_; }
  bool Done() const { return state_ == State::kDone; }
  // The alert that the last failure calls for.
  uint8_t Alert() const { return alert_; }
  // Whether nothing is left half-read at `level` (keys may change only at a message boundary).
  bool Drained(Level level) const { return in_[size_t(level)].empty(); }

  const ClientHello& Hello() const { return hello_; }
  bool CompatMode() const { return !hello_.session_id.empty(); }
  const Suite* CipherSuite() const { return suite_; }
  const std::string& Alpn() const { return alpn_; }
  // The peer's record size limit (0 when it sent none).
  uint16_t PeerRecordSizeLimit() const { return peer_record_limit_; }
  bool Resumed() const { return resumed_; }
  // Early data: whether the hello offered it, and whether the server took it (known once its
  // EncryptedExtensions are read). The session it was offered under (null when not offered).
  bool EarlyDataOffered() const { return early_offered_; }
  bool EarlyDataAccepted() const { return early_accepted_; }
  std::shared_ptr<const Session> EarlySession() const {
    return early_offered_ ? session_ : nullptr;
  }
  bool HelloRetried() const { return retried_; }
  // Whether the hello was encrypted and the server took it (false before its hello).
  bool ECHAccepted() const;
  // The group of the key exchange the server chose (0 before its hello, or for a PSK-only one).
  uint16_t KeyShareGroup() const { return key_share_group_; }
  // The chain the server sent, leaf first, in DER (empty when resumed).
  const std::vector<std::string>& PeerChain() const { return chain_der_; }
  const Secrets& KeySchedule() const { return secrets_; }
  // The server's EncryptedExtensions as sent (QUIC reads its transport parameters here).
  const std::vector<Extension>& ServerExtensions() const { return server_extensions_; }
  // The server's quic_transport_parameters (quic mode, once its EncryptedExtensions are read).
  const std::string& PeerTransportParameters() const { return peer_tp_; }
  // The server's application settings when it took them (and their code point), else 0.
  uint16_t AlpsCodePoint() const { return alps_type_; }
  const std::string& PeerAlps() const { return peer_alps_; }

 private:
  enum class State {
    kStart,
    kWaitServerHello,
    kWaitEncryptedExtensions,
    kWaitCertificateOrRequest,
    kWaitCertificate,
    kWaitCertificateVerify,
    kWaitFinished,
    kDone,
    kFailed,
  };

  Error Fail(uint8_t alert, std::string text);
  Error Fail(uint8_t alert, Error err);
  Error Handle(Level level, std::string_view msg);
  Error HandleServerHello(std::string_view msg);
  Error HandleRetry(std::string_view msg, uint16_t suite, std::string_view exts);
  Error HandleEncryptedExtensions(std::string_view msg);
  Error HandleCertificateRequest(std::string_view msg);
  // `as_sent` is the message that goes into the transcript (a CompressedCertificate).
  Error HandleCertificate(std::string_view msg, std::string_view as_sent);
  Error HandleCompressedCertificate(std::string_view msg);
  Error HandleCertificateVerify(std::string_view msg);
  Error HandleFinished(std::string_view msg);
  Error HandlePostHandshake(std::string_view msg);
  Error VerifyChain();
  Error FillBinder();
  void Send(Level level, std::string msg);
  void Secret(Event::Kind kind, Level level, const std::string& secret);
  void KeyLog(const char* label, const std::string& secret);
  // Puts `e` among the hello's extensions where the template's order places it.
  void InsertInTemplateOrder(ClientHello& hello, Extension e);
  void Repad();
  // Turns the built hello into the inner one and builds the outer hello around it.
  Error StartECH();
  // Seals the inner hello into the outer one's encrypted_client_hello (again after a retry).
  Error SealECH();
  // Checks the server's confirmation that it took the inner hello; `msg` is the ServerHello or
  // the retry request, `at` where the 8 bytes of confirmation sit in it.
  bool ECHConfirmed(std::string_view msg, size_t at, std::string_view label);

  std::shared_ptr<const ClientConfig> config_;
  State state_ = State::kStart;
  Error failed_;
  uint8_t alert_ = alert::kInternalError;
  std::deque<Event> events_;
  std::string in_[4];

  ClientHello hello_;
  std::vector<std::pair<uint16_t, uint16_t>> grease_;
  std::shared_ptr<const Session> session_;  // offered for resumption
  bool retried_ = false;
  uint16_t key_share_group_ = 0;
  bool resumed_ = false;
  bool early_offered_ = false;
  bool early_accepted_ = false;
  bool cert_requested_ = false;
  std::string cert_request_context_;
  std::vector<uint16_t> cert_request_schemes_;
  const Suite* suite_ = nullptr;
  Transcript transcript_;
  Secrets secrets_;
  std::string alpn_;
  uint16_t peer_record_limit_ = 0;
  std::vector<Extension> server_extensions_;
  std::string local_tp_;
  std::string peer_tp_;
  uint16_t alps_type_ = 0;  // the application-settings code point the server answered with
  std::string peer_alps_;
  std::vector<std::string> chain_der_;
  std::vector<X509*> chain_;
  // The name the chain is verified against: the server name, or the public name of an ECH
  // configuration the server refused.
  std::string verify_name_;
  struct ECH;
  std::unique_ptr<ECH> ech_;
};

}  // namespace quarl::tls13
