#pragma once

// The client connection that the tunnel's calls to one destination share: one HTTP/2 session,
// connected in the background as soon as the connection is made, and again after it ends (on the
// next call). Connecting follows gRPC's connection back-off: each attempt may take the larger of
// the back-off and kMinConnectTimeout; after a failed attempt the next one starts when the
// back-off since the start of the failed one has passed; the back-off grows from 500 ms by x1.5
// up to 19 s, each wait spread by +-20 %, and starts again from 500 ms after a connection was
// made. Every wait reads the injectable clock.
//
// Calls wait while a connection is being made and fail at once, with the last connect error,
// while the connection is in back-off (gRPC's fail-fast calls). After Close the state is Shutdown
// and every call fails.
//
// Ownership: held through shared_ptr by the dialer's table; its connecting task holds it too until
// Close. Thread-safe.

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "common/context/context.h"
#include "common/http2/http2.h"
#include "common/sync/wait_queue.h"
#include "transport/protocols/grpc/h2_call.h"

namespace quarl::grpctransport {

struct Backoff {
  clock::Duration base = std::chrono::milliseconds(500);
  double multiplier = 1.5;
  double jitter = 0.2;
  clock::Duration max = std::chrono::seconds(19);
};
inline constexpr clock::Duration kMinConnectTimeout = std::chrono::seconds(5);

// The back-off before attempt `retries` + 1 (0: the first retry), with `r` uniform in [0, 1) for
// the jitter.
clock::Duration BackoffDelay(const Backoff& b, int retries, double r);

// Client keepalive: a PING after `time` (at least kMinKeepaliveTime), the connection closed when
// its acknowledgement does not come within `timeout` (kDefaultKeepaliveTimeout when 0).
struct Keepalive {
  clock::Duration time{};
  clock::Duration timeout{};
  bool permit_without_stream = false;
};
inline constexpr clock::Duration kMinKeepaliveTime = std::chrono::seconds(10);
inline constexpr clock::Duration kDefaultKeepaliveTimeout = std::chrono::seconds(20);
// The keepalive time when only a time-out or permit_without_stream is set.
inline constexpr clock::Duration kInfiniteKeepaliveTime = std::chrono::hours(24 * 365);

// Pings `session` every `time` (while calls are open, or always with permit_without_stream) and
// closes it when an acknowledgement does not come within `timeout`; ends with the session or ctx.
boost::asio::awaitable<void> PingLoop(Context ctx, std::shared_ptr<http2::Session> session,
                                      clock::Duration time, clock::Duration timeout,
                                      bool permit_without_stream);

enum class ConnectivityState { kIdle, kConnecting, kReady, kTransientFailure, kShutdown };

// Makes the connection (raw or secured) to `target` ("host:port").
using ContextDialer =
    std::function<boost::asio::awaitable<Result<std::shared_ptr<buf::Conn>>>(Context, std::string)>;

struct ClientConnOptions {
  Backoff backoff;
  clock::Duration min_connect_timeout = kMinConnectTimeout;
  ContextDialer dialer;
  std::string authority;  // empty: the target
  std::optional<Keepalive> keepalive;
  int32_t initial_window = 0;  // 0 or less: the layer's default
  std::string user_agent;
};

class ClientConn : public std::enable_shared_from_this<ClientConn> {
 public:
  // Starts connecting to `target` at once, on `ex`. Fails only for an unusable target.
  static Result<std::shared_ptr<ClientConn>> New(boost::asio::any_io_executor ex,
                                                 std::string target, ClientConnOptions opts);
  ~ClientConn();

  ConnectivityState GetState() const;
  // Opens a call at `path` once a connection is ready; `ctx` bounds the wait.
  boost::asio::awaitable<Result<std::shared_ptr<Call>>> NewCall(Context ctx, std::string path);
  // Shutdown: ends the session and every call on it, stops connecting.
  void Close();

  // Connections made so far (for tests).
  int Connects() const;

 private:
  ClientConn(boost::asio::any_io_executor ex, std::string target, ClientConnOptions opts);
  static boost::asio::awaitable<void> Run(std::shared_ptr<ClientConn> self);
  void SetState(ConnectivityState s);  // with the lock held

  const boost::asio::any_io_executor ex_;
  const std::string target_;
  const ClientConnOptions opts_;
  Context ctx_;
  context::CancelFunc cancel_;

  sync::WaitQueue queue_;  // its lock guards everything below
  ConnectivityState state_ = ConnectivityState::kIdle;
  uint64_t generation_ = 0;  // counts state changes
  std::shared_ptr<http2::Session> session_;
  Error last_error_;
  bool kick_ = false;  // a call wants a connection while idle
  int connects_ = 0;
};

}  // namespace quarl::grpctransport
