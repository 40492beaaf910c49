#pragma once

// The HTTP clients XHTTP sends its requests through. One DefaultDialerClient speaks one HTTP
// version to one destination, over connections opened through the handler's socket dialer and
// security engine, and offers the two requests XHTTP needs: a streamed request whose response body
// is read as the download (OpenStream), and one upload packet (PostPacket).
//
// HTTP/2: the client keeps its connections and opens a request as a stream on one with room for
// it; a connection that carried no stream for kIdleConnectionTimeout is closed, and a connection is
// pinged every keep-alive period and closed when the acknowledgement does not come within
// kPingTimeout. HTTP/1.1: each streamed request opens a connection of its own that ends with the
// request; upload packets reuse idle connections of a small pool, and each answer is read before
// its connection goes back into the pool.
//
// Requests run on a context of their own (the caller's values, not its cancellation): a download
// outlives the dial that started it.
//
// Ownership: a client is shared (shared_ptr) by the connection managers and the requests running
// on it; its connections and their tasks hold it weakly. Thread-safe.

#include <boost/asio/awaitable.hpp>

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "common/buf/io.h"
#include "common/clock/clock.h"
#include "common/context/context.h"
#include "common/done/done.h"
#include "i/dial.h"
#include "transport/protocols/splithttp/config.h"
#include "transport/protocols/splithttp/split_conn.h"
#include "transport/quic/conn/connection.h"
#include "transport/security/engine.h"

namespace quarl::http2 {
class SessionPool;
}

namespace quarl::quic::endpoint {
class Client;
}

namespace quarl::tls13 {
struct ClientConfig;
}

namespace quarl::splithttp {

// A connection that has carried no request for this long is closed.
inline constexpr clock::Duration kIdleConnectionTimeout = std::chrono::seconds(300);
// The HTTP/2 keep-alive period when the setting is 0.
inline constexpr clock::Duration kDefaultH2KeepAlivePeriod = std::chrono::seconds(45);
// The HTTP/3 keep-alive period when the setting is 0.
inline constexpr clock::Duration kDefaultH3KeepAlivePeriod = std::chrono::seconds(10);
// A keep-alive ping not acknowledged within this closes its connection.
inline constexpr clock::Duration kPingTimeout = std::chrono::seconds(15);
// Packet-up: how long a POST's answer is waited for, and how many POSTs of one flow may wait for
// theirs at once (the next waits for one of them); a server that answers none costs no more.
inline constexpr clock::Duration kPostAnswerTimeout = std::chrono::seconds(10);
inline constexpr size_t kMaxUnansweredPosts = 8;
// The User-Agent of every request.
inline constexpr std::string_view kUserAgent = "Go-http-client/1.1";
// Idle HTTP/1.1 upload connections kept per client.
inline constexpr size_t kMaxIdleUploadConns = 16;
// Bytes of an HTTP/1.1 response head at most.
inline constexpr size_t kMaxResponseHeadBytes = 64 * 1024;

// What OpenStream hands back: the response body (read fails once the request failed) and the
// addresses of the connection the request went out on (absent when it failed before one existed).
struct OpenedStream {
  std::shared_ptr<ClosableReader> body;
  std::optional<net::Destination> remote;
  std::optional<net::Destination> local;
};

class XmuxConn {
 public:
  virtual ~XmuxConn() = default;
  virtual bool IsClosed() const = 0;
};

class DialerClient : public XmuxConn {
 public:
  // A GET when `body` is null, else a POST whose body is streamed from `body` until its end. Waits
  // until the request has a connection (or failed), never for the answer. An upload-only request
  // discards its answer.
  virtual boost::asio::awaitable<Result<OpenedStream>> OpenStream(Context ctx, std::string url,
                                                                  std::shared_ptr<buf::Reader> body,
                                                                  bool upload_only) = 0;
  // One POST of `body` (`length` bytes). `on_written` runs once the request has been handed to the
  // connection (or the POST has ended without that); the result is the answer's.
  virtual boost::asio::awaitable<Error> PostPacket(Context ctx, std::string url,
                                                   buf::MultiBuffer body, int64_t length,
                                                   std::function<void()> on_written) = 0;
  // Closes every connection the client holds (the client stays usable).
  virtual void CloseAll() {}
};

// The download body of a request that may not have an answer yet. Set hands it over; Close before
// Set makes a later Set close the body at once.
class WaitReadCloser final : public ClosableReader, public buf::Reader {
 public:
  void Set(std::shared_ptr<ClosableReader> body);
  // Waits for Set or Close; fails with the closed-pipe error when no body came.
  boost::asio::awaitable<Result<size_t>> Read(std::span<std::byte> dst) override;
  boost::asio::awaitable<Result<buf::MultiBuffer>> ReadMultiBuffer() override;
  Error Close() override;

