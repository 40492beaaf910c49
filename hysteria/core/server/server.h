#pragma once

// The Hysteria 2 server over one UDP socket: a QUIC listener with HTTP/3 on it, one
// authentication request per connection, the congestion controller that authentication settles,
// then relayed TCP connections (one taken stream each) and UDP sessions (datagrams) handed to the
// core's flow handler.
//
// Users, statistics and log policy belong to the owner, through the authenticator and the two
// loggers. Secrets never reach a log line here: events carry the user record, and only its id
// is written.
//
// Threads: a server and all of its connections, streams and sessions live on the loop it was made
// on; the roles are called there. Ownership: the owner holds the server and closes it once; its
// tasks hold it weakly.

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include <array>
#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/clock/clock.h"
#include "common/context/context.h"
#include "common/errors/errors.h"
#include "common/net/address.h"
#include "hysteria/core/cc/cc.h"
#include "transport/http3/session.h"
#include "transport/security/tls13/server_handshake.h"

namespace quarl::i {
class Handler;
class User;
}  // namespace quarl::i
namespace quarl::http3 {
class Exchange;
}  // namespace quarl::http3
namespace quarl::quic::endpoint {
class PacketConn;
}  // namespace quarl::quic::endpoint

namespace quarl::hysteria2::server {

// Application error codes the server closes connections with.
inline constexpr uint64_t kCloseCodeOK = 0x100;
inline constexpr uint64_t kCloseCodeTrafficLimit = 0x107;
// Refused authentication attempts one connection may make; the last one is answered, then the
// connection is closed.
inline constexpr int kMaxAuthRefusals = 8;
// What a client's announced receive rate is held to when no send limit is configured: 1 Gbit/s.
inline constexpr uint64_t kDefaultRateCeiling = 125'000'000;
inline constexpr size_t kDefaultMaxUDPSessions = 1024;
inline constexpr std::string_view kMasqueradeBody = "404 page not found";

struct TLSConfig {
  std::vector<std::shared_ptr<const tls13::CertifiedKey>> certificates;
  std::function<Result<std::shared_ptr<const tls13::CertifiedKey>>(const tls13::ClientHelloInfo&)>
      get_certificate;
  // With it, clients must present a certificate that verifies against it.
  std::shared_ptr<X509_STORE> client_cas;
  std::vector<tls13::ECHServerKey> ech_keys;
  std::vector<uint8_t> ech_retry_configs;
};

struct QUICConfig {
  uint64_t initial_stream_receive_window = 0;
  uint64_t max_stream_receive_window = 0;
  uint64_t initial_connection_receive_window = 0;
  uint64_t max_connection_receive_window = 0;
  clock::Duration max_idle_timeout{};
  int64_t max_incoming_streams = 0;
  bool disable_path_mtu_discovery = false;
  bool disable_gso = false;
};

struct CongestionConfig {
  std::string type;         // "bbr" or "reno"
  std::string bbr_profile;  // a profile of cc::ParseProfile
};

struct BandwidthConfig {
  uint64_t max_tx = 0;  // bytes per second, 0: no limit
  uint64_t max_rx = 0;
  bool disable_loss_compensation = false;
};

// Decides who may use the server. Null: refused.
class Authenticator {
 public:
  virtual ~Authenticator() = default;
  virtual std::shared_ptr<const i::User> Authenticate(const net::Destination& remote,
                                                      std::string_view auth, uint64_t rx) = 0;
};

// Connection events, called on the server's loop.
class EventLogger {
 public:
  virtual ~EventLogger() = default;
  virtual void Connect(const net::Destination& remote, const i::User& user, uint64_t tx) = 0;
  virtual void Disconnect(const net::Destination& remote, const i::User& user,
                          const Error& err) = 0;
  virtual void TCPRequest(const net::Destination& remote, const i::User& user,
                          std::string_view req_addr) = 0;
  virtual void TCPError(const net::Destination& remote, const i::User& user,
                        std::string_view req_addr, const Error& err) = 0;
  virtual void UDPRequest(const net::Destination& remote, const i::User& user, uint32_t session,
                          std::string_view req_addr) = 0;
  virtual void UDPError(const net::Destination& remote, const i::User& user, uint32_t session,
                        const Error& err) = 0;
};

enum class StreamState : uint8_t { kInit = 0, kHook = 1, kConnect = 2, kEstab = 3, kClosed = 4 };
std::string_view StreamStateName(StreamState s);

// One TCP request stream as the traffic logger sees it.
struct StreamStats {
  std::atomic<StreamState> state{StreamState::kInit};
  std::string auth_id;
  uint32_t conn_id = 0;
  clock::TimePoint initial_time{};
  std::string req_addr;  // set before the request's event
};

class TrafficLogger {
 public:
  virtual ~TrafficLogger() = default;
  // False: disconnect the client.
  virtual bool LogTraffic(const i::User& user, uint64_t tx, uint64_t rx) = 0;
  virtual void LogOnlineState(const i::User& user, bool online) = 0;
  virtual void TraceStream(int64_t stream, const StreamStats& stats) = 0;
  virtual void UntraceStream(int64_t stream) = 0;
};

struct Config {
  std::string tag;
  TLSConfig tls;
  QUICConfig quic;
  std::shared_ptr<quic::endpoint::PacketConn> conn;
  std::optional<std::array<uint8_t, 32>> stateless_reset_key;
  // Closed after the socket when the server closes or fails to listen.
  std::function<Error()> cleanup;
  std::shared_ptr<i::Handler> outbound;
  CongestionConfig congestion;
  BandwidthConfig bandwidth;
  bool ignore_client_bandwidth = false;
  bool disable_udp = false;
  clock::Duration udp_idle_timeout{};
  std::shared_ptr<Authenticator> authenticator;
  std::shared_ptr<EventLogger> event_logger;
  std::shared_ptr<TrafficLogger> traffic_logger;
  // Answers every request that is not a successful authentication; none: 404 "404 page not
  // found".
  std::function<void(std::shared_ptr<http3::Exchange>)> masq_handler;
  // The highest rate a client may make the server send at when `bandwidth.max_tx` is not set
  // (0: kDefaultRateCeiling).
  uint64_t rate_ceiling = 0;
  // UDP sessions one connection may hold (0: kDefaultMaxUDPSessions).
  size_t max_udp_sessions = 0;
  // The parent of every session's context (the instance's).
  Context base;
};

// Checks `c` and fills its defaults; "invalid config: <field>: <reason>" for the first fault.
Error CheckConfig(Config& c);

// ---- authentication, one connection at a time ----

// What one HTTP/3 request of a connection is answered with.
struct AuthReply {
  int status = 404;
  http3::Headers headers;  // beside ":status"
  std::string body;
  bool masquerade = true;      // the masquerade answers it
  bool authenticated = false;  // this request authenticated the connection
  bool close = false;          // close the connection (code 0x100) once answered
};

// The authentication state of one connection. Methods run on the connection's loop.
class ConnAuth {
 public:
  ConnAuth(const Config& c, net::Destination remote) : c_(c), remote_(std::move(remote)) {}
  // Answers one request head; on success installs the controller on `host` and raises Connect.
  // `datagrams`: the connection carries QUIC datagrams, without which no UDP is relayed.
  AuthReply Handle(const http3::Headers& request, cc::ControllerHost& host, bool datagrams = true);
  bool Authenticated() const { return authenticated_.load(std::memory_order_acquire); }
  // Set once authenticated.
  const std::shared_ptr<const i::User>& User() const { return user_; }
  // The rate the server sends at (0 when the controller chooses).
  uint64_t Tx() const { return tx_; }
  int Refusals() const { return refusals_; }

 private:
  const Config& c_;
  const net::Destination remote_;
  std::shared_ptr<const i::User> user_;
  std::atomic<bool> authenticated_{false};
  uint64_t tx_ = 0;
  int refusals_ = 0;
};

// Whether a request head is the authentication request.
bool IsAuthRequest(const http3::Headers& request);

// The error a flow ends with when the traffic logger asks for a disconnect.
const Error& ErrTrafficDisconnect();

class Server {
 public:
  virtual ~Server() = default;
  // Serves until closed; the error that ended it.
  virtual boost::asio::awaitable<Error> Serve() = 0;
  // The listener, the socket, then the cleanup; their errors joined.
  virtual Error Close() = 0;
  // Connections open now.
  virtual size_t Connections() const = 0;
};

// Checks the configuration, makes the TLS and QUIC settings and starts listening on `ex`.
Result<std::shared_ptr<Server>> NewServer(const boost::asio::any_io_executor& ex, Config c);

}  // namespace quarl::hysteria2::server
