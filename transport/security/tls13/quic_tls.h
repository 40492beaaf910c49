#pragma once

// The TLS side of a QUIC connection (RFC 9001 section 4.1), client or server, on this TLS 1.3
// core and without a record layer: the connection feeds the CRYPTO bytes it received at each
// encryption level in order, and takes out, in order, the CRYPTO bytes to send at each level and
// the traffic secret of each level and direction as it becomes known. Packet protection, the
// keys' lifetimes and the choice of packet are QUIC's; this side only says what TLS needs.
//
// Events (see Event): kSend (bytes for CRYPTO frames at `level`), kWriteSecret / kReadSecret
// (from now on, packets of `level` are protected with this secret in that direction), kDone (the
// handshake is complete: for a server the moment to send HANDSHAKE_DONE). The client's first
// event after Start is its hello at the initial level. A client whose configuration asks for early
// data and whose resumed hello offers it gets kWriteSecret at Level::kEarly right after the hello
// (0-RTT packets); whether the server took it is known at kDone. A server configured for early
// data gets kReadSecret at Level::kEarly after its ServerHello when it takes the client's.
//
// Failure: Provide returns the error and Alert() the TLS alert, which QUIC reports as the
// transport error 0x0100 + alert (CRYPTO_ERROR). After a failure every Provide fails the same way.
//
// Ownership: the object owns its handshake; the configuration is shared and read only.

#include <cstdint>
#include <deque>
#include <memory>
#include <string>
#include <string_view>

#include "common/errors/errors.h"
#include "transport/security/tls13/handshake.h"

namespace quarl::tls13 {

struct ServerConfig;

class QuicTLS {
 public:
  virtual ~QuicTLS() = default;

  virtual bool IsClient() const = 0;
  // Client: queues the hello. Server: nothing (it waits for the hello).
  virtual Error Start() = 0;
  // CRYPTO bytes received at `level`, in stream order (the connection reassembles them).
  virtual Error Provide(Level level, std::string_view data) = 0;
  virtual std::deque<Event>& Events() = 0;
  virtual bool Done() const = 0;
  virtual uint8_t Alert() const = 0;
  // Whether no message is left half-read at `level`: when a level's keys are dropped, bytes
  // still pending there are a protocol violation.
  virtual bool Drained(Level level) const = 0;
  // Known once the peer's hello (server) or ServerHello (client) is read.
  virtual const Suite* CipherSuite() const = 0;
  virtual const std::string& Alpn() const = 0;
  // The peer's quic_transport_parameters as they came (client: from the EncryptedExtensions).
  virtual const std::string& PeerTransportParameters() const = 0;
  // The server name the client asked for (server side; empty on the client).
  virtual const std::string& ServerName() const = 0;
  // The peer's certificate chain, leaf first, DER (client side; empty on the server).
  virtual const std::vector<std::string>& PeerChain() const = 0;
  // Client: the session early data was offered under (null when none was offered), and whether
  // the server took it (once the handshake is done).
  virtual std::shared_ptr<const Session> EarlySession() const { return nullptr; }
  virtual bool EarlyDataAccepted() const { return false; }
  // Server: what the early data of a ticket depends on (see ServerHandshake). Before Provide.
  virtual void SetEarlyDataContext(std::string) {}
};

// A client in quic mode sending `transport_parameters` (encoded by the caller). The configuration
// must have `quic` set and at least one ALPN protocol.
Result<std::unique_ptr<QuicTLS>> NewQuicClientTLS(std::shared_ptr<const ClientConfig> config,
                                                  std::string transport_parameters);
// A server in quic mode answering with `transport_parameters`; the configuration must have `quic`
// set and at least one ALPN protocol.
Result<std::unique_ptr<QuicTLS>> NewQuicServerTLS(std::shared_ptr<const ServerConfig> config,
                                                  std::string transport_parameters);

// The QUIC transport error code of a TLS alert (RFC 9001 section 4.8).
inline constexpr uint64_t QuicCryptoError(uint8_t alert) { return 0x0100 + alert; }

}  // namespace quarl::tls13