 private:
  boost::asio::awaitable<Result<std::shared_ptr<ClosableReader>>> Body();

  std::mutex mu_;
  std::shared_ptr<ClosableReader> body_;
  bool closed_ = false;
  done::Instance wait_;
};

// Connects one stream to the destination: the socket dialer, then the engine's client side.
using DialFunc =
    std::function<boost::asio::awaitable<Result<std::shared_ptr<buf::Conn>>>(Context ctx)>;

// One QUIC connection for HTTP/3 and the addresses of the socket it runs on.
struct H3Connection {
  std::shared_ptr<quic::endpoint::Client> quic;
  std::optional<net::Destination> remote;
  std::optional<net::Destination> local;
};
// Opens one QUIC connection to the destination, on the calling loop.
using H3DialFunc = std::function<boost::asio::awaitable<Result<H3Connection>>(Context ctx)>;

class DefaultDialerClient final : public DialerClient,
                                  public std::enable_shared_from_this<DefaultDialerClient> {
 public:
  // `version` "1.1" or "2"; `keep_alive` the HTTP/2 ping period (zero or less: no pings).
  DefaultDialerClient(SplitHttpConfig config, std::string version, DialFunc dial,
                      clock::Duration keep_alive);
  // HTTP/3 ("3") over the connections `dial` opens.
  DefaultDialerClient(SplitHttpConfig config, H3DialFunc dial);
  ~DefaultDialerClient() override;

  bool IsClosed() const override { return closed_.load(std::memory_order_acquire); }
  boost::asio::awaitable<Result<OpenedStream>> OpenStream(Context ctx, std::string url,
                                                          std::shared_ptr<buf::Reader> body,
                                                          bool upload_only) override;
  boost::asio::awaitable<Error> PostPacket(Context ctx, std::string url, buf::MultiBuffer body,
                                           int64_t length,
                                           std::function<void()> on_written) override;

  const std::string& Version() const { return version_; }
  // For tests: open HTTP/2 or HTTP/3 connections, idle HTTP/1.1 upload connections.
  size_t Connections() const;
  size_t IdleUploadConns() const;
  void CloseAll() override;

  class H1Pool;
  class H3Pool;

 private:
  void MarkClosed() { closed_.store(true, std::memory_order_release); }

  const SplitHttpConfig config_;
  const std::string version_;
  const DialFunc dial_;
  std::atomic<bool> closed_{false};
  std::shared_ptr<http2::SessionPool> h2_;
  std::shared_ptr<H1Pool> h1_;
  std::shared_ptr<H3Pool> h3_;
};

// The dial function of (dst, engine, socket): the destination through the socket dialer, wrapped
// by the engine's client side (with the destination as option) when there is an engine.
DialFunc MakeDialFunc(net::Destination dst, std::shared_ptr<security::Engine> engine,
                      std::shared_ptr<i::DialerListener> socket);

// The keep-alive period of a leg: `hKeepAlivePeriod` seconds, `def` when 0, zero (off) when
// negative.
clock::Duration KeepAlivePeriod(const SplitHttpConfig& config, clock::Duration def);

// The QUIC settings of an HTTP/3 leg: idle time-out kIdleConnectionTimeout, no request streams
// from the server, keep-alive `hKeepAlivePeriod` (10 s when 0, none when negative).
quic::conn::Options H3Options(const SplitHttpConfig& config);

// The dial function of an HTTP/3 leg: `dst` (UDP) through the socket dialer, the connected socket
// as the packet connection QUIC runs on, the handshake with `tls` (ALPN "h3").
H3DialFunc MakeH3DialFunc(net::Destination dst, std::shared_ptr<const tls13::ClientConfig> tls,
                          quic::conn::Options options, std::shared_ptr<i::DialerListener> socket);

// A client for `dst` of the leg's HTTP version (getSecurityConfig, decideHTTPVersion); an HTTP/3
// leg dials `dst` as UDP.
Result<std::shared_ptr<DefaultDialerClient>> CreateHTTPClient(
    const net::Destination& dst, const SplitHttpConfig& config,
    std::shared_ptr<security::Engine> engine, std::shared_ptr<i::DialerListener> socket);

// The leg's TLS configuration (for `dst`) or REALITY configuration, or neither.
struct SecurityConfig {
  std::shared_ptr<tls::Config> tls;
  const RealityConfig* reality = nullptr;  // owned by the engine
};
Result<SecurityConfig> GetSecurityConfig(const std::shared_ptr<security::Engine>& engine,
                                         const net::Destination& dst);

}  // namespace quarl::splithttp
